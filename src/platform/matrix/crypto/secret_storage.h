// Secret storage with m.secret_storage.v1.aes-hmac-sha2: secrets (cross-signing keys, the
// backup key) kept encrypted in account data under a 32-byte secret-storage key.
//
// For a secret called `name`: HKDF-SHA256 of the key, with 32 zero bytes as salt and the
// name as info, gives 64 bytes (AES-256 key, then HMAC key); the secret is encrypted with
// AES-256-CTR under a random IV whose bit 63 is cleared, and the HMAC-SHA256 is taken over
// the ciphertext. A key description proves a key with the same scheme over 32 zero bytes
// and the empty name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

inline constexpr std::string_view kSecretStorageAlgorithm = "m.secret_storage.v1.aes-hmac-sha2";

// {"iv", "ciphertext", "mac"}: written as unpadded base64, read padded or unpadded.
struct AesHmacSha2Encrypted {
  std::string iv;
  std::string ciphertext;
  std::string mac;

  nlohmann::json to_json() const;
  static Result<AesHmacSha2Encrypted> from_json(const nlohmann::json& j);
};

Result<AesHmacSha2Encrypted> encrypt_secret(std::span<const uint8_t> key, std::string_view name,
                                            std::string_view secret);
// Checks the MAC (in constant time) before decrypting.
Result<SecretString> decrypt_secret(std::span<const uint8_t> key, std::string_view name,
                                    const AesHmacSha2Encrypted& encrypted);

// The "iv" and "mac" of a key description (m.secret_storage.key.<id>) for `key`.
struct KeyCheck {
  std::string iv;
  std::string mac;
};
Result<KeyCheck> make_key_check(std::span<const uint8_t> key);
// Fails when `key` is not the key the description was made for.
Status check_key(std::span<const uint8_t> key, const KeyCheck& description);

// m.pbkdf2: PBKDF2-SHA512 of a passphrase. Iteration counts above kMaxPbkdf2Iterations are
// refused, so a forged key description cannot stall the client.
inline constexpr uint32_t kMaxPbkdf2Iterations = 10'000'000;
Result<SecretBytes> derive_key_from_passphrase(std::string_view passphrase, std::string_view salt,
                                               uint32_t iterations, uint32_t bits = 256);

}  // namespace mvx::matrix::crypto
