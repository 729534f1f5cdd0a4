// Devices for verification tests: each has a real Olm account (its identity keys), its own
// view of the device lists, a TrustSink that records what it is told, and a Verification
// engine whose to-device messages go through one in-process network. Nothing is delivered
// until the test pumps the network, as with a homeserver between the devices.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2ee_fakes.h"
#include "platform/matrix/crypto/account.h"
#include "platform/matrix/crypto/signing.h"
#include "platform/matrix/e2ee/verification.h"

namespace mvx::matrix::e2ee::testing {

struct WireMessage {
  std::string from_user;
  std::string from_device;
  std::string to_user;
  std::string to_device;
  std::string type;
  Json content;
};

class FakeNetwork {
 public:
  // Called for each message before delivery; answering false drops it.
  std::function<bool(WireMessage&)> filter;
  bool fail_sends = false;
  std::vector<WireMessage> delivered;

  void post(WireMessage m) { m_queue.push_back(std::move(m)); }
  size_t pending() const { return m_queue.size(); }
  void attach(const std::string& user, const std::string& device, std::shared_ptr<ToDeviceHandler> h) {
    m_endpoints[user][device] = std::move(h);
  }
  // Delivers until nothing is left in flight (answers may post more).
  void pump(const Context& ctx) {
    while (!m_queue.empty()) {
      WireMessage m = std::move(m_queue.front());
      m_queue.pop_front();
      if (filter && !filter(m)) continue;
      delivered.push_back(m);
      auto& devices = m_endpoints[m.to_user];
      for (auto& [id, h] : devices) {
        if (m.to_device != "*" && m.to_device != id) continue;
        ToDeviceEvent ev;
        ev.type = m.type;
        ev.content = m.content;
        ev.sender = m.from_user;
        h->on_to_device(ctx, ev);
      }
    }
  }
  // The messages of one type that reached one device.
  std::vector<WireMessage> delivered_to(const std::string& device, std::string_view type) const {
    std::vector<WireMessage> out;
    for (const auto& m : delivered)
      if (m.to_device == device && m.type == type) out.push_back(m);
    return out;
  }

 private:
  std::deque<WireMessage> m_queue;
  std::map<std::string, std::map<std::string, std::shared_ptr<ToDeviceHandler>>> m_endpoints;
};

class FakeSender : public ToDeviceSender {
 public:
  FakeSender(FakeNetwork& net, std::string user, std::string device)
      : m_net(net), m_user(std::move(user)), m_device(std::move(device)) {}
  Result<std::vector<DeviceFailure>> send_encrypted(const Context&, const std::vector<DeviceInfo>&, std::string_view,
                                                   const Json&) override {
    return make_error("verification sends in clear");
  }
  Status send_plain(const Context& ctx, std::string_view type,
                    const std::map<std::string, std::map<std::string, Json>>& messages) override {
    MVX_TRY(ctx.check());
    if (m_net.fail_sends) return make_error("network down");
    for (const auto& [user, devices] : messages)
      for (const auto& [device, content] : devices)
        m_net.post(WireMessage{m_user, m_device, user, device, std::string(type), content});
    return ok_status();
  }

 private:
  FakeNetwork& m_net;
  std::string m_user;
  std::string m_device;
};

class FakeTrust : public TrustSink {
 public:
  struct MasterCall {
    std::string user_id;
    std::string master_key;
    std::optional<DeviceRecipient> via;
  };
  std::vector<DeviceInfo> verified_devices;
  std::vector<MasterCall> verified_masters;

  Status device_verified(const Context&, const DeviceInfo& device) override {
    verified_devices.push_back(device);
    return ok_status();
  }
  Status master_key_verified(const Context&, const std::string& user_id, const std::string& master_key,
                             const std::optional<DeviceRecipient>& via) override {
    verified_masters.push_back({user_id, master_key, via});
    return ok_status();
  }
  Result<bool> device_cross_signed(const Context&, const DeviceInfo&) override { return false; }
};

// One device taking part: its account, its own view of the device lists, its trust sink and
// its engine on the shared network and clock.
struct TestDevice {
  TestDevice(std::string user, std::string device, crypto::Account acc)
      : user_id(std::move(user)), device_id(std::move(device)), account(std::move(acc)) {}
  std::string user_id;
  std::string device_id;
  crypto::Account account;
  std::shared_ptr<FakeOwnDevice> own;
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  std::shared_ptr<FakeSender> sender;
  std::shared_ptr<FakeTrust> trust = std::make_shared<FakeTrust>();
  std::shared_ptr<Verification> verification;

  // As its directory entry elsewhere: with the signed device keys.
  DeviceInfo info() const {
    DeviceInfo d = own->info();
    if (auto keys = account.device_keys(user_id, device_id)) d.keys = *keys;
    return d;
  }
};

// A set of devices that all know each other's device keys and their users' master keys.
class DeviceWorld {
 public:
  FakeNetwork net;
  int64_t now_ms = 1'700'000'000'000;
  std::vector<std::unique_ptr<TestDevice>> devices;
  std::map<std::string, std::string> masters;  // user → master public key

  TestDevice& add(const std::string& user, const std::string& device) {
    auto d = std::make_unique<TestDevice>(user, device, crypto::Account::create().value());
    d->own = std::make_shared<FakeOwnDevice>(user, device, d->account);
    d->sender = std::make_shared<FakeSender>(net, user, device);
    VerificationOptions opts;
    opts.now_ms = [this] { return now_ms; };
    d->verification = Verification::create(d->own, d->directory, d->sender, d->trust, opts);
    net.attach(user, device, d->verification);
    if (!masters.count(user)) masters[user] = crypto::Ed25519SecretKey::generate().value().public_key();
    devices.push_back(std::move(d));
    publish();
    return *devices.back();
  }

  // Every device's directory learns every device and master key.
  void publish() {
    for (auto& viewer : devices) {
      for (auto& d : devices) viewer->directory->users[d->user_id][d->device_id] = d->info();
      for (auto& [user, master] : masters) {
        CrossSigningKeys keys;
        keys.user_id = user;
        keys.master = Json{{"user_id", user}, {"usage", {"master"}}, {"keys", {{"ed25519:" + master, master}}}};
        viewer->directory->cross[user] = keys;
      }
    }
  }

  void pump() { net.pump(Context::background()); }
};

}  // namespace mvx::matrix::e2ee::testing
