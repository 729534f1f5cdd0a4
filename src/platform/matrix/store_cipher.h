// StoreCipher: encryption of the values the client store keeps, when the store has a key.
//
// The 32-byte store key never encrypts values itself: it wraps a random data key that is made
// when the store is created and kept in the store's "cipher" row. Unwrapping that row proves
// the store key (a wrong key fails there, before any value is read). Every value is sealed
// with XChaCha20-Poly1305 under the data key with a fresh random nonce; the associated data
// binds the table and the row key, so a value copied to another row does not open.
//
//   cipher row: 0x01 || nonce (24) || wrapped data key (32 + 16)
//   value:      0x01 || nonce (24) || ciphertext (n + 16)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/result.h"

namespace mvx::matrix {

using StoreKey = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

class StoreCipher {
 public:
  // A new data key, and its cipher row wrapped with `store_key`.
  static Result<std::pair<StoreCipher, Bytes>> create(const StoreKey& store_key);
  // The data key of an existing cipher row; fails when `store_key` is not the one it was made with.
  static Result<StoreCipher> unwrap(const StoreKey& store_key, std::span<const uint8_t> cipher_row);

  StoreCipher(StoreCipher&& o) noexcept;
  StoreCipher& operator=(StoreCipher&& o) noexcept;
  StoreCipher(const StoreCipher&) = delete;
  StoreCipher& operator=(const StoreCipher&) = delete;
  ~StoreCipher();

  Bytes seal(std::string_view table, std::string_view row_key, std::span<const uint8_t> plain) const;
  Result<Bytes> open(std::string_view table, std::string_view row_key, std::span<const uint8_t> sealed) const;

 private:
  StoreCipher() = default;
  std::array<uint8_t, 32> m_key{};
};

// sodium_init(), once per process.
Status ensure_sodium();

}  // namespace mvx::matrix
