// Canonical JSON, the byte form that Matrix signs: object keys sorted by code point (byte
// order of their UTF-8), no insignificant whitespace, strings as UTF-8 with only the
// mandatory escapes, and numbers restricted to integers in [-(2^53 - 1), 2^53 - 1]. A
// floating-point value with an integral value in that range (such as 1e10 or -0) is written
// as that integer; any other number, binary value or invalid UTF-8 is an error.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

Result<std::string> canonical_json(const nlohmann::json& value);

}  // namespace mvx::matrix::crypto
