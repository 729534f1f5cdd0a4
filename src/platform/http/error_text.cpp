/*
 * Turns failed HTTP exchanges into Error values whose text fits on one line and is bounded in
 * size. Text from the server, the URL or the transport goes through one_line, which relies on
 * utf8_sequence to tell valid characters from stray bytes. URLs are first reduced by display_url
 * to scheme, host, port and path. An answer with an error status goes to status_error; a failed
 * exchange goes to request_error, which too_large_error builds on.
 */
#include "platform/http/error_text.h"

#include <curl/curl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mvx::http::detail {

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is invalid rather than read past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. This rejects overlong forms: C0 80
  // decodes to 0, below 0x80, so it returns 0. E2 82 AC gives 0x20AC, above 0x800, and returns 3.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    // A part the URL lacks, such as a port, comes back as an empty string. On success curl
    // allocates the text, hence the curl_free after copying.
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

// Collapses each run of blanks and control characters to one space, drops them at both ends, and
// replaces each invalid byte with U+FFFD. The "…" added on a cut is not counted in max_bytes, so
// the result may be three bytes longer.
std::string one_line(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 4);
  bool pending_space = false;
  bool cut = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) {
      // The space is only remembered here and written before the next visible piece, which is why
      // trailing blanks leave nothing behind.
      pending_space = !out.empty();
      ++i;
      continue;
    }
    size_t n = utf8_sequence(text, i);
    std::string_view piece = n ? text.substr(i, n) : std::string_view("\xEF\xBF\xBD");
    size_t need = piece.size() + (pending_space ? 1 : 0);
    if (out.size() + need > max_bytes) {
      cut = true;
      break;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += piece;
    i += n ? n : 1;
  }
  if (cut) out += "…";
  return out;
}

// User name, password, query and fragment are left out, so credentials or tokens carried there
// don't reach error messages.
std::string display_url(std::string_view url) {
  CurlUrl u;
  if (u.h == nullptr) return "invalid URL";
  std::string copy(url);
  if (curl_url_set(u.h, CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return "invalid URL";
  std::string scheme = u.get(CURLUPART_SCHEME);
  std::string host = u.get(CURLUPART_HOST);
  std::string port = u.get(CURLUPART_PORT);
  std::string path = u.get(CURLUPART_PATH);
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += path.empty() ? "/" : path;
  return one_line(out, 2048);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

Error status_error(long status, std::string_view reason, std::string body) {
  Error e(ErrorKind::Http, {});
  e.http_status = static_cast<int>(status);
  std::string text;
  // A body that isn't JSON yields a discarded value instead of an exception; is_object() is then
  // false and the raw body serves as text.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    if (auto it = parsed.find("errcode"); it != parsed.end() && it->is_string())
      e.errcode = it->get<std::string>();
    if (auto it = parsed.find("error"); it != parsed.end() && it->is_string())
      text = one_line(it->get_ref<const std::string&>(), kMaxServerTextBytes);
    if (text.empty()) text = one_line(e.errcode, kMaxServerTextBytes);
  }
  // Each fallback applies only while text is still empty: status 404 with an empty body and reason
  // ends as "HTTP 404: Not Found".
  if (text.empty()) text = one_line(body, kMaxServerTextBytes);
  if (text.empty()) text = one_line(reason, kMaxServerTextBytes);
  if (text.empty()) text = std::string(reason_phrase(status));
  e.message = text.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, text);
  // Moved last, since the fallbacks above still read body.
  e.body = std::move(body);
  return e;
}

Error request_error(ErrorKind kind, bool got_status, std::string_view url, std::string_view detail) {
  std::string_view what = got_status ? "error reading response from url" : "error sending request for url";
  return Error(kind, fmt::format("{} ({})", what, display_url(url))).caused_by(Error(kind, one_line(detail, 1024)));
}

// An announced value of 0 means no size was given, and selects the shorter wording.
Error too_large_error(bool got_status, long status, std::string_view url, uint64_t limit, uint64_t announced) {
  Error e = request_error(ErrorKind::Generic, got_status, url,
                          announced ? fmt::format("{}{} bytes announced, more than {}", kTooLargeText, announced, limit)
                                    : fmt::format("{}more than {} bytes", kTooLargeText, limit));
  e.http_status = static_cast<int>(status);
  return e;
}

}  // namespace mvx::http::detail
