// Recovery keys: the text form of a 32-byte secret-storage key that users write down.
// Bytes 0x8B 0x01, the key, and a parity byte (XOR of all the bytes before it), in Base58
// (Bitcoin alphabet), shown in groups of four characters separated by spaces.
#pragma once

#include <span>
#include <string_view>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

Result<SecretString> encode_recovery_key(std::span<const uint8_t> key);
// Whitespace anywhere in the text is ignored.
Result<SecretBytes> decode_recovery_key(std::string_view text);

}  // namespace mvx::matrix::crypto
