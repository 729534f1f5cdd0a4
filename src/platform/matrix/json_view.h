// Read-only access to a JSON value that is either an nlohmann tree or a value simdjson has
// parsed, answering as the tree would: so that a reader of events can look at an event kept as
// text through one fast parse instead of building its tree.
//
//   JsonViewParser parser;
//   JsonView ev = event.peek_view(parser);        // valid until the parser's next parse
//   if (ev.get("content").get("m.mentions").is_object()) ...
//   std::optional<std::string_view> body = ev.get("content").get("body").str();
//
// Over a simdjson value, of duplicate keys the last counts, as in the tree json_from_simdjson
// (and parse_json_text) builds of the same text. A member of something that is no object is
// absent; an absent view answers nothing everywhere. equals() compares as the tree's
// operator== does (numbers of different kinds by value; a string only to a string).
//
// A view holds no value: the tree, or the parser's document, must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "platform/matrix/json_util.h"

namespace mvx::matrix {

class JsonView {
 public:
  JsonView() = default;  // absent
  explicit JsonView(const Json& tree) : m_tree(&tree) {}
  explicit JsonView(simdjson::dom::element value) : m_simd(value), m_is_simd(true) {}

  bool present() const { return m_tree || m_is_simd; }
  bool is_object() const;
  bool is_array() const;
  bool is_string() const;
  // The string, or nothing when this is no string.
  std::optional<std::string_view> str() const;
  // The member `key` of an object (the last of duplicates), else absent.
  JsonView get(std::string_view key) const;
  // Whether this is present and equals the value `other`, as Json's operator== decides.
  bool equals(const Json& other) const;
  // Whether this is an array with an element that equals() `other`.
  bool contains(const Json& other) const;
  // The tree of the value (a copy of the tree, or one built from the parsed value); null when
  // absent.
  Json to_json() const;
  // The simdjson value viewed, or null when this views a tree or nothing.
  const simdjson::dom::element* simd() const { return m_is_simd ? &m_simd : nullptr; }

 private:
  const Json* m_tree = nullptr;
  simdjson::dom::element m_simd{};
  bool m_is_simd = false;
};

// A simdjson parser kept for parsing one text after another (its buffers stay). What it parsed
// stays valid until it parses again. The parser itself lives in the library, built with the
// library's simdjson settings.
class JsonViewParser {
 public:
  JsonViewParser();
  ~JsonViewParser();
  JsonViewParser(const JsonViewParser&) = delete;
  JsonViewParser& operator=(const JsonViewParser&) = delete;

  // The text's value, or absent when it is not valid JSON.
  JsonView parse(std::string_view text);

 private:
  std::unique_ptr<simdjson::dom::parser> m_parser;
};

}  // namespace mvx::matrix
