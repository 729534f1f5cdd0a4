// Unicode helpers of the forum and channel code: scalar-value decoding, the White_Space
// property, and cutting a text after a number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mvx::sync::text {

// The scalar values of UTF-8 bytes; an invalid sequence gives one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view cps);

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Leading and trailing Unicode white space removed (invalid bytes are kept as they are).
std::string_view trim_unicode(std::string_view text);

// The first `n` characters (scalar values) of valid UTF-8 text; invalid input is decoded
// lossily first.
std::string first_chars(std::string_view text, size_t n);

}  // namespace mvx::sync::text
