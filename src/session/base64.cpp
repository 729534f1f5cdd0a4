/*
 * Converts bytes to Base64 in groups of three bytes and four symbols, and back. The encoder
 * appends to an existing string, and base64_encode is that with an empty start. The decoder checks
 * each group fully before emitting its bytes, and returns an error instead of partial output.
 */
#include "session/base64.h"

#include <fmt/format.h>

namespace mvx::session {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Rounds up to whole groups: 0 bytes give 0, 1 gives 4, and 4 give 8.
size_t base64_size(size_t bytes) { return (bytes + 2) / 3 * 4; }

void base64_append(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + base64_size(bytes.size()));
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes. The
  // uint8_t casts stop bytes from 0x80 up from being sign-extended into their neighbours' bits.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second padded with four zero bits: "M" is 0x4D0000, giving
    // indexes 19 and 16, so "TQ==".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return make_error(fmt::format("Invalid input length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding may stand only in the last two places of the final group, because a single
        // symbol holds just 6 bits, less than a byte.
        if (!last || k < 2) return make_error(fmt::format("Invalid padding at offset {}", i + k));
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return make_error(fmt::format("Invalid padding at offset {}", i + k));
      v[k] = value_of(c);
      if (v[k] < 0) return make_error(fmt::format("Invalid symbol {}, offset {}.", int(c), i + k));
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits that the padding drops must be zero, so each byte string has one accepted spelling.
    // "TQ==" gives 0x4D0000 and decodes to "M"; "TR==" gives 0x4D1000 and is refused.
    if (pad == 2 && (n & 0xFFFF) != 0) return make_error(fmt::format("Invalid last symbol, offset {}.", i + 1));
    if (pad == 1 && (n & 0xFF) != 0) return make_error(fmt::format("Invalid last symbol, offset {}.", i + 2));
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

}  // namespace mvx::session
