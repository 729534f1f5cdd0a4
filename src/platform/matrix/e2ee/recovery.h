// Recovery: the user's recovery key over secret storage, cross-signing and the key backup.
//
//   state()           Unknown until refresh_state() ran; Disabled without a default
//                     secret-storage key; Enabled when the default key holds all four secrets
//                     (the three cross-signing keys and the backup key); Incomplete otherwise
//   recover(key)      opens secret storage with a recovery key, imports the cross-signing keys
//                     (only when they match the published identity), trusts our identity,
//                     signs this device and enables the key backup from the stored backup key
//   enable()          a new default key holding the secrets this device has (a backup is
//                     created when the server has none); answers the recovery key text
//   reset_key()       the same secrets under a new default key; backup version and identity stay
//
// The secret-storage key of the last recover/enable/reset stays in memory (never stored), so
// that a backup created later can be stored for it.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/matrix/e2ee/backups.h"
#include "platform/matrix/e2ee/cross_signing.h"
#include "platform/matrix/e2ee/secret_storage_service.h"

namespace mvx::matrix::e2ee {

enum class RecoveryState { Unknown, Enabled, Disabled, Incomplete };
std::string_view recovery_state_name(RecoveryState state);  // "unknown", "enabled", "disabled", "incomplete"

class Recovery {
 public:
  Recovery(SecretStorage& storage, CrossSigning& cross_signing, Backups& backups);
  ~Recovery();
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  RecoveryState state() const;
  Result<RecoveryState> refresh_state(const Context& ctx);

  Status recover(const Context& ctx, std::string_view recovery_key_text);
  Result<crypto::SecretString> enable(const Context& ctx);
  Result<crypto::SecretString> reset_key(const Context& ctx);

 private:
  Status store_secret(const Context& ctx, std::string_view name, std::string_view secret);
  // Stores every secret this device holds for `key`.
  Status store_held_secrets(const Context& ctx, const SecretStorageKey& key);

  SecretStorage& m_storage;
  CrossSigning& m_cross_signing;
  Backups& m_backups;

  mutable std::mutex m_mu;
  RecoveryState m_state = RecoveryState::Unknown;
  std::optional<SecretStorageKey> m_key;
};

}  // namespace mvx::matrix::e2ee
