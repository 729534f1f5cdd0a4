#include "app/json_string_text.h"

#include <cstring>
#include <string_view>

#include "app/utf8.h"

namespace mvx::app {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes that stand for `c` inside a JSON string: 1 when it stands for itself.
size_t escaped_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// Reads the bytes as utf8::lossy does: each well-formed run goes to `run`, and each invalid
// sequence, in place of its bytes, to `replaced`.
template <class Run, class Replaced>
void read_lossy(std::string_view bytes, Run run, Replaced replaced) {
  while (!bytes.empty()) {
    const size_t ok = utf8::valid_prefix(bytes);
    if (ok > 0) run(bytes.substr(0, ok));
    bytes.remove_prefix(ok);
    if (bytes.empty()) break;
    replaced();
    bytes.remove_prefix(utf8::invalid_prefix(bytes));
  }
}

// Writes well-formed `text` escaped at `at`; returns the end of what it wrote.
char* write_escaped(char* at, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* from = text.data();
  const char* const end = from + text.size();
  while (from < end) {
    // Runs that need no escape are copied whole.
    const char* run = from;
    while (run < end && escaped_size(static_cast<unsigned char>(*run)) == 1) ++run;
    std::memcpy(at, from, static_cast<size_t>(run - from));
    at += run - from;
    if (run == end) break;
    const auto c = static_cast<unsigned char>(*run);
    *at++ = '\\';
    switch (c) {
      case '"': *at++ = '"'; break;
      case '\\': *at++ = '\\'; break;
      case '\b': *at++ = 'b'; break;
      case '\f': *at++ = 'f'; break;
      case '\n': *at++ = 'n'; break;
      case '\r': *at++ = 'r'; break;
      case '\t': *at++ = 't'; break;
      default:
        *at++ = 'u';
        *at++ = '0';
        *at++ = '0';
        *at++ = kHex[c >> 4];
        *at++ = kHex[c & 15];
    }
    from = run + 1;
  }
  return at;
}

}  // namespace

std::string json_string_text(std::string bytes) {
  size_t size = 2;  // the quotes
  read_lossy(
      bytes,
      [&](std::string_view run) {
        for (char c : run) size += escaped_size(static_cast<unsigned char>(c));
      },
      [&] { size += kReplacement.size(); });
  std::string text(size, '\0');
  char* at = text.data();
  *at++ = '"';
  read_lossy(
      bytes, [&](std::string_view run) { at = write_escaped(at, run); },
      [&] {
        std::memcpy(at, kReplacement.data(), kReplacement.size());
        at += kReplacement.size();
      });
  *at = '"';
  std::string().swap(bytes);
  return text;
}

}  // namespace mvx::app
