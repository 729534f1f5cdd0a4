// Standard Base64 (RFC 4648 alphabet "+/", "=" padding): encoding, and a strict decoder that
// accepts only canonical padded input.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::session {

std::string base64_encode(std::string_view bytes);
// The encoded length of `bytes` bytes.
size_t base64_size(size_t bytes);
// Appends the encoding of `bytes` to `out`, making room for it once.
void base64_append(std::string& out, std::string_view bytes);
// Fails with a text naming the first problem: a length that is not a multiple of 4, a byte
// outside the alphabet (with its offset), misplaced padding, or non-zero trailing bits.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace mvx::session
