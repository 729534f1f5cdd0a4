// Encrypted attachments (the "file" object of encrypted media, version "v2"): AES-256-CTR
// under a random key and an IV whose low 64 bits (the block counter) start at zero; the
// SHA-256 of the ciphertext is sent along and checked before the plaintext is trusted. The
// key travels as a JSON Web Key {"kty":"oct","key_ops":["encrypt","decrypt"],"alg":"A256CTR",
// "k":...,"ext":true}.
//
// Large files go through AttachmentEncryptor / AttachmentDecryptor chunk by chunk. The
// streaming decryptor works in two passes over the ciphertext (e.g. kept in a temporary file):
// hash() every chunk, finish() checks the SHA-256, and only then does update() decrypt the
// chunks of a second pass. No plaintext comes out of a ciphertext whose hash failed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

struct EncryptedFileInfo {
  SecretBytes key;     // 32 bytes
  Bytes iv;            // 16 bytes
  Digest32 sha256{};   // of the ciphertext

  // The "file" object with this url: {"v":"v2","url","key":{JWK},"iv","hashes":{"sha256"}}.
  nlohmann::json to_json(std::string_view url) const;
  // Reads a "file" object (its "url" stays with the caller); only "v2" and A256CTR keys.
  static Result<EncryptedFileInfo> from_json(const nlohmann::json& file);
};

class AttachmentEncryptor {
 public:
  static Result<AttachmentEncryptor> create();
  // `out` must be as long as `in` (may be the same buffer).
  Status update(std::span<const uint8_t> in, std::span<uint8_t> out);
  Result<Bytes> update(std::span<const uint8_t> in);
  // The key, IV and ciphertext hash; the encryptor is spent afterwards.
  Result<EncryptedFileInfo> finish();

 private:
  AttachmentEncryptor(Aes256Ctr ctr, Sha256 hash, SecretBytes key, Bytes iv)
      : m_ctr(std::move(ctr)), m_hash(std::move(hash)), m_key(std::move(key)), m_iv(std::move(iv)) {}
  Aes256Ctr m_ctr;
  Sha256 m_hash;
  SecretBytes m_key;
  Bytes m_iv;
  bool m_done = false;
};

class AttachmentDecryptor {
 public:
  static Result<AttachmentDecryptor> create(const EncryptedFileInfo& info);
  // First pass: the whole ciphertext, in order.
  Status hash(std::span<const uint8_t> ciphertext);
  // Fails when the ciphertext hashed does not have the expected SHA-256.
  Status finish();
  // Second pass, once finish() succeeded: the same ciphertext again, in order. `out` must be
  // as long as `in` (may be the same buffer). Refused before the hash checked out.
  Status update(std::span<const uint8_t> in, std::span<uint8_t> out);
  Result<SecretBytes> update(std::span<const uint8_t> in);

 private:
  AttachmentDecryptor(Aes256Ctr ctr, Sha256 hash, Digest32 expected)
      : m_ctr(std::move(ctr)), m_hash(std::move(hash)), m_expected(expected) {}
  Aes256Ctr m_ctr;
  Sha256 m_hash;
  Digest32 m_expected;
  bool m_hashed = false;    // finish() ran
  bool m_verified = false;  // and the hash matched
};

// Whole-buffer forms. decrypt_attachment checks the hash before it decrypts anything.
Result<std::pair<Bytes, EncryptedFileInfo>> encrypt_attachment(std::span<const uint8_t> plaintext);
Result<SecretBytes> decrypt_attachment(std::span<const uint8_t> ciphertext, const EncryptedFileInfo& info);

}  // namespace mvx::matrix::crypto
