/*
 * Turns JSON text into nlohmann trees and back, and reads typed members out of those trees.
 * parse_json reports bad text as an error, while a simdjson value can be kept as text by
 * compact_json_text and read back by parse_json_text into the tree json_from_simdjson gives. The
 * typed readers look the key up with member() and then test the type, so a missing member and one
 * of the wrong type give the same empty answer; require_string tells them apart. The simdjson
 * parser and the write buffer are kept per thread, so threads share neither.
 */
#include "platform/matrix/json_util.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace mvx::matrix {

namespace dom = simdjson::dom;

Result<Json> parse_json(std::string_view text, std::string_view what) {
  // With exceptions off, a failed parse comes back as a discarded value, which has to be caught
  // here before a caller reads it as JSON.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error(ErrorKind::Parse, fmt::format("{}: the answer is not valid JSON", what));
  return parsed;
}

std::string dump_json(const Json& value) {
  // Indent -1 puts everything on one line, and false keeps non-ASCII text as UTF-8 instead of
  // escaping it. Without the replace handler, a string with broken UTF-8 would make dump throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Recurses through the value and copies each key and string, so the tree stays usable after the
// parser's next parse overwrites its buffers.
Json json_from_simdjson(const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      Json out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      dom::object src;
      if (e.get_object().get(src) != simdjson::SUCCESS) return out;
      for (auto field : src)
        obj.insert_or_assign(std::string(field.key), json_from_simdjson(field.value));  // the last duplicate wins
      return out;
    }
    case dom::element_type::ARRAY: {
      Json out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      dom::array src;
      if (e.get_array().get(src) != simdjson::SUCCESS) return out;
      arr.reserve(src.size());
      for (dom::element child : src) arr.push_back(json_from_simdjson(child));
      return out;
    }
    case dom::element_type::STRING: return Json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::INT64: return Json(e.get_int64().value_unsafe());
    case dom::element_type::UINT64: return Json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return Json(e.get_double().value_unsafe());
    case dom::element_type::BOOL: return Json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE: return Json(nullptr);
  }
  return Json(nullptr);
}

namespace {

// How a byte of a string is written: 0 as it is; 1 escaped ('"', '\\', the control
// characters); 2 as it is by compact text (UTF-8 that simdjson checked), while
// append_json_string leaves strings with such bytes to dump_json.
constexpr std::array<uint8_t, 256> kEscapeClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t[0x7f] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Text written into a buffer that is sized ahead (std::string checks its room and ends the
// text with a NUL on every append).
class TextBuffer {
 public:
  // The string's size serves as the room and m_size as the length of the text, so bytes past
  // m_size may be left over from an earlier call. A reused string keeps its larger size and needs
  // less growing.
  explicit TextBuffer(std::string& room) : m_room(room) {
    if (m_room.size() < 256) m_room.resize(256);
  }
  // Points into the room, so a later put that grows it, or a change to the string, leaves the view
  // dangling.
  std::string_view text() const { return {m_room.data(), m_size}; }
  [[gnu::always_inline]] void put(char c) {
    if (m_size == m_room.size()) [[unlikely]]
      grow(1);
    m_room[m_size++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    if (m_room.size() - m_size < s.size()) [[unlikely]]
      grow(s.size());
    std::memcpy(m_room.data() + m_size, s.data(), s.size());
    m_size += s.size();
  }

 private:
  // Doubling keeps the copying low over many small puts, and the second bound covers one long
  // piece: with 256 bytes of room, 250 used and 600 to come, the new size is max(512, 850) = 850.
  [[gnu::noinline]] void grow(size_t more) { m_room.resize(std::max(m_room.size() * 2, m_size + more)); }
  std::string& m_room;
  size_t m_size = 0;
};

// The length of the start of `s` with no byte to escape ('"', '\\', a control character),
// eight bytes tested at a time.
size_t unescaped_prefix(std::string_view s) {
  // Subtracting sets the high bit of a byte that was too small, and "& ~x" drops bytes whose high
  // bit was set before. For the control test, 0x0a - 0x20 gives 0xea and counts, 'A' gives 0x21
  // and does not, and the UTF-8 byte 0xc3 is masked out. XOR with a repeated quote or backslash
  // turns a matching byte into zero, which has_zero then finds.
  constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  auto has_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  size_t i = 0;
  // A hit only says that the block holds a byte to escape; the byte loop below finds which one,
  // and also handles the last one to seven bytes. So neither byte order nor a borrow running into
  // a neighbouring byte can shift the result.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const bool control = ((w - 0x20 * kOnes) & ~w & kHigh) != 0;  // a byte below 0x20
    if (control || has_zero(w ^ ('"' * kOnes)) || has_zero(w ^ ('\\' * kOnes))) break;
  }
  while (i < s.size() && kEscapeClass[static_cast<unsigned char>(s[i])] != 1) ++i;
  return i;
}

// Writes `s` quoted, with '"', '\\' and the control characters escaped (UTF-8 as it is).
void put_quoted(TextBuffer& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  while (true) {
    // Each round copies a plain run and then escapes one byte. For a"b the first run is a, the
    // quote becomes \", and the second run b reaches the end. When the last byte is an escaped
    // one, the next run is empty and equals the empty rest, which ends the loop too.
    const size_t plain = unescaped_prefix(s);
    out.put(s.substr(0, plain));
    if (plain == s.size()) break;
    const auto c = static_cast<unsigned char>(s[plain]);
    s.remove_prefix(plain + 1);
    out.put('\\');
    switch (c) {
      case '"': out.put('"'); break;
      case '\\': out.put('\\'); break;
      case '\b': out.put('b'); break;
      case '\f': out.put('f'); break;
      case '\n': out.put('n'); break;
      case '\r': out.put('r'); break;
      case '\t': out.put('t'); break;
      default:
        out.put("u00");
        out.put(kHex[c >> 4]);
        out.put(kHex[c & 0xf]);
    }
  }
  out.put('"');
}

void put_compact(TextBuffer& out, const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      out.put('{');
      bool first = true;
      dom::object obj;
      if (e.get_object().get(obj) == simdjson::SUCCESS) {
        // Members keep their source order, and duplicates are written too: {"a":1,"a":2} stays as
        // it is, and reading it back leaves a = 2, as json_from_simdjson does with the original.
        for (auto field : obj) {
          if (!first) out.put(',');
          first = false;
          put_quoted(out, field.key);
          out.put(':');
          put_compact(out, field.value);
        }
      }
      out.put('}');
      return;
    }
    case dom::element_type::ARRAY: {
      out.put('[');
      bool first = true;
      dom::array arr;
      if (e.get_array().get(arr) == simdjson::SUCCESS) {
        for (dom::element child : arr) {
          if (!first) out.put(',');
          first = false;
          put_compact(out, child);
        }
      }
      out.put(']');
      return;
    }
    case dom::element_type::STRING: put_quoted(out, e.get_string().value_unsafe()); return;
    case dom::element_type::INT64: {
      fmt::format_int n(e.get_int64().value_unsafe());
      out.put({n.data(), n.size()});
      return;
    }
    case dom::element_type::UINT64: {
      fmt::format_int n(e.get_uint64().value_unsafe());
      out.put({n.data(), n.size()});
      return;
    }
    case dom::element_type::DOUBLE: {
      // The shortest text that reads back as the same double, and still as a double.
      const std::string d = fmt::format("{}", e.get_double().value_unsafe());
      out.put(d);
      // A whole number such as 5 would otherwise read back as an integer and change its type in
      // the tree; 5.0 stays a double. Text with an exponent, such as 1e+20, already reads as one.
      if (d.find_first_of(".eE") == std::string::npos) out.put(".0");
      return;
    }
    case dom::element_type::BOOL: out.put(e.get_bool().value_unsafe() ? "true" : "false"); return;
    case dom::element_type::NULL_VALUE: out.put("null"); return;
  }
}

}  // namespace

std::string compact_json_text(const dom::element& value) {
  // Written into room kept between calls, then copied once at its size.
  thread_local std::string room;
  TextBuffer out(room);
  put_compact(out, value);
  // The copy has to be made before the swap below, since out.text() points into room.
  std::string text(out.text());
  if (room.size() > (size_t{1} << 20)) std::string().swap(room);  // keep no huge buffer
  return text;
}

Json parse_json_text(std::string_view text) {
  // One parser per thread: its buffers are kept between calls.
  thread_local dom::parser parser;
  dom::element root;
  // Text that fails to parse and the valid text null both give a null, so the caller cannot tell
  // them apart from the answer.
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return Json(nullptr);
  return json_from_simdjson(root);
}

void append_json_string(std::string& out, std::string_view s) {
  // Stricter than put_quoted, because nothing has checked the UTF-8 of this string: a byte of
  // class 1 or 2 sends the whole string through dump_json, which escapes or replaces as needed.
  // "alice" takes the short way, "é" does not.
  const bool plain =
      std::none_of(s.begin(), s.end(), [](char c) { return kEscapeClass[static_cast<unsigned char>(c)] != 0; });
  if (!plain) {
    out += dump_json(Json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// The pointer leads into obj and lasts only as long as that member does. A member whose value is
// null gives a pointer to a null, not nullptr.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const Json::object_t&>();
  // Events' objects are small: comparing lengths first finds a key sooner than the tree's
  // ordered comparisons do.
  if (map.size() <= 8) {
    for (const auto& [k, v] : map)
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return &v;
    return nullptr;
  }
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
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

// Gives each failure its own message: no object, no such member, or the wrong type. With what =
// "upload" and a content_uri of 5, it reads: upload: "content_uri" is a number, not a string.
Result<std::string> require_string(const Json& obj, std::string_view key, std::string_view what) {
  if (!obj.is_object()) return Error(ErrorKind::Parse, fmt::format("{}: the answer is not a JSON object", what));
  const Json* v = member(obj, key);
  if (v == nullptr) return Error(ErrorKind::Parse, fmt::format("{}: the answer has no \"{}\"", what, key));
  if (!v->is_string())
    return Error(ErrorKind::Parse, fmt::format("{}: \"{}\" is a {}, not a string", what, key, v->type_name()));
  return v->get<std::string>();
}

}  // namespace mvx::matrix
