// Byte helpers of the OAuth layer: base64 flavours and random bytes (libsodium underneath).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvx::matrix::oauth {

using Bytes = std::vector<uint8_t>;

enum class Base64 { Standard, StandardUnpadded, UrlUnpadded };

std::string base64_encode(const uint8_t* data, size_t size, Base64 variant);
inline std::string base64_encode(const Bytes& b, Base64 variant) {
  return base64_encode(b.data(), b.size(), variant);
}
// Decodes either padded or unpadded text of the given alphabet; nothing on malformed input.
std::optional<Bytes> base64_decode(std::string_view text, Base64 variant);

// Cryptographically secure random bytes.
Bytes random_bytes(size_t n);
// n characters drawn uniformly from `alphabet` (at most 256 characters).
std::string random_string(size_t n, std::string_view alphabet);

// Initialises libsodium once; false when it cannot be initialised.
bool crypto_ready();

}  // namespace mvx::matrix::oauth
