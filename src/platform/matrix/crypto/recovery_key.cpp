/*
 * Turns a 32-byte key into Base58 text and back. Encoding frames the key with two prefix bytes and
 * a parity byte, 35 bytes in all, and divides that number repeatedly by 58. Decoding multiplies
 * and adds its way back, then checks length, prefix and parity in that order before it gives out
 * the key. The buffers in between are wiping types, so copies of the key are overwritten on
 * release.
 */
#include "platform/matrix/crypto/recovery_key.h"

#include <array>

namespace mvx::matrix::crypto {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr uint8_t kPrefix0 = 0x8b;
constexpr uint8_t kPrefix1 = 0x01;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kRawLen = 2 + kKeyLen + 1;

// Maps a character to its digit, or to -1 when the alphabet lacks it: '1' gives 0, 'A' gives 9,
// 'z' gives 57.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<SecretString> encode_recovery_key(std::span<const uint8_t> key) {
  if (key.size() != kKeyLen) return make_error("a recovery key encodes exactly 32 bytes");
  SecretBytes raw;
  raw.reserve(kRawLen);
  raw.push_back(kPrefix0);
  raw.push_back(kPrefix1);
  raw.insert(raw.end(), key.begin(), key.end());
  uint8_t parity = 0;
  for (uint8_t b : raw) parity ^= b;
  raw.push_back(parity);

  // Base58: repeated division of the big-endian number; digits come out least significant first.
  SecretBytes digits;  // values 0..57
  // 138/100 is just above log 256 / log 58 (about 1.366): 35 bytes reserve 49 places, and the 48
  // digits fit without a reallocation.
  digits.reserve(raw.size() * 138 / 100 + 1);
  SecretBytes num(raw.begin(), raw.end());
  std::size_t start = 0;
  while (start < num.size() && num[start] == 0) ++start;
  while (start < num.size()) {
    uint32_t rem = 0;
    for (std::size_t i = start; i < num.size(); ++i) {
      // rem stays below 58, so cur is at most 57 * 256 + 255 = 14847 and its quotient at most 255,
      // which fits the byte.
      uint32_t cur = (rem << 8) | num[i];
      num[i] = static_cast<uint8_t>(cur / 58);
      rem = cur % 58;
    }
    digits.push_back(static_cast<uint8_t>(rem));
    while (start < num.size() && num[start] == 0) ++start;
  }
  for (std::size_t i = 0; i < raw.size() && raw[i] == 0; ++i) digits.push_back(0);  // leading zero bytes

  SecretString out;
  std::size_t n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++n) {
    if (n > 0 && n % 4 == 0) out.push_back(' ');
    out.push_back(kAlphabet[*it]);
  }
  return out;
}

Result<SecretBytes> decode_recovery_key(std::string_view text) {
  SecretBytes num;  // big-endian base-256 accumulator
  std::size_t leading_ones = 0;
  bool seen_other = false;
  std::size_t chars = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    int8_t d = kTable[static_cast<uint8_t>(c)];
    if (d < 0) return make_error("the recovery key contains a character that does not belong in it");
    if (++chars > 64) return make_error("the recovery key is too long");
    if (d == 0 && !seen_other) {
      ++leading_ones;
      continue;
    }
    seen_other = true;
    // Computes num * 58 + d from the last byte up: {0x05} with digit 10 gives 300, so the byte
    // becomes 0x2c and the carry 1 goes in front as a new byte.
    uint32_t carry = static_cast<uint32_t>(d);
    for (auto it = num.rbegin(); it != num.rend(); ++it) {
      uint32_t cur = uint32_t{*it} * 58 + carry;
      *it = static_cast<uint8_t>(cur & 0xff);
      carry = cur >> 8;
    }
    while (carry > 0) {
      num.insert(num.begin(), static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  SecretBytes raw(leading_ones, 0);
  raw.insert(raw.end(), num.begin(), num.end());
  if (raw.size() != kRawLen) return make_error("the recovery key has the wrong length");
  if (raw[0] != kPrefix0 || raw[1] != kPrefix1) return make_error("the text is not a recovery key");
  uint8_t parity = 0;
  // The stored parity byte takes part, so an intact key XORs to zero.
  for (uint8_t b : raw) parity ^= b;
  if (parity != 0) return make_error("the recovery key has a typing error (parity check failed)");
  return SecretBytes(raw.begin() + 2, raw.begin() + 2 + kKeyLen);
}

}  // namespace mvx::matrix::crypto
