// Result<T>: the value-or-error type used for every failure that can happen in normal
// operation. Nothing throws across the command dispatcher; errors carry the text that the
// user or the UI sees, plus what callers classify on (HTTP status, Matrix errcode).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mvx {

enum class ErrorKind {
  Generic,    // a plain failure text
  Cancelled,  // the context was cancelled ("cancelled: ...")
  Timeout,    // the context's deadline passed ("timeout: ...")
  Transport,  // connection, TLS, name resolution: nothing was answered
  Http,       // the server answered with a status outside 2xx
  Parse,      // a body or value could not be parsed
  Io,         // file-system failure
  Db,         // database engine failure
  Keychain,   // keychain failure
  Busy,       // a resource is held by someone else (store lock, database)
};

struct Error {
  ErrorKind kind = ErrorKind::Generic;
  std::string message;             // display text, shown or passed on as it is
  int http_status = 0;             // Http: the answer's status
  std::string errcode;             // Http: the Matrix "errcode" when the body was a standard error
  std::string body;                // Http: the answer's body (never logged)
  std::shared_ptr<const Error> cause;  // underlying cause, rendered by req_err

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  explicit Error(std::string msg) : message(std::move(msg)) {}

  Error& caused_by(Error inner) & {
    cause = std::make_shared<const Error>(std::move(inner));
    return *this;
  }
  Error&& caused_by(Error inner) && {
    cause = std::make_shared<const Error>(std::move(inner));
    return std::move(*this);
  }
  bool is(ErrorKind k) const { return kind == k; }
};

inline Error make_error(std::string msg) { return Error(ErrorKind::Generic, std::move(msg)); }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T v) : m_v(std::in_place_index<0>, std::move(v)) {}  // NOLINT(implicit)
  Result(Error e) : m_v(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : m_v(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT(implicit)

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(m_v); }
  const T& value() const& { return std::get<0>(m_v); }
  T&& value() && { return std::get<0>(std::move(m_v)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(m_v); }
  Error&& error() && { return std::get<1>(std::move(m_v)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : m_err(std::move(e)) {}  // NOLINT(implicit)
  bool ok() const { return !m_err.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *m_err; }
  Error&& error() && { return std::move(*m_err); }

 private:
  std::optional<Error> m_err;
};

using Status = Result<void>;
inline Status ok_status() { return {}; }

}  // namespace mvx

// MVX_TRY(expr): evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value (for Result<void>, nothing). Use it in a statement or to
// initialise a local, never inside a braced initialiser of several members: on the early
// return g++ does not destroy the members already built there.
#define MVX_TRY(expr)                                         \
  ({                                                          \
    auto&& mvx_try_r_ = (expr);                               \
    if (!mvx_try_r_.ok()) return std::move(mvx_try_r_).error(); \
    std::move(mvx_try_r_).value();                            \
  })
