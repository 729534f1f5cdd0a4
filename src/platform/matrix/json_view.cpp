#include "platform/matrix/json_view.h"

#include <algorithm>

namespace mvx::matrix {

namespace dom = simdjson::dom;

bool JsonView::is_object() const {
  if (m_tree) return m_tree->is_object();
  return m_is_simd && m_simd.type() == dom::element_type::OBJECT;
}

bool JsonView::is_array() const {
  if (m_tree) return m_tree->is_array();
  return m_is_simd && m_simd.type() == dom::element_type::ARRAY;
}

bool JsonView::is_string() const {
  if (m_tree) return m_tree->is_string();
  return m_is_simd && m_simd.type() == dom::element_type::STRING;
}

std::optional<std::string_view> JsonView::str() const {
  if (m_tree) {
    if (!m_tree->is_string()) return std::nullopt;
    return std::string_view(m_tree->get_ref<const std::string&>());
  }
  if (!m_is_simd) return std::nullopt;
  std::string_view s;
  if (m_simd.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

JsonView JsonView::get(std::string_view key) const {
  if (m_tree) {
    const Json* m = member(*m_tree, key);
    return m ? JsonView(*m) : JsonView();
  }
  if (!m_is_simd) return {};
  dom::object obj;
  if (m_simd.get_object().get(obj) != simdjson::SUCCESS) return {};
  // simdjson's own lookup answers the first of duplicate keys; the tree keeps the last.
  JsonView found;
  for (auto field : obj)
    if (field.key == key) found = JsonView(field.value);
  return found;
}

bool JsonView::equals(const Json& other) const {
  if (m_tree) return *m_tree == other;
  if (!m_is_simd) return false;
  switch (m_simd.type()) {
    case dom::element_type::STRING:
      return other.is_string() && m_simd.get_string().value_unsafe() == other.get_ref<const std::string&>();
    default:
      // Numbers, booleans and null become trees without allocating, and compare as trees do
      // (containers too: a rare case).
      return json_from_simdjson(m_simd) == other;
  }
}

bool JsonView::contains(const Json& other) const {
  if (m_tree) return m_tree->is_array() && std::find(m_tree->begin(), m_tree->end(), other) != m_tree->end();
  if (!m_is_simd) return false;
  dom::array arr;
  if (m_simd.get_array().get(arr) != simdjson::SUCCESS) return false;
  for (dom::element e : arr)
    if (JsonView(e).equals(other)) return true;
  return false;
}

JsonViewParser::JsonViewParser() : m_parser(std::make_unique<dom::parser>()) {}
JsonViewParser::~JsonViewParser() = default;

JsonView JsonViewParser::parse(std::string_view text) {
  dom::element root;
  // The parser copies what it reads (and the strings it finds): the view does not depend on
  // the text staying.
  if (m_parser->parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return {};
  return JsonView(root);
}

Json JsonView::to_json() const {
  if (m_tree) return *m_tree;
  if (!m_is_simd) return Json();
  return json_from_simdjson(m_simd);
}

}  // namespace mvx::matrix
