// The request line of morvex-headless read into a value: the value that
// nlohmann::ordered_json::parse(line, nullptr, false) gives (discarded when the line is not
// JSON), read by simdjson, whose string scanning is many times faster on a page of mail rows
// carried in one argument.
//
//   json req = read_request_line(line);
//   if (req.is_discarded() || !req.is_object()) ...
//
// The value is built as nlohmann's parser builds it: a repeated key keeps its first place and
// its last value; a non-negative integer is unsigned, a negative one signed, a number with a
// fraction or an exponent floating point. What simdjson refuses or cannot tell apart (a text
// nlohmann reads as well: a byte order mark, an integer beyond 64 bits, nesting deeper than
// 1,024 levels; an integer written "-0", which nlohmann keeps signed) is read by nlohmann.
#pragma once

#include <simdjson.h>

#include <string_view>

#include <nlohmann/json.hpp>

namespace mvx::headless {

namespace request_line_detail {

using json = nlohmann::ordered_json;

// Builds the value of `e`; notes whether an integer 0 was met (it may have been "-0").
inline json to_value(simdjson::dom::element e, bool& zero) {
  namespace dom = simdjson::dom;
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      json out = json::object();
      dom::object obj;
      if (e.get_object().get(obj) == simdjson::SUCCESS)
        for (auto field : obj) out[std::string(field.key)] = to_value(field.value, zero);
      return out;
    }
    case dom::element_type::ARRAY: {
      json out = json::array();
      dom::array arr;
      if (e.get_array().get(arr) == simdjson::SUCCESS)
        for (dom::element child : arr) out.push_back(to_value(child, zero));
      return out;
    }
    case dom::element_type::STRING: return json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      if (v == 0) zero = true;
      if (v >= 0) return json(static_cast<uint64_t>(v));
      return json(v);
    }
    case dom::element_type::UINT64: return json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return json(e.get_double().value_unsafe());
    case dom::element_type::BOOL: return json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE: return json(nullptr);
  }
  return json(nullptr);
}

// True when the text holds "-0" ending where a number token would end (inside a string too:
// the check only needs to be sure when it says no).
inline bool has_minus_zero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const size_t next = at + 2;
    if (next == text.size()) return true;
    const char c = text[next];
    if (c != '.' && c != 'e' && c != 'E' && (c < '0' || c > '9')) return true;
  }
  return false;
}

}  // namespace request_line_detail

// Lines up to this size are read by one parser per thread, kept with its buffers: a page of
// mail rows would otherwise allocate (and fault in) some megabytes of fresh buffers per line.
inline constexpr size_t kKeptParserBytes = 2 << 20;

inline nlohmann::ordered_json read_request_line(std::string_view line) {
  using request_line_detail::json;
  thread_local simdjson::dom::parser kept;
  simdjson::dom::parser own;
  simdjson::dom::parser& parser = line.size() <= kKeptParserBytes ? kept : own;
  simdjson::dom::element root;
  if (parser.parse(line.data(), line.size(), true).get(root) == simdjson::SUCCESS) {
    bool zero = false;
    json value = request_line_detail::to_value(root, zero);
    if (!zero || !request_line_detail::has_minus_zero(line)) return value;
  }
  return json::parse(line, nullptr, false);
}

}  // namespace mvx::headless
