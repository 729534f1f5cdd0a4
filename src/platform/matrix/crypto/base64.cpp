/*
 * Turns bytes into unpadded Base64 text and back, for the standard and the URL-safe alphabet. One
 * encoder template and one decoder template do the work; the public functions choose the alphabet
 * or table and whether the result is a plain or a secret type. Both lookup tables are built at
 * compile time and only read afterwards.
 */
#include "platform/matrix/crypto/base64.h"

#include <array>

namespace mvx::matrix::crypto {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Decoding table: 0..63 for a digit of the alphabet(s), 0xff otherwise.
constexpr std::array<uint8_t, 256> make_table(bool url) {
  std::array<uint8_t, 256> t{};
  // Without this fill, unlisted characters would keep the value 0 and decode as 'A'.
  for (auto& v : t) v = 0xff;
  for (std::size_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kStd[i])] = static_cast<uint8_t>(i);
  if (url) {
    t['-'] = 62;
    t['_'] = 63;
  }
  return t;
}
constexpr auto kStdTable = make_table(false);
constexpr auto kUrlTable = make_table(true);

template <class Out>
void encode_into(std::span<const uint8_t> in, std::string_view alphabet, Out& out) {
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit digits: "Man" is 0x4d616e, digits 19, 22, 5 and
  // 46, written "TWFu".
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  // One leftover byte gives two digits (0x4d becomes "TQ"), two give three; the unused low bits of
  // the last digit are zero.
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
}

template <class Out>
Result<Out> decode(std::string_view text, const std::array<uint8_t, 256>& table) {
  // Strip the padding: at most two '=', and only where padding belongs.
  std::size_t pads = 0;
  while (!text.empty() && text.back() == '=' && pads < 2) {
    text.remove_suffix(1);
    ++pads;
  }
  // Padding must complete the last group of four: "TQ==" passes, "TQ=" fails.
  if (pads > 0 && (text.size() + pads) % 4 != 0) return make_error("invalid base64: wrong padding");
  // A lone last digit carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return make_error("invalid base64: truncated input");
  Out out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    uint8_t d = table[static_cast<uint8_t>(c)];
    if (d == 0xff) return make_error("invalid base64: unexpected character");
    acc = (acc << 6) | d;
    bits += 6;
    // acc holds the bits not yet written. For "TQ" the second digit brings it to 12 bits with
    // value 1232; 1232 >> 4 is 0x4d, and the mask keeps the 4 bits left over.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  encode_into(data, kStd, out);
  return out;
}

SecretString base64_encode_secret(std::span<const uint8_t> data) {
  SecretString out;
  encode_into(data, kStd, out);
  return out;
}

Result<Bytes> base64_decode(std::string_view text) { return decode<Bytes>(text, kStdTable); }
Result<SecretBytes> base64_decode_secret(std::string_view text) { return decode<SecretBytes>(text, kStdTable); }

std::string base64url_encode(std::span<const uint8_t> data) {
  std::string out;
  encode_into(data, kUrl, out);
  return out;
}

SecretString base64url_encode_secret(std::span<const uint8_t> data) {
  SecretString out;
  encode_into(data, kUrl, out);
  return out;
}

Result<SecretBytes> base64url_decode_secret(std::string_view text) { return decode<SecretBytes>(text, kUrlTable); }

}  // namespace mvx::matrix::crypto
