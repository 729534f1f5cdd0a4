// Base64 as Matrix uses it: unpadded on output; on input both the padded and the unpadded
// form are accepted. The URL-safe alphabet (JSON Web Keys) has its own pair of functions,
// whose decoder also takes the standard alphabet.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

std::string base64_encode(std::span<const uint8_t> data);
SecretString base64_encode_secret(std::span<const uint8_t> data);
Result<Bytes> base64_decode(std::string_view text);
Result<SecretBytes> base64_decode_secret(std::string_view text);

std::string base64url_encode(std::span<const uint8_t> data);
SecretString base64url_encode_secret(std::span<const uint8_t> data);
Result<SecretBytes> base64url_decode_secret(std::string_view text);

}  // namespace mvx::matrix::crypto
