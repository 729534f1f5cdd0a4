// Two or more in-process Megolm engines wired through fakes of the Olm side: a device
// directory that every engine shares and a to-device sender that hands each payload straight
// to the addressee's handler, as the Olm layer would after decrypting it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2ee_fakes.h"
#include "platform/matrix/e2ee/group_sessions.h"
#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/e2ee/room_encryptor.h"
#include "platform/matrix/e2ee/room_keys.h"
#include "platform/matrix/store.h"

namespace mvx::matrix::e2ee::testing {

// Delivery here is a plain synchronous call: a payload given to FakeSender is looked up in
// FakeNetwork::inboxes and handled by the addressee's RoomKeyHandler before the send returns.
// make_engine joins the pieces: it opens a store, publishes the device in the shared directory and
// registers its inbox, so an engine must exist before anything is sent to it. Engines keep
// references to the FakeNetwork and RoomSetup they were built with, so both must outlive them.
inline Context ctx() { return Context::background().with_timeout(std::chrono::seconds(20)); }

// The network: who is reachable and what each device receives.
struct FakeNetwork {
  std::map<DeviceRecipient, std::function<void(const ToDeviceEvent&)>> inboxes;
  std::set<DeviceRecipient> without_olm;  // answer m.no_olm
  // Applies to m.room_key sent through send_encrypted only; other types and plain messages still
  // arrive.
  bool drop_room_keys = false;            // the keys are "in flight"
  std::vector<ToDeviceEvent> held;        // what was dropped, for a late delivery
  struct Plain {
    std::string type;
    std::map<std::string, std::map<std::string, Json>> messages;
  };
  std::vector<Plain> plain_sent;
  // Counts sends, held ones included; release_held() does not count a key again.
  std::map<DeviceRecipient, int> room_keys_received;

  void deliver(const DeviceRecipient& to, const ToDeviceEvent& e) {
    // A device without an inbox loses the message silently, like one that never comes online.
    if (auto it = inboxes.find(to); it != inboxes.end()) it->second(e);
  }
  void release_held() {
    // The list is taken out first because a handler runs inside deliver() and may send again,
    // which can append to `held` during the loop.
    auto held_now = std::move(held);
    held.clear();
    for (auto& e : held_now) {
      // The addressee travelled inside the content; it is read out before the two fields are
      // erased, so the handler sees the content as it was sent.
      DeviceRecipient to{e.content["_to_user"].get<std::string>(), e.content["_to_device"].get<std::string>()};
      e.content.erase("_to_user");
      e.content.erase("_to_device");
      deliver(to, e);
    }
  }
};

class FakeSender final : public ToDeviceSender {
 public:
  FakeSender(FakeNetwork& net, std::shared_ptr<FakeOwnDevice> from) : m_net(net), m_from(std::move(from)) {}
  Result<std::vector<DeviceFailure>> send_encrypted(const Context&, const std::vector<DeviceInfo>& devices,
                                                   std::string_view type, const Json& content) override {
    std::vector<DeviceFailure> failures;
    for (const auto& d : devices) {
      DeviceRecipient to{d.user_id, d.device_id};
      // Such a device is reported as a failure inside an ok result, and the remaining devices
      // still get their copy.
      if (m_net.without_olm.count(to)) {
        failures.push_back({to, "m.no_olm", "no one-time key"});
        continue;
      }
      // Carries the sender's identity keys and device info, which send_plain leaves empty.
      ToDeviceEvent e{std::string(type), content, m_from->user_id(), true,
                      m_from->curve25519(), m_from->ed25519(), m_from->info()};
      if (type == "m.room_key") m_net.room_keys_received[to] += 1;
      if (type == "m.room_key" && m_net.drop_room_keys) {
        e.content["_to_user"] = to.user_id;
        e.content["_to_device"] = to.device_id;
        m_net.held.push_back(std::move(e));
        continue;
      }
      m_net.deliver(to, e);
    }
    return failures;
  }
  Status send_plain(const Context&, std::string_view type,
                    const std::map<std::string, std::map<std::string, Json>>& messages) override {
    m_net.plain_sent.push_back({std::string(type), messages});
    // Device ids are matched literally, so a "*" entry is recorded in plain_sent but not expanded
    // to the user's devices.
    for (const auto& [user, devices] : messages)
      for (const auto& [device, content] : devices) {
        ToDeviceEvent e{std::string(type), content, m_from->user_id(), false, {}, {}, std::nullopt};
        m_net.deliver({user, device}, e);
      }
    return ok_status();
  }

 private:
  FakeNetwork& m_net;
  std::shared_ptr<FakeOwnDevice> m_from;
};

// One device: its store, its sessions and the handlers, encryptor and decryptor over them.
struct Engine {
  // Members are destroyed in reverse order, so the store goes after everything built over it.
  std::unique_ptr<Store> store;
  std::unique_ptr<CryptoStore> crypto_store;
  std::shared_ptr<FakeOwnDevice> own;
  std::shared_ptr<GroupSessions> sessions;
  std::shared_ptr<RoomKeyHandler> handler;
  std::shared_ptr<RoomDecryptor> decryptor;
  std::shared_ptr<RoomEncryptor> encryptor;
  // Read at each trust check, so a test can add ids after make_engine; the user id is not
  // compared.
  std::set<std::string> trusted_own_devices;
};

struct RoomSetup {
  std::map<std::string, std::vector<RoomMember>> members;  // room → members
  std::map<std::string, RoomEncryptionSettings> settings;  // encrypted rooms
  int64_t now_ms = 1'700'000'000'000;
};

inline std::unique_ptr<Engine> make_engine(const std::filesystem::path& dir, const std::string& user,
                                           const std::string& device, std::shared_ptr<FakeDirectory> directory,
                                           FakeNetwork& net, RoomSetup& rooms,
                                           std::shared_ptr<UtdHookManager> utd = nullptr,
                                           std::shared_ptr<FakeOwnDevice> own = nullptr) {
  auto e = std::make_unique<Engine>();
  e->store = Store::open(ctx(), dir, std::nullopt).value();
  e->crypto_store = std::make_unique<CryptoStore>(*e->store);
  // With `own` given, `user` and `device` still name the inbox, so they must match its identity.
  e->own = own ? own : std::make_shared<FakeOwnDevice>(user, device);
  directory->put(e->own->info());
  e->sessions = GroupSessions::open(ctx(), *e->crypto_store).value();
  auto sender = std::make_shared<FakeSender>(net, e->own);
  // The heap address stays valid when the unique_ptr is returned, but the trust callback must not
  // run once the engine is gone.
  Engine* raw = e.get();
  e->handler = std::make_shared<RoomKeyHandler>(
      e->sessions, e->own, directory, sender,
      [raw](const DeviceInfo& d) { return raw->trusted_own_devices.count(d.device_id) > 0; });
  e->decryptor = RoomDecryptor::create(e->sessions, std::move(utd), directory);
  RoomSetup* r = &rooms;
  // Members, settings and clock are looked up on each call, so later changes to `rooms` take
  // effect; an unknown room has no members and no encryption settings.
  e->encryptor = std::make_shared<RoomEncryptor>(
      e->sessions, *e->crypto_store, e->own, directory, sender,
      [r](const Context&, const RoomId& room) -> Result<std::vector<RoomMember>> { return r->members[room.str()]; },
      [r](const Context&, const RoomId& room) -> Result<std::optional<RoomEncryptionSettings>> {
        auto it = r->settings.find(room.str());
        if (it == r->settings.end()) return std::optional<RoomEncryptionSettings>{};
        return std::optional<RoomEncryptionSettings>{it->second};
      },
      [r] { return r->now_ms; });
  auto handler = e->handler;
  // A second engine for the same user and device replaces the first one's inbox.
  net.inboxes[{user, device}] = [handler](const ToDeviceEvent& ev) { handler->on_to_device(ctx(), ev); };
  return e;
}

}  // namespace mvx::matrix::e2ee::testing
