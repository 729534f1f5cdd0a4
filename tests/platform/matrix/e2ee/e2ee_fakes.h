// Fakes of the engine's own-device and device-directory interfaces for the unit tests that
// run engines in process (Megolm, verification), and the device record of a real Olm account.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/crypto/account.h"
#include "platform/matrix/e2ee/services.h"

namespace mvx::matrix::e2ee::testing {

// What a directory holds for the device of `account`: its ids and identity keys.
inline DeviceInfo account_device_info(const crypto::Account& account, const std::string& user,
                                      const std::string& device) {
  DeviceInfo d;
  d.user_id = user;
  d.device_id = device;
  d.curve25519 = account.identity_keys().curve25519;
  d.ed25519 = account.identity_keys().ed25519;
  return d;
}

// Our device over a real Olm account: its own new one, or one the test keeps.
class FakeOwnDevice final : public OwnDevice {
 public:
  FakeOwnDevice(std::string user, std::string device)
      : m_owned(std::make_unique<crypto::Account>(crypto::Account::create().value())),
        m_user(std::move(user)),
        m_device(std::move(device)),
        m_account(*m_owned) {}
  FakeOwnDevice(std::string user, std::string device, crypto::Account& account)
      : m_user(std::move(user)), m_device(std::move(device)), m_account(account) {}

  const std::string& user_id() const override { return m_user; }
  const std::string& device_id() const override { return m_device; }
  const std::string& curve25519() const override { return m_account.identity_keys().curve25519; }
  const std::string& ed25519() const override { return m_account.identity_keys().ed25519; }
  Result<Json> device_keys(const Context&) override { return m_account.device_keys(m_user, m_device); }
  Result<std::string> sign(std::string_view message) override { return m_account.sign(message); }

  // The device as others list it, with both encryption algorithms.
  DeviceInfo info() const {
    DeviceInfo d = account_device_info(m_account, m_user, m_device);
    d.algorithms = {std::string(kOlmAlgorithm), std::string(kMegolmAlgorithm)};
    return d;
  }

 private:
  std::unique_ptr<crypto::Account> m_owned;
  std::string m_user, m_device;
  crypto::Account& m_account;
};

// A device directory kept in memory: the test puts the devices and master keys in.
class FakeDirectory final : public DeviceDirectory {
 public:
  std::map<std::string, std::map<std::string, DeviceInfo>> users;
  std::map<std::string, CrossSigningKeys> cross;
  int fresh_calls = 0;
  // Devices the directory learns only when their owner's list is asked for (ensure_fresh).
  std::map<std::string, std::map<std::string, DeviceInfo>> on_query;

  void put(const DeviceInfo& d) { users[d.user_id][d.device_id] = d; }

  Result<std::vector<DeviceInfo>> devices(const Context&, const std::string& user_id) override {
    std::vector<DeviceInfo> out;
    for (const auto& [id, d] : users[user_id])
      if (!d.deleted) out.push_back(d);
    return out;
  }
  Result<std::optional<DeviceInfo>> device(const Context&, const std::string& user_id,
                                           const std::string& device_id) override {
    auto& u = users[user_id];
    auto it = u.find(device_id);
    if (it == u.end()) return std::optional<DeviceInfo>{};
    return std::optional<DeviceInfo>{it->second};
  }
  Result<std::optional<DeviceInfo>> device_by_curve25519(const Context&, const std::string& user_id,
                                                         const std::string& curve25519) override {
    for (const auto& [id, d] : users[user_id])
      if (d.curve25519 == curve25519) return std::optional<DeviceInfo>{d};
    return std::optional<DeviceInfo>{};
  }
  Result<SessionDevice> session_device(const Context&, const std::string& sender, const std::string& curve25519,
                                       const std::string& ed25519) override {
    std::vector<DeviceInfo> candidates;
    for (const auto& [user, devices] : users)
      for (const auto& [id, d] : devices)
        if (d.curve25519 == curve25519) candidates.push_back(d);
    return bind_session_device(sender, curve25519, ed25519, candidates);
  }
  Result<std::optional<CrossSigningKeys>> cross_signing_keys(const Context&, const std::string& user_id) override {
    auto it = cross.find(user_id);
    if (it == cross.end()) return std::optional<CrossSigningKeys>{};
    return std::optional<CrossSigningKeys>{it->second};
  }
  Status ensure_fresh(const Context&, const std::vector<std::string>& user_ids) override {
    ++fresh_calls;
    for (const auto& u : user_ids)
      if (auto it = on_query.find(u); it != on_query.end()) {
        users[u].merge(it->second);
        on_query.erase(it);
      }
    return ok_status();
  }
  // Only for devices the directory holds.
  Status set_local_trust(const Context&, const std::string& user_id, const std::string& device_id,
                         LocalTrust trust) override {
    auto u = users.find(user_id);
    if (u == users.end()) return ok_status();
    if (auto d = u->second.find(device_id); d != u->second.end()) d->second.local_trust = trust;
    return ok_status();
  }
  void on_keys_changed(std::function<void(const std::string&)>) override {}
};

}  // namespace mvx::matrix::e2ee::testing
