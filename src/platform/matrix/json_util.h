// Reading untrusted JSON from the server without exceptions: every accessor checks the type
// and answers nothing (or an error naming the member) when it does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/result.h"

namespace simdjson::dom {
class element;
}

namespace mvx::matrix {

using Json = nlohmann::json;

// Parses a body; invalid JSON (including invalid UTF-8) is an ErrorKind::Parse error.
Result<Json> parse_json(std::string_view text, std::string_view what);

// Serialises without throwing: invalid UTF-8 in strings is replaced.
std::string dump_json(const Json& value);

// The tree of a value simdjson parsed (of duplicate keys the last wins), and its compact text,
// which parses back into the same tree (parse_json_text).
Json json_from_simdjson(const simdjson::dom::element& value);
std::string compact_json_text(const simdjson::dom::element& value);
// Parses text that is known to be valid JSON (such as compact_json_text) with simdjson, so
// that its tree is the one json_from_simdjson gives; text that does not parse is a null.
Json parse_json_text(std::string_view text);

// Appends `s` as a JSON string, as dump_json would write it.
void append_json_string(std::string& out, std::string_view s);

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
