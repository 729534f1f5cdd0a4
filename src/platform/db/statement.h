// Statement: one prepared SQL statement with typed parameter binding and column access.
//
// Values reach the engine only through bound parameters; SQL text is never assembled from
// values. Parameters are numbered from 1 (as in "?1" or the position of "?"), and named
// parameters are looked up by their full name including the prefix (":name", "@name",
// "$name"). Columns are numbered from 0.
//
// A statement belongs to the Database that prepared it and is used on the same thread. It may
// outlive the Database: its calls then fail with "database is closed".
//
//   MVX_TRY(st.bind(":k", key));
//   MVX_TRY(st.bind(":v", std::optional<std::string>{}));   // NULL
//   while (MVX_TRY(st.step()) == db::Step::Row) use(st.column_text(0));
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/result.h"

struct sqlite3_stmt;

namespace mvx::db {

namespace detail {
struct Connection;
}

enum class Step { Row, Done };

// The storage class of a column value in the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

using Blob = std::vector<std::uint8_t>;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return m_stmt != nullptr; }

  // --- binding (by 1-based index) ---
  template <std::integral T>
  Status bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) return range_error();
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
  Status bind(int index, T value) {
    return bind_double(index, static_cast<double>(value));
  }
  Status bind(int index, std::string_view text) { return bind_text(index, text); }
  Status bind(int index, const char* text) { return bind_text(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind_text(index, text); }
  Status bind(int index, std::span<const std::uint8_t> bytes) { return bind_blob(index, bytes); }
  Status bind(int index, const Blob& bytes) { return bind_blob(index, bytes); }
  Status bind(int index, std::nullptr_t) { return bind_null(index); }
  Status bind(int index, std::nullopt_t) { return bind_null(index); }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  // Text is copied; it may contain NUL bytes. An empty text binds '' (not NULL).
  Status bind_text(int index, std::string_view text);
  // As bind_text, without the copy: the engine reads the caller's bytes, which must stay as
  // they are until the parameter is bound again, the bindings are cleared or the statement is
  // finalized (for a row written from records that outlive the step).
  Status bind_text_unowned(int index, std::string_view text);
  // Bytes are copied; an empty span binds a zero-length blob (not NULL).
  Status bind_blob(int index, std::span<const std::uint8_t> bytes);
  Status bind_null(int index);

  // --- binding by name (":name", "@name", "$name") ---
  template <class T>
  Status bind(std::string_view name, T&& value) {
    auto index = parameter_index(name);
    if (!index.ok()) return std::move(index).error();
    return bind(*index, std::forward<T>(value));
  }

  // The 1-based index of a named parameter, or an error when the statement has none by that name.
  Result<int> parameter_index(std::string_view name) const;
  int parameter_count() const;
  // Sets every parameter back to NULL.
  void clear_bindings();

  // --- execution ---
  // Runs the statement up to its next row (Step::Row) or to its end (Step::Done). After Done
  // or an error, reset() before running it again.
  Result<Step> step();
  // Runs the statement to its end, discarding rows (for INSERT, UPDATE, DELETE, DDL).
  Status execute();
  // Rewinds the statement so it can run again; bindings are kept.
  void reset();

  // --- columns of the current row (0-based) ---
  int column_count() const;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // The value as text (a NULL gives ""); may contain NUL bytes.
  std::string column_text(int index) const;
  // The value's bytes (a NULL gives an empty blob).
  Blob column_blob(int index) const;

  // The SQL text the statement was prepared from.
  std::string sql() const;

 private:
  friend class Database;
  Statement(std::shared_ptr<detail::Connection> conn, sqlite3_stmt* stmt)
      : m_conn(std::move(conn)), m_stmt(stmt) {}

  Status check_open() const;
  Status bind_result(int rc) const;
  static Error range_error();

  std::shared_ptr<detail::Connection> m_conn;
  sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace mvx::db
