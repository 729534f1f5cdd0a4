// Small UTF-8 helpers shared by the panic log, the instance marks and the error mappers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mvx::app::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool valid(std::string_view bytes);
// The length of the longest well-formed start of the bytes.
size_t valid_prefix(std::string_view bytes);
// For bytes that do not start well-formed: how many of them lossy() replaces with one U+FFFD.
size_t invalid_prefix(std::string_view bytes);

// Decodes the bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string lossy(std::string_view bytes);

// Decodes a byte stream piece by piece: appends `piece` to `pending` and returns the text that
// can be decoded now. A character split between pieces stays in `pending` (at most its first
// three bytes) until the next piece completes it; an invalid sequence becomes U+FFFD. What
// stays pending when the stream ends is an incomplete character and may be dropped.
std::string decode_piece(std::string& pending, std::string_view piece);

// True when the byte begins a character (it is not a continuation byte 10xxxxxx).
inline bool is_char_start(unsigned char b) { return (b & 0xC0) != 0x80; }

// Removes leading and trailing Unicode white space (the White_Space property). The text must
// be valid UTF-8.
std::string_view trim(std::string_view text);

}  // namespace mvx::app::utf8
