/*
 * Wraps libsodium's base64 and random functions in standard containers. The functions call
 * crypto_ready first, so callers need no set-up step of their own.
 */
#include "platform/matrix/oauth/encoding.h"

#include <sodium.h>

namespace mvx::matrix::oauth {

namespace {
// Picks the alphabet from `v` and the padding from `padded_input` alone, so Standard and
// StandardUnpadded decode alike.
int sodium_variant(Base64 v, bool padded_input) {
  switch (v) {
    case Base64::Standard:
    case Base64::StandardUnpadded:
      return padded_input ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::UrlUnpadded:
      return padded_input ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}
}  // namespace

bool crypto_ready() {
  static const int rc = sodium_init();
  // sodium_init gives 0 on the first success, 1 when already initialised and -1 on failure.
  return rc >= 0;
}

std::string base64_encode(const uint8_t* data, size_t size, Base64 variant) {
  crypto_ready();
  // Standard is chosen directly because sodium_variant without padding would drop its '='
  // characters.
  int v = variant == Base64::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_variant(variant, false);
  std::string out(sodium_base64_encoded_len(size, v), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64 variant) {
  crypto_ready();
  bool padded = !text.empty() && text.back() == '=';
  // Room for the largest result: 4 characters decode to 3 bytes and get 6 here; the resize below
  // cuts to the real length.
  Bytes out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_variant(variant, padded)) != 0)
    return std::nullopt;
  // Because an end pointer is passed, libsodium reports success even when it stops early; this
  // comparison is what rejects trailing characters.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

Bytes random_bytes(size_t n) {
  crypto_ready();
  Bytes out(n);
  if (n) randombytes_buf(out.data(), n);
  return out;
}

std::string random_string(size_t n, std::string_view alphabet) {
  crypto_ready();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))]);
  return out;
}

}  // namespace mvx::matrix::oauth
