// DeviceLists: the local copy of users' device lists and cross-signing keys.
//
// Each tracked user is one value "e2ee/dev/u/<user id>": whether the copy is outdated, the
// devices (each kept only once its self-signature verified) and the cross-signing keys
// (self-signing and user-signing keys kept only when the master key signed them).
//
// apply_query() takes one user's share of a /keys/query answer. A device whose Ed25519 or
// Curve25519 key changed under the same device id is refused (the old copy stays); devices
// missing from the answer are marked deleted.
//
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/types.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kDeviceListPrefix = "e2ee/dev/u/";

// Parses one device_keys object of a /keys/query answer and checks it: user_id and device_id
// match, both identity keys are present, and the object is signed by its own ed25519 key.
Result<DeviceInfo> parse_device_keys(const std::string& user_id, const std::string& device_id, const Json& keys);

// The cross-signing keys of a user from a /keys/query answer; self-signing and user-signing
// keys that the master key did not sign (or that belong to another user or usage) are left
// out (null). The master key is kept when it is well-formed.
CrossSigningKeys check_cross_signing(const std::string& user_id, const Json* master, const Json* self_signing,
                                     const Json* user_signing);

// The first "signed_curve25519:*" key of one device's share of a /keys/claim answer that is
// signed by the device's ed25519 key; nullopt when there is none.
std::optional<std::string> verified_one_time_key(const Json& claimed_for_device, const DeviceInfo& device);

Json device_to_json(const DeviceInfo& d);
std::optional<DeviceInfo> device_from_json(const Json& j);

class DeviceLists {
 public:
  struct UserEntry {
    std::map<std::string, DeviceInfo> devices;
    std::optional<CrossSigningKeys> cross_signing;
    bool outdated = true;
    uint64_t generation = 0;  // bumped by every change mark; a query only clears its own
    bool queried = false;     // had at least one answer
  };

  explicit DeviceLists(CryptoStore* store) : m_store(store) {}

  Status load(const Context& ctx);

  bool tracked(const std::string& user_id) const { return m_users.count(user_id) != 0; }
  const UserEntry* user(const std::string& user_id) const;
  std::vector<std::string> tracked_users() const;
  // Every known device (deleted ones included) with this curve25519 key. A device whose curve
  // key another user's device also carries is kept all the same: refusing it would let
  // whichever claimant was queried first shut the other out; bind_session_device() sorts the
  // claimants out by the pair of keys.
  std::vector<DeviceInfo> devices_with_curve25519(const std::string& curve25519) const;
  SessionDevice session_device(const std::string& sender, const std::string& curve25519,
                               const std::string& ed25519) const {
    return bind_session_device(sender, curve25519, ed25519, devices_with_curve25519(curve25519));
  }
  std::vector<std::string> outdated_users() const;

  // Starts tracking (outdated); answers the store writes.
  std::vector<CryptoStore::Write> track(const std::vector<std::string>& user_ids);
  // Sync's device_lists: marks tracked users outdated.
  std::vector<CryptoStore::Write> mark_changed(const std::vector<std::string>& changed,
                                               const std::vector<std::string>& left);

  struct ApplyResult {
    bool changed = false;
    std::vector<std::string> refused_devices;  // device ids whose keys changed under the same id
  };
  // One user's share of a /keys/query answer (`devices`: the user's object of "device_keys";
  // null when the answer had none for them). Clears the outdated mark only when no change was
  // marked since `generation` was read.
  ApplyResult apply_query(const std::string& user_id, const Json* devices, const Json* master,
                          const Json* self_signing, const Json* user_signing, uint64_t generation);
  Status set_local_trust(const std::string& user_id, const std::string& device_id, LocalTrust trust);

  std::vector<CryptoStore::Write> writes_for(const std::string& user_id) const;
  Status persist(const Context& ctx, const std::string& user_id);

 private:
  CryptoStore* m_store;
  std::map<std::string, UserEntry> m_users;
};

}  // namespace mvx::matrix::e2ee
