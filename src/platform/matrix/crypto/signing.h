// Ed25519 signatures: verification, signing with a key held as its 32-byte seed (the form
// of cross-signing keys), and signed JSON objects.
//
// A signed JSON object carries "signatures": {user id: {key id: signature}}. The signed
// bytes are the canonical JSON of the object without its "signatures" and "unsigned" members.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

// Keys and signatures are unpadded (or padded) base64. Fails with a text when the key or
// signature is malformed or the signature does not verify.
Status ed25519_verify(std::string_view public_key_b64, std::span<const uint8_t> message,
                      std::string_view signature_b64);
inline Status ed25519_verify(std::string_view public_key_b64, std::string_view message,
                             std::string_view signature_b64) {
  return ed25519_verify(public_key_b64, as_bytes(message), signature_b64);
}

class Ed25519SecretKey {
 public:
  static Result<Ed25519SecretKey> from_seed(std::span<const uint8_t> seed);
  static Result<Ed25519SecretKey> from_base64(std::string_view seed_b64);
  static Result<Ed25519SecretKey> generate();

  const std::string& public_key() const { return m_public_key; }  // unpadded base64
  const SecretBytes& seed() const { return m_seed; }
  SecretString seed_base64() const;
  Result<std::string> sign(std::span<const uint8_t> message) const;
  Result<std::string> sign(std::string_view message) const { return sign(as_bytes(message)); }

 private:
  Ed25519SecretKey(SecretBytes seed, std::string public_key)
      : m_seed(std::move(seed)), m_public_key(std::move(public_key)) {}
  SecretBytes m_seed;
  std::string m_public_key;
};

// Signs the canonical bytes it is given, answering an unpadded base64 signature.
using JsonSigner = std::function<Result<std::string>(std::string_view canonical)>;

// The object with this signature added under signatures[user_id][key_id] (key_id such as
// "ed25519:DEVICEID"); other signatures and "unsigned" are kept as they were.
Result<nlohmann::json> sign_json(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                                 const JsonSigner& signer);
Result<nlohmann::json> sign_json(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                                 const Ed25519SecretKey& key);

// Checks signatures[user_id][key_id] of the object against `public_key_b64`.
Status verify_json(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                   std::string_view public_key_b64);

}  // namespace mvx::matrix::crypto
