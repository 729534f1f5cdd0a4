/*
 * Splits URLs with libcurl's parser and decides from the parts whether a URL may be used for
 * credentials. insecure_url_reason parses first, then rejects user info and a missing host, and
 * last judges the scheme, asking is_loopback_host about plain http. The first rule broken supplies
 * the reason.
 */
#include "platform/http/url.h"

#include <curl/curl.h>
#include <langinfo.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace mvx::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part out and frees curl's string. A part the URL lacks and one curl cannot deliver
// both give nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool all_digits(std::string_view s) {
  // Three digits at most also keeps std::stoi in is_loopback_host from overflowing.
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// libcurl converts a name from the locale's charset: under any other than UTF-8 it cannot, and
// libcurl 7.88 then loses the copy of the host it made, so it is not asked.
std::string ascii_form(CURLU* u, const std::string& host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return host;
  const char* codeset = ::nl_langinfo(CODESET);
  if (codeset == nullptr || std::string_view(codeset) != "UTF-8") return {};
  return part(u, CURLUPART_HOST, CURLU_PUNYCODE).value_or("");
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error(ErrorKind::Generic, "out of memory parsing a URL");
  std::string copy(url);
  // c_str() would end at the NUL, and curl would then parse a shorter URL than the caller passed.
  if (copy.find('\0') != std::string::npos) return Error(ErrorKind::Parse, "invalid URL: it holds a NUL byte");
  // The flag admits schemes curl cannot transfer, so callers can judge the scheme themselves.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(ErrorKind::Parse, std::string("invalid URL: ") + curl_url_strerror(rc));
  UrlParts out;
  out.scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  out.host = part(u.get(), CURLUPART_HOST).value_or("");
  out.ascii_host = ascii_form(u.get(), out.host);
  out.port = part(u.get(), CURLUPART_PORT);
  out.path = part(u.get(), CURLUPART_PATH).value_or("/");
  out.query = part(u.get(), CURLUPART_QUERY);
  out.fragment = part(u.get(), CURLUPART_FRAGMENT);
  out.has_user_info = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value() ||
                      part(u.get(), CURLUPART_OPTIONS).has_value();
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(std::string(host));
  if (h == "localhost" || h == "[::1]") return true;
  // Dotted IPv4 in 127.0.0.0/8, four decimal parts (curl has normalised other spellings).
  if (!h.starts_with("127.")) return false;
  std::string_view rest(h);
  int parts = 0;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if (!all_digits(piece) || std::stoi(std::string(piece)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // A trailing dot, as in "127.0.0.1.", is refused.
    if (rest.empty()) return false;
  }
  return parts == 4;
}

std::string insecure_url_reason(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return parsed.error().message;
  // Tested before the scheme, so https does not excuse user info.
  if (parsed->has_user_info) return "the URL carries a user name or password";
  if (parsed->host.empty()) return "the URL has no host";
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http") {
    if (is_loopback_host(parsed->host)) return {};
    return "plain http is allowed only to a loopback host";
  }
  return "the URL is not an https URL";
}

}  // namespace mvx::http
