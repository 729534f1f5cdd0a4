/*
 * Decodes and encodes UTF-8, and trims and cuts text by characters instead of bytes. Reading goes
 * through next_scalar(), which advances by at least one byte on any input, so loops over malformed
 * text still end. Trimming returns a view into the caller's bytes, which must outlive it.
 */
#include "sync/forum_text.h"

namespace mvx::sync::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar at `i`, advancing it; invalid sequences give U+FFFD and skip one byte.
char32_t next_scalar(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  // The smallest value that needs `len` bytes; anything lower is an overlong form. C0 AF decodes
  // to 0x2F, below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Only the first byte of a cut-off sequence is skipped, and the rest is decoded again: E2 82 at
  // the end of the text gives two U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) out.push_back(next_scalar(bytes, i));
  return out;
}

// `cp` is not checked, so callers must pass a valid scalar value. U+0436 falls in the two-byte
// range and becomes D0 B6.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_unicode_space(next_scalar(s, i))) break;
    begin = i;
  }
  // From the end: step back to the start of the last character each time.
  size_t end = s.size();
  while (end > begin) {
    // A character has at most four bytes, so the step back crosses at most three continuation
    // bytes.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t i = start;
    char32_t cp = next_scalar(s, i);
    // The decoded character must end exactly at `end`. In E3 80 80 80 the first three bytes are a
    // space (U+3000) but the last is stray, so nothing is trimmed.
    if (i != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string first_chars(std::string_view text, size_t n) {
  std::string out;
  size_t count = 0;
  // An invalid byte counts as a character and grows to the three bytes of U+FFFD.
  for (size_t i = 0; i < text.size() && count < n; ++count) append_utf8(out, next_scalar(text, i));
  return out;
}

}  // namespace mvx::sync::text
