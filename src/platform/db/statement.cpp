/*
 * Wraps one prepared statement: bind values, step through rows, read columns, then reset to run it
 * again. Each Statement shares the Connection with its Database, and check_open() lets calls fail
 * or return empty values once that connection is closed. Binds and steps report errors, while the
 * column readers fall back to zero, empty or Null. Parameter indexes start at 1 and column indexes
 * at 0, as in the engine.
 */
#include "platform/db/statement.h"

#include <sqlite3.h>

#include <string>

#include "platform/db/connection.h"

namespace mvx::db {

Statement::Statement(Statement&& o) noexcept : m_conn(std::move(o.m_conn)), m_stmt(o.m_stmt) {
  // Leaves one owner of the handle, so it is finalized once.
  o.m_stmt = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The old statement goes first, while its own connection is still held; the next line may drop
    // the last reference to it.
    if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
    m_conn = std::move(o.m_conn);
    m_stmt = o.m_stmt;
    o.m_stmt = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  // Finalizing is allowed after the connection was closed: the engine keeps a closed
  // connection with live statements until the last one is finalized.
  if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
}

Status Statement::check_open() const {
  // Also the answer for a moved-from statement, whose handle is null.
  if (m_stmt == nullptr) return Error(ErrorKind::Db, "statement is not prepared");
  if (!m_conn || m_conn->db == nullptr) return detail::closed_error();
  return ok_status();
}

Error Statement::range_error() { return Error(ErrorKind::Db, "integer out of range for the database"); }

Status Statement::bind_result(int rc) const {
  // Uses m_conn unchecked, so callers run check_open() first.
  if (rc != SQLITE_OK) return m_conn->error_str(rc);
  return ok_status();
}

Status Statement::bind_int64(int index, std::int64_t value) {
  MVX_TRY(check_open());
  return bind_result(sqlite3_bind_int64(m_stmt, index, value));
}

Status Statement::bind_double(int index, double value) {
  MVX_TRY(check_open());
  return bind_result(sqlite3_bind_double(m_stmt, index, value));
}

Status Statement::bind_text(int index, std::string_view text) {
  MVX_TRY(check_open());
  // Checked before the cast to int: a larger size could turn negative, which the engine takes as
  // "read up to the first NUL".
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return bind_result(SQLITE_TOOBIG);
  // A null pointer would bind NULL; an empty view may carry one.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes the engine copy the text during the call, so the caller's buffer may go
  // away at once.
  return bind_result(
      sqlite3_bind_text(m_stmt, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

// No copy is made: the text must stay alive and unchanged until the parameter is bound again, the
// bindings are cleared or the statement is finalized. reset() does not end that duty, since
// bindings survive it.
Status Statement::bind_text_unowned(int index, std::string_view text) {
  MVX_TRY(check_open());
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return bind_result(SQLITE_TOOBIG);
  const char* data = text.data() != nullptr ? text.data() : "";
  return bind_result(sqlite3_bind_text(m_stmt, index, data, static_cast<int>(text.size()), SQLITE_STATIC));
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  MVX_TRY(check_open());
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return bind_result(SQLITE_TOOBIG);
  // sqlite3_bind_blob with a null pointer binds NULL, so an empty blob is bound explicitly.
  if (bytes.empty()) return bind_result(sqlite3_bind_zeroblob(m_stmt, index, 0));
  return bind_result(
      sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) {
  MVX_TRY(check_open());
  return bind_result(sqlite3_bind_null(m_stmt, index));
}

// The name includes its prefix character, as in ":id". The engine numbers parameters from 1, which
// leaves 0 to mean not found.
Result<int> Statement::parameter_index(std::string_view name) const {
  MVX_TRY(check_open());
  const std::string n(name);
  const int index = sqlite3_bind_parameter_index(m_stmt, n.c_str());
  if (index == 0) return Error(ErrorKind::Db, "no such parameter: " + n);
  return index;
}

int Statement::parameter_count() const {
  // Needs just the handle, so it still answers after the connection was closed.
  return m_stmt != nullptr ? sqlite3_bind_parameter_count(m_stmt) : 0;
}

// Sets the parameters back to NULL, which reset() does not do.
void Statement::clear_bindings() {
  if (check_open().ok()) sqlite3_clear_bindings(m_stmt);
}

Result<Step> Statement::step() {
  MVX_TRY(check_open());
  // The progress callback fires after a number of engine instructions, which a cheap row may not
  // reach; this check lets a loop over many such rows end too.
  if (m_conn->ctx) MVX_TRY(m_conn->ctx->check());
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return m_conn->error(rc);
}

// Steps to the end and drops the rows. It does not reset, so call reset() before binding new
// values.
Status Statement::execute() {
  while (true) {
    const Step s = MVX_TRY(step());
    if (s == Step::Done) return ok_status();
  }
}

// Needed between a step and new binds: the engine refuses to bind on a statement that was stepped
// and not reset. Bound values are kept.
void Statement::reset() {
  // The result repeats the last step's error, which step() has already reported.
  if (check_open().ok()) sqlite3_reset(m_stmt);
}

int Statement::column_count() const { return check_open().ok() ? sqlite3_column_count(m_stmt) : 0; }

std::string Statement::column_name(int index) const {
  if (!check_open().ok()) return {};
  const char* n = sqlite3_column_name(m_stmt, index);
  return n != nullptr ? std::string(n) : std::string();
}

// Ask for the type before reading the value: column_text() or column_blob() may convert it, and
// the engine leaves the type undefined after a conversion.
ColumnType Statement::column_type(int index) const {
  if (!check_open().ok()) return ColumnType::Null;
  switch (sqlite3_column_type(m_stmt, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// A NULL column reads as 0 as well; column_type() tells the two apart.
std::int64_t Statement::column_int64(int index) const {
  return check_open().ok() ? sqlite3_column_int64(m_stmt, index) : 0;
}

double Statement::column_double(int index) const {
  return check_open().ok() ? sqlite3_column_double(m_stmt, index) : 0.0;
}

std::string Statement::column_text(int index) const {
  if (!check_open().ok()) return {};
  // The pointer first, then the size (the engine's documented order).
  const auto* p = sqlite3_column_text(m_stmt, index);
  const int n = sqlite3_column_bytes(m_stmt, index);
  if (p == nullptr || n <= 0) return {};
  // Built from the byte count, so text with a NUL inside is returned whole. NULL and empty text
  // both give an empty string.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Blob Statement::column_blob(int index) const {
  if (!check_open().ok()) return {};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, index));
  const int n = sqlite3_column_bytes(m_stmt, index);
  if (p == nullptr || n <= 0) return {};
  // Copied because the engine's pointer is good only until the next step, reset or finalize, or a
  // conversion of the column.
  return Blob(p, p + n);
}

// The text as it was prepared, with parameter placeholders instead of the bound values.
std::string Statement::sql() const {
  if (m_stmt == nullptr) return {};
  const char* s = sqlite3_sql(m_stmt);
  return s != nullptr ? std::string(s) : std::string();
}

}  // namespace mvx::db
