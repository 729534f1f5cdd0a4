/*
 * Serialises a JSON value into one fixed byte form, so that equal values give equal bytes to sign.
 * The public function starts a recursive writer that appends to a single string and calls itself
 * for array elements and object members. Keys and string values share one writer, which checks the
 * UTF-8 before it emits anything. The first error ends the whole walk, and the partly written text
 * is dropped with it.
 */
#include "platform/matrix/crypto/canonical_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace mvx::matrix::crypto {
namespace {

constexpr int64_t kMaxSafe = (int64_t{1} << 53) - 1;

// Decodes each sequence into cp, because the bit patterns alone do not show an overlong form. C3
// A9 gives 3 << 6 | 0x29 = 0xE9 and passes; C0 80 gives 0 from two bytes and fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must exist; this also guards the
    // reads below.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

Status write_string(std::string_view s, std::string& out) {
  if (!valid_utf8(s)) return make_error("canonical JSON: a string is not valid UTF-8");
  out.push_back('"');
  for (char ch : s) {
    // As a signed char, a byte from 0x80 up would be negative and pass the c < 0x20 test below, so
    // compare it unsigned.
    auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return ok_status();
}

Status write_value(const nlohmann::json& v, std::string& out, int depth) {
  // Bounds the recursion, and so the stack, for hostile or broken input. The outermost value has
  // depth 0.
  if (depth > 128) return make_error("canonical JSON: nesting is too deep");
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return ok_status();
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return ok_status();
    case T::number_integer: {
      int64_t n = v.get<int64_t>();
      if (n > kMaxSafe || n < -kMaxSafe) return make_error("canonical JSON: an integer is out of range");
      out += fmt::format("{}", n);
      return ok_status();
    }
    case T::number_unsigned: {
      uint64_t n = v.get<uint64_t>();
      // Compare as unsigned: converted to int64_t first, a value above 2^63 - 1 would turn
      // negative.
      if (n > static_cast<uint64_t>(kMaxSafe)) return make_error("canonical JSON: an integer is out of range");
      out += fmt::format("{}", n);
      return ok_status();
    }
    case T::number_float: {
      double d = v.get<double>();
      // The checks come before the cast below, which is undefined for NaN, infinity or a value
      // outside int64_t. 1e10 passes and is written 10000000000; 1.5 fails.
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > static_cast<double>(kMaxSafe))
        return make_error("canonical JSON: only integers are allowed as numbers");
      out += fmt::format("{}", static_cast<int64_t>(d));  // -0.0 becomes 0
      return ok_status();
    }
    case T::string: return write_string(v.get_ref<const std::string&>(), out);
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        MVX_TRY(write_value(e, out, depth + 1));
      }
      out.push_back(']');
      return ok_status();
    }
    case T::object: {
      // nlohmann::json keeps objects in a std::map, already in byte order; sorting again
      // keeps this correct for any key order the container might use.
      std::vector<std::pair<std::string_view, const nlohmann::json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      // string_view compares chars as unsigned bytes, which for UTF-8 is code point order. UTF-16
      // order would differ: it puts U+10000 before U+FF61.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        MVX_TRY(write_string(key, out));
        out.push_back(':');
        MVX_TRY(write_value(*value, out, depth + 1));
      }
      out.push_back('}');
      return ok_status();
    }
    case T::binary: return make_error("canonical JSON: binary values cannot be encoded");
    case T::discarded: return make_error("canonical JSON: the value is a discarded parse result");
  }
  return make_error("canonical JSON: unknown value type");
}

}  // namespace

Result<std::string> canonical_json(const nlohmann::json& value) {
  std::string out;
  MVX_TRY(write_value(value, out, 0));
  return out;
}

}  // namespace mvx::matrix::crypto
