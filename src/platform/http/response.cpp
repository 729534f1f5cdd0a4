#include "platform/http/error_text.h"
#include "platform/http/http.h"

namespace mvx::http {

namespace {

// ASCII only: the process locale must not change what a header name or a form byte is.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Result<Json> Response::json() const {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    // The parser's text ends with the bytes it last read: they are the body's, not ours to show.
    std::string_view what = e.what();
    what = what.substr(0, what.find("; last read"));
    return Error(ErrorKind::Parse, "invalid JSON in response body")
        .caused_by(Error(ErrorKind::Parse, detail::one_line(what, 300)));
  }
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    encode(out, k);
    out += '=';
    encode(out, v);
  }
  return out;
}

}  // namespace mvx::http
