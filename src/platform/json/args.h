// Reading command arguments out of a call's JSON.
//
// The rules every command shares: arguments come as one JSON object keyed by camelCase names;
// a call whose arguments are any other JSON value has every key absent; a required key that
// is absent fails; for an optional key, absent and null both mean "not given"; a value of the
// wrong JSON type, or a number outside the target type's range, fails; keys nobody reads are
// ignored; a call that carries a raw byte body fails at its first JSON argument.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/runtime/result.h"

namespace mvx::json {

using Json = nlohmann::ordered_json;

// Strict conversion of one JSON value to T. The error text is the reader's own message
// (the caller prefixes it with the key and the command).
template <class T>
struct Reader;

template <class T>
Result<T> read_value(const Json& v) {
  return Reader<T>::read(v);
}

namespace detail {
inline const char* type_name(const Json& v) { return v.type_name(); }
inline Error type_error(std::string_view expected, const Json& v) {
  return make_error(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}
}  // namespace detail

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return detail::type_error("a string", v);
    return v.get<std::string>();
  }
};

// A string read in place, without a copy: the view lives as long as the value (a call's
// arguments outlive its handler).
template <>
struct Reader<std::string_view> {
  static Result<std::string_view> read(const Json& v) {
    if (!v.is_string()) return detail::type_error("a string", v);
    return std::string_view(v.get_ref<const std::string&>());
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return detail::type_error("a boolean", v);
    return v.get<bool>();
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static Result<T> read(const Json& v) {
    constexpr bool is_unsigned = std::is_unsigned_v<T>;
    const char* expected = is_unsigned ? "an unsigned integer" : "an integer";
    if (!v.is_number_integer()) return detail::type_error(expected, v);
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return make_error(fmt::format("invalid value: integer `{}`, expected {} of at most {}", u,
                                      expected, std::numeric_limits<T>::max()));
      return static_cast<T>(u);
    }
    int64_t s = v.get<int64_t>();
    if constexpr (is_unsigned) {
      if (s < 0)
        return make_error(fmt::format("invalid value: integer `{}`, expected {}", s, expected));
      if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return make_error(fmt::format("invalid value: integer `{}`, expected {} of at most {}", s,
                                      expected, std::numeric_limits<T>::max()));
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return make_error(fmt::format("invalid value: integer `{}`, expected {} in range", s, expected));
    }
    return static_cast<T>(s);
  }
};

template <>
struct Reader<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return detail::type_error("a number", v);
    return v.get<double>();
  }
};

template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return detail::type_error("a sequence", v);
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = read_value<T>(item);
      if (!r) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return detail::type_error("a map", v);
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = read_value<T>(it.value());
      if (!r) return std::move(r).error();
      out.emplace(it.key(), std::move(r).value());
    }
    return out;
  }
};

// A nested optional inside a record or list: null means none.
template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = read_value<T>(v);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }
};

// The arguments of one call.
class Args {
 public:
  Args(std::string_view command, const Json* object, bool raw_body)
      : m_command(command), m_args(object), m_raw(raw_body) {}

  // A required argument.
  template <class T>
  Result<T> req(std::string_view key) const {
    if (m_raw) return raw_error(key);
    const Json* v = find(key);
    if (!v) return make_error(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                          key, m_command, m_command, key));
    return convert<T>(key, *v);
  }

  // An optional argument: absent and null both give nullopt.
  template <class T>
  Result<std::optional<T>> opt(std::string_view key) const {
    if (m_raw) return raw_error(key);
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = convert<T>(key, *v);
    if (!r) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }

  std::string_view command() const { return m_command; }

 private:
  const Json* find(std::string_view key) const {
    if (!m_args || !m_args->is_object()) return nullptr;
    auto it = m_args->find(key);
    return it == m_args->end() ? nullptr : &*it;
  }
  Error raw_error(std::string_view key) const {
    return make_error(fmt::format("invalid args `{}` for command `{}`: expected JSON arguments, got a raw body",
                                  key, m_command));
  }
  template <class T>
  Result<T> convert(std::string_view key, const Json& v) const {
    auto r = read_value<T>(v);
    if (!r) return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, r.error().message));
    return r;
  }

  std::string_view m_command;
  const Json* m_args;
  bool m_raw;
};

}  // namespace mvx::json
