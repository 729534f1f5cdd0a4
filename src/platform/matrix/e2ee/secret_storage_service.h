// SecretStorage: the account's secret storage in global account data.
//
//   m.secret_storage.default_key     {"key": <key id>}
//   m.secret_storage.key.<key id>    {"algorithm": aes-hmac-sha2, "iv", "mac", …}: the key check
//   <secret name>                    {"encrypted": {<key id>: {"iv", "ciphertext", "mac"}}}
//
// A secret-storage key is 32 random bytes; users hold it as a recovery key text. Secrets are
// read and written only with a key that passed its description's check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/crypto/secret.h"
#include "platform/matrix/e2ee/cross_signing_api.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kSecretMasterKey = "m.cross_signing.master";
inline constexpr std::string_view kSecretSelfSigningKey = "m.cross_signing.self_signing";
inline constexpr std::string_view kSecretUserSigningKey = "m.cross_signing.user_signing";
inline constexpr std::string_view kSecretBackupKey = "m.megolm_backup.v1";
inline constexpr std::string_view kDefaultKeyType = "m.secret_storage.default_key";

// A secret-storage key that passed its check.
struct SecretStorageKey {
  std::string key_id;
  crypto::SecretBytes key;
};

// A fresh key: its id, bytes and recovery key text.
struct NewSecretStorageKey {
  SecretStorageKey key;
  crypto::SecretString recovery_key;
};

class SecretStorage {
 public:
  explicit SecretStorage(TrustApi& api) : m_api(api) {}

  // The default key's id, nothing when secret storage is not set up.
  Result<std::optional<std::string>> default_key_id(const Context& ctx);
  // The description of a key, nothing when absent. Its algorithm must be aes-hmac-sha2.
  Result<std::optional<Json>> key_description(const Context& ctx, const std::string& key_id);

  // Checks `key` against the description of `key_id`; a key that does not fit is refused with
  // "the recovery key does not match this account's secret storage".
  Result<SecretStorageKey> open_key(const Context& ctx, const std::string& key_id, std::span<const uint8_t> key);

  // The secret `name` decrypted with `key`, nothing when it is not stored for that key.
  Result<std::optional<crypto::SecretString>> get_secret(const Context& ctx, std::string_view name,
                                                         const SecretStorageKey& key);
  // Whether `name` carries an encryption for `key_id` (no key needed).
  Result<bool> is_stored(const Context& ctx, std::string_view name, const std::string& key_id);
  // Stores the secret encrypted for each of `keys` (replacing what was there).
  Status put_secret(const Context& ctx, std::string_view name, std::string_view secret,
                    const std::vector<const SecretStorageKey*>& keys);

  // Makes a new key, publishes its description and, when asked, makes it the default.
  Result<NewSecretStorageKey> create_key(const Context& ctx, bool make_default);
  Status set_default_key(const Context& ctx, const std::string& key_id);

 private:
  TrustApi& m_api;
};

}  // namespace mvx::matrix::e2ee
