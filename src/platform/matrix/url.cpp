/*
 * Builds request URLs: build_url joins a base with path segments and query pairs, passing each
 * through pct_encode so that none of their bytes can act as a delimiter.
 */
#include "platform/matrix/url.h"

namespace mvx::matrix {

std::string pct_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: as a negative signed char, byte 0xC3 would make c >> 4 index before
  // kHex; here it gives %C3.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string build_url(std::string_view base, const std::vector<std::string>& segments, const Query& query) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const auto& seg : segments) {
    url += '/';
    url += pct_encode(seg);
  }
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep;
    url += pct_encode(k);
    url += '=';
    url += pct_encode(v);
    sep = '&';
  }
  return url;
}

}  // namespace mvx::matrix
