/*
 * Reads and writes secrets as account data through TrustApi, keeping no state of its own. A caller
 * usually takes the id from default_key_id, turns the raw key bytes into a SecretStorageKey with
 * open_key, and passes that to get_secret or put_secret. create_key yields such a key directly,
 * since it has just made the bytes and their check. In the reading methods an absent entry is an
 * empty result, while one that is present but unusable is mostly an error.
 */
#include "platform/matrix/e2ee/secret_storage_service.h"

#include <fmt/format.h>

#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/crypto/recovery_key.h"
#include "platform/matrix/crypto/secret_storage.h"

namespace mvx::matrix::e2ee {

namespace {

std::string key_type(const std::string& key_id) { return fmt::format("m.secret_storage.key.{}", key_id); }

Result<std::string> random_key_id() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = MVX_TRY(crypto::random_bytes(32));
  std::string id;
  // Each byte gives one character, so ids are 32 long: byte 200 gives index 200 - 3 * 62 = 14, an
  // "O". Bytes 248 to 255 wrap to "A" to "H", which therefore come up 5 times in 256 instead of 4.
  for (uint8_t b : bytes) id.push_back(kAlphabet[b % kAlphabet.size()]);  // 256 % 62 bias is harmless for an id
  return id;
}

// The id becomes part of an account data type, so a slash, a space and control characters are
// refused. The cast keeps bytes from 0x80 up allowed: as a signed char, 0xC3 would be -61 and fall
// below 0x21.
bool valid_key_id(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  for (char c : id)
    if (c == '/' || static_cast<unsigned char>(c) < 0x21) return false;
  return true;
}

}  // namespace

// A default entry with a missing or invalid key id reads the same as no default at all.
Result<std::optional<std::string>> SecretStorage::default_key_id(const Context& ctx) {
  auto content = MVX_TRY(m_api.get_account_data(ctx, kDefaultKeyType));
  if (!content) return std::optional<std::string>();
  auto key = string_member(*content, "key");
  if (!key || !valid_key_id(*key)) return std::optional<std::string>();
  return key;
}

Result<std::optional<Json>> SecretStorage::key_description(const Context& ctx, const std::string& key_id) {
  if (!valid_key_id(key_id)) return Error(ErrorKind::Generic, "secret storage: invalid key id");
  auto content = MVX_TRY(m_api.get_account_data(ctx, key_type(key_id)));
  if (!content) return std::optional<Json>();
  // A missing algorithm fails here too, as it reads as an empty string.
  if (string_member(*content, "algorithm").value_or("") != crypto::kSecretStorageAlgorithm)
    return Error(ErrorKind::Generic, "secret storage: the key uses an unsupported algorithm");
  return content;
}

Result<SecretStorageKey> SecretStorage::open_key(const Context& ctx, const std::string& key_id,
                                                 std::span<const uint8_t> key) {
  auto description = MVX_TRY(key_description(ctx, key_id));
  if (!description) return Error(ErrorKind::Generic, "secret storage: the key's description is missing");
  auto iv = string_member(*description, "iv");
  auto mac = string_member(*description, "mac");
  // Without iv and mac a wrong key could not be told from the right one, so the key is refused
  // rather than accepted unchecked.
  if (!iv || !mac) return Error(ErrorKind::Generic, "secret storage: the key's description has no key check");
  if (!crypto::check_key(key, {*iv, *mac}))
    return Error(ErrorKind::Generic, "the recovery key does not match this account's secret storage");
  return SecretStorageKey{key_id, crypto::to_secret(key)};
}

// Nothing means no entry, or none for this key id; an entry that is malformed or does not decrypt
// is an error, so callers can tell "not stored" from "stored but unreadable".
Result<std::optional<crypto::SecretString>> SecretStorage::get_secret(const Context& ctx, std::string_view name,
                                                                      const SecretStorageKey& key) {
  auto content = MVX_TRY(m_api.get_account_data(ctx, name));
  if (!content) return std::optional<crypto::SecretString>();
  const Json* encrypted = object_member(*content, "encrypted");
  const Json* for_key = encrypted ? object_member(*encrypted, key.key_id) : nullptr;
  if (for_key == nullptr) return std::optional<crypto::SecretString>();
  auto parsed = crypto::AesHmacSha2Encrypted::from_json(*for_key);
  if (!parsed) return Error(ErrorKind::Generic, fmt::format("secret storage: {} is malformed", name));
  // The name takes part in the decryption, as it did in put_secret, so a secret has to be read
  // under the name it was stored with.
  auto secret = crypto::decrypt_secret(key.key, name, *parsed);
  if (!secret) return Error(ErrorKind::Generic, fmt::format("secret storage: {} does not decrypt with the key", name));
  return std::optional<crypto::SecretString>(std::move(secret).value());
}

// Looks only for an object under the key id; it does not show that the entry is well formed or
// would decrypt.
Result<bool> SecretStorage::is_stored(const Context& ctx, std::string_view name, const std::string& key_id) {
  auto content = MVX_TRY(m_api.get_account_data(ctx, name));
  if (!content) return false;
  const Json* encrypted = object_member(*content, "encrypted");
  return encrypted != nullptr && object_member(*encrypted, key_id) != nullptr;
}

// All encryptions are made before the single write, so a failure leaves the stored entry as it
// was. The write replaces the whole entry: a key not in the list loses its copy. The pointers must
// not be null.
Status SecretStorage::put_secret(const Context& ctx, std::string_view name, std::string_view secret,
                                 const std::vector<const SecretStorageKey*>& keys) {
  if (keys.empty()) return Error(ErrorKind::Generic, "secret storage: no key to store the secret for");
  Json encrypted = Json::object();
  for (const SecretStorageKey* key : keys) {
    auto e = MVX_TRY(crypto::encrypt_secret(key->key, name, secret));
    encrypted[key->key_id] = e.to_json();
  }
  return m_api.put_account_data(ctx, name, Json{{"encrypted", std::move(encrypted)}});
}

Result<NewSecretStorageKey> SecretStorage::create_key(const Context& ctx, bool make_default) {
  auto bytes = MVX_TRY(crypto::random_bytes(32));
  auto check = MVX_TRY(crypto::make_key_check(bytes));
  std::string key_id = MVX_TRY(random_key_id());
  Json description = {{"algorithm", crypto::kSecretStorageAlgorithm}, {"iv", check.iv}, {"mac", check.mac}};
  // The description goes up before the default is set, so the default does not name a key whose
  // description was never published.
  MVX_TRY(m_api.put_account_data(ctx, key_type(key_id), description));
  if (make_default) MVX_TRY(set_default_key(ctx, key_id));
  auto text = MVX_TRY(crypto::encode_recovery_key(bytes));
  NewSecretStorageKey out;
  // The bytes are moved only now because the recovery key text above is encoded from them.
  out.key = SecretStorageKey{std::move(key_id), std::move(bytes)};
  out.recovery_key = std::move(text);
  return out;
}

// Writes the id as given, without looking for its description; publishing that first is up to the
// caller, as create_key does.
Status SecretStorage::set_default_key(const Context& ctx, const std::string& key_id) {
  return m_api.put_account_data(ctx, kDefaultKeyType, Json{{"key", key_id}});
}

}  // namespace mvx::matrix::e2ee
