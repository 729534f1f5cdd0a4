#include "platform/matrix/json_util.h"

#include <fmt/format.h>

namespace mvx::matrix {

Result<Json> parse_json(std::string_view text, std::string_view what) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error(ErrorKind::Parse, fmt::format("{}: the answer is not valid JSON", what));
  return parsed;
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> int_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->get<uint64_t>());
  return std::nullopt;
}

std::optional<bool> bool_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* object_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* array_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

Result<std::string> require_string(const Json& obj, std::string_view key, std::string_view what) {
  if (!obj.is_object()) return Error(ErrorKind::Parse, fmt::format("{}: the answer is not a JSON object", what));
  const Json* v = member(obj, key);
  if (v == nullptr) return Error(ErrorKind::Parse, fmt::format("{}: the answer has no \"{}\"", what, key));
  if (!v->is_string())
    return Error(ErrorKind::Parse, fmt::format("{}: \"{}\" is a {}, not a string", what, key, v->type_name()));
  return v->get<std::string>();
}

}  // namespace mvx::matrix
