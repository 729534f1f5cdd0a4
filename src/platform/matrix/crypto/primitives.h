// Symmetric primitives over OpenSSL's EVP interfaces: SHA-256, HMAC-SHA256, HKDF-SHA256,
// AES-256-CTR, PBKDF2-SHA512, constant-time comparison and the system's secure random.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

using Digest32 = std::array<uint8_t, 32>;

Result<Digest32> sha256(std::span<const uint8_t> data);
Result<Digest32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HKDF-SHA256 (extract and expand) with `length` bytes of output (at most 255 * 32).
Result<SecretBytes> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                std::span<const uint8_t> info, std::size_t length);
// PBKDF2 with HMAC-SHA512; `iterations` must be at least 1.
Result<SecretBytes> pbkdf2_sha512(std::string_view password, std::span<const uint8_t> salt,
                                  uint32_t iterations, std::size_t length);
// AES-256 in counter mode (encryption and decryption are the same operation): a 32-byte key,
// a 16-byte initial counter block, incremented as one 128-bit big-endian number.
Result<SecretBytes> aes256_ctr(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> data);

// False when the lengths differ; otherwise compares without data-dependent timing.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

Status fill_random(std::span<uint8_t> out);
Result<SecretBytes> random_bytes(std::size_t n);

// AES-256-CTR over a stream of chunks of any size.
class Aes256Ctr {
 public:
  static Result<Aes256Ctr> create(std::span<const uint8_t> key, std::span<const uint8_t> iv);
  Aes256Ctr(Aes256Ctr&&) noexcept;
  Aes256Ctr& operator=(Aes256Ctr&&) noexcept;
  ~Aes256Ctr();
  // `out` must be exactly as long as `in`; they may be the same buffer.
  Status update(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  struct State;
  explicit Aes256Ctr(State* s) : m_state(s) {}
  State* m_state = nullptr;
};

// SHA-256 over a stream of chunks.
class Sha256 {
 public:
  static Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  Status update(std::span<const uint8_t> data);
  Result<Digest32> finish();

 private:
  struct State;
  explicit Sha256(State* s) : m_state(s) {}
  State* m_state = nullptr;
};

}  // namespace mvx::matrix::crypto
