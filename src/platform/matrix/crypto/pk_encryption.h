// Public-key encryption of the server-side key backup (m.megolm_backup.v1.curve25519-aes-sha2):
// an ephemeral Curve25519 agreement, HKDF-SHA256, AES-256-CBC and a truncated HMAC-SHA256.
//
// Compatibility: every deployed implementation computes that HMAC over an empty input, not
// over the ciphertext, and this one does the same both ways. The MAC therefore proves only
// that the sender knew the ephemeral agreement, not that the ciphertext is intact: callers
// must parse and validate what decrypt() answers.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

inline constexpr std::string_view kMegolmBackupAlgorithm = "m.megolm_backup.v1.curve25519-aes-sha2";

// The "session_data" of a backed-up room key; each member is unpadded base64.
struct PkMessage {
  std::string ciphertext;
  std::string mac;
  std::string ephemeral;
};

class PkDecryption {
 public:
  static Result<PkDecryption> generate();
  static Result<PkDecryption> from_private_key(std::span<const uint8_t> private_key);

  PkDecryption(PkDecryption&& o) noexcept;
  PkDecryption& operator=(PkDecryption&& o) noexcept;
  PkDecryption(const PkDecryption&) = delete;
  PkDecryption& operator=(const PkDecryption&) = delete;
  ~PkDecryption();

  const std::string& public_key() const { return m_public_key; }  // the backup's "public_key"
  Result<SecretBytes> private_key() const;
  Result<SecretBytes> decrypt(const PkMessage& message) const;

 private:
  struct Handle;
  explicit PkDecryption(Handle* h) : m_h(h) {}
  static Result<PkDecryption> adopt(Handle* h);
  Handle* m_h = nullptr;
  std::string m_public_key;
};

class PkEncryption {
 public:
  static Result<PkEncryption> from_public_key(std::string_view public_key);
  const std::string& public_key() const { return m_public_key; }
  Result<PkMessage> encrypt(std::span<const uint8_t> plaintext) const;
  Result<PkMessage> encrypt(std::string_view plaintext) const { return encrypt(as_bytes(plaintext)); }

 private:
  explicit PkEncryption(std::string public_key) : m_public_key(std::move(public_key)) {}
  std::string m_public_key;
};

}  // namespace mvx::matrix::crypto
