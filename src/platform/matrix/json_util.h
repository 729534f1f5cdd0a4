// Reading untrusted JSON from the server without exceptions: every accessor checks the type
// and answers nothing (or an error naming the member) when it does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.h"

namespace mvx::matrix {

using Json = nlohmann::json;

// Parses a body; invalid JSON (including invalid UTF-8) is an ErrorKind::Parse error.
Result<Json> parse_json(std::string_view text, std::string_view what);

// Serialises without throwing: invalid UTF-8 in strings is replaced.
std::string dump_json(const Json& value);

// The member `key` of `obj` when `obj` is an object and the member has the right type.
const Json* member(const Json& obj, std::string_view key);
std::optional<std::string> string_member(const Json& obj, std::string_view key);
std::optional<int64_t> int_member(const Json& obj, std::string_view key);  // integers only
std::optional<bool> bool_member(const Json& obj, std::string_view key);
const Json* object_member(const Json& obj, std::string_view key);
const Json* array_member(const Json& obj, std::string_view key);

// A required string member; the error names `what` and the member.
Result<std::string> require_string(const Json& obj, std::string_view key, std::string_view what);

}  // namespace mvx::matrix
