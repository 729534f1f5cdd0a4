// The multipart writer and the readers of the raw family's headers and names.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "app/utf8.h"
#include "apps/portal_upload.h"
#include "platform/matrix/oauth/encoding.h"

namespace mvx::apps {
namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). The
  // neighbours stay out: '@' turns into 0x60, just below 'a', and '[' into 0x7B, just above 'z'.
  // Bytes from 0x80 up land above 'z' too.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // The cast matters: where char is signed, a byte from 0x80 up would otherwise be negative.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What may stand between the quotes of a part header's filename: no quote, no backslash (the
// quoted-string escape) and no control character, so the value can neither end early nor
// break the header line.
bool quotable_file_name(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == '"' || c == '\\';
  });
}

std::string new_boundary() {
  // 7 fixed and 32 random characters make 39, below the 70 that multipart allows, and all of them
  // are token characters, so the Content-Type needs no quotes around the boundary. The file is not
  // searched for the boundary; the random part is what keeps the two apart.
  return "morvex-" + matrix::oauth::random_string(32, "0123456789abcdefghijklmnopqrstuvwxyz");
}

}  // namespace

bool is_plain_media_type(std::string_view mime) {
  const auto semi = mime.find(';');
  const std::string_view essence = mime.substr(0, semi);
  const auto slash = essence.find('/');
  // A second slash fails as well, since '/' is no token character: in "a/b/c" the subtype would be
  // "b/c".
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
    return false;
  if (semi == std::string_view::npos) return true;
  std::string_view rest = mime.substr(semi + 1);
  for (;;) {
    const auto next = rest.find(';');
    // Blanks are allowed around a parameter but not around its '='. "text/plain; charset=utf-8"
    // gives "charset=utf-8" and passes, while "text/plain;" leaves an empty parameter and fails.
    const std::string_view param = trim_ows(rest.substr(0, next));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq)) || !is_token(param.substr(eq + 1))) return false;
    if (next == std::string_view::npos) return true;
    rest = rest.substr(next + 1);
  }
}

Result<MultipartBody> build_multipart(const FilePart& file, const std::vector<FormField>& fields) {
  // All checks come before any text is put together, because these values go into the part headers
  // as they are.
  if (!quotable_file_name(file.filename))
    return make_error("multipart: the file name may not hold quotes, backslashes or control characters");
  if (!is_plain_media_type(file.mime)) return make_error(fmt::format("multipart: invalid media type \"{}\"", file.mime));
  for (const auto& f : fields)
    if (!is_token(f.name)) return make_error("multipart: invalid field name");

  const std::string boundary = new_boundary();
  const std::string head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n", boundary,
      file.filename, file.mime);
  std::string tail;
  // The line break before each boundary belongs to the delimiter, not to the part before it, so
  // the file's bytes arrive without an added line end. Field values are written unescaped.
  for (const auto& f : fields)
    tail += fmt::format("\r\n--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}", boundary, f.name, f.value);
  tail += fmt::format("\r\n--{}--\r\n", boundary);

  MultipartBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  // One allocation of the final size, so that a large file is not copied again while the body
  // grows.
  out.body.reserve(head.size() + file.bytes.size() + tail.size());
  out.body += head;
  out.body += file.bytes;
  out.body += tail;
  return out;
}

std::string raw_header(const shell::Headers& headers, std::string_view name) {
  auto same = [&](const std::string& n) {
    return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  // The first header of that name decides. If its value has an unprintable byte the result is
  // empty, even when a later header of the same name would be readable.
  for (const auto& [n, v] : headers) {
    if (!same(n)) continue;
    const bool visible = std::all_of(v.begin(), v.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    return visible ? v : std::string();
  }
  return {};
}

std::optional<std::string> decode_file_name(std::string_view base64) {
  // An empty name is a successful decoding here; refusing it is the task of portal_file_name_ok.
  if (base64.empty()) return std::string();
  // Padding is required: the text comes in whole groups of four.
  if (base64.size() % 4 != 0) return std::nullopt;
  auto bytes = matrix::oauth::base64_decode(base64, matrix::oauth::Base64::Standard);
  if (!bytes) return std::nullopt;
  std::string name(bytes->begin(), bytes->end());
  if (!app::utf8::valid(name)) return std::nullopt;
  return name;
}

bool portal_file_name_ok(std::string_view name, std::optional<size_t> max_bytes) {
  if (name.empty()) return false;
  if (max_bytes && name.size() > *max_bytes) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '/' || c == '\\') return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

int64_t read_doc_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts a '-' but not a '+'. After it at
  // least one digit must follow, so "-" alone gives 0.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Read with the sign so that the most negative value stays in range.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Too many digits set an out-of-range error and give 0, the same answer as text that is no
  // number.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return value;
}

}  // namespace mvx::apps

namespace mvx::json {

Result<apps::FileBytes> Reader<apps::FileBytes>::read(const Json& v) {
  if (!v.is_array()) return detail::type_error("a sequence", v);
  apps::FileBytes out;
  // The full size is set first and each accepted value writes exactly one byte, so dst ends at the
  // end of the string. An empty array gives an empty file.
  out.bytes.resize(v.size());
  char* dst = out.bytes.data();
  // A recording can be many millions of values: look at each one once, by its stored type.
  for (const auto& item : v) {
    uint64_t value = 0;
    // The unsigned type must be asked first: the signed query also matches unsigned values and
    // would show a very large one as negative.
    if (const auto* u = item.get_ptr<const Json::number_unsigned_t*>()) {
      value = *u;
    } else if (const auto* s = item.get_ptr<const Json::number_integer_t*>()) {
      // Refused before the cast below, which would turn -1 into a huge number and put that into
      // the error text.
      if (*s < 0) return make_error(fmt::format("invalid value: integer `{}`, expected u8", *s));
      value = static_cast<uint64_t>(*s);
    } else {
      // Fractions, strings and null end here; 1.0 is stored as a floating-point number and is
      // refused too.
      return detail::type_error("u8", item);
    }
    // 255 is the largest accepted value. Without this check the narrowing to char would silently
    // turn 256 into 0.
    if (value > 255) return make_error(fmt::format("invalid value: integer `{}`, expected u8", value));
    *dst++ = static_cast<char>(value);
  }
  return out;
}

}  // namespace mvx::json
