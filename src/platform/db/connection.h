// Connection: the state shared by a Database and the statements prepared on it.
//
// Internal to the database layer (only its .cpp files include it). The engine's callbacks
// (busy handler, progress handler) receive a pointer to this object, so it lives on the heap
// and keeps its address while the Database that owns it is moved. Statements hold it too, so
// a statement that outlives its Database finds `db == nullptr` instead of a dangling pointer.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

struct sqlite3;

namespace mvx::db::detail {

struct Connection {
  sqlite3* db = nullptr;
  Millis busy_timeout{0};
  // The context that interrupts the engine's work; none outside a use_context() scope.
  std::optional<Context> ctx;
  // Start of the current wait for a lock (the busy handler's first call for it).
  Clock::time_point busy_started{};

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  void close();
  void install_handlers();

  // The error for a failed engine call with result code rc: the context's error when the
  // context ended the call (interrupt, or a lock wait given up), ErrorKind::Busy for
  // SQLITE_BUSY / SQLITE_LOCKED, ErrorKind::Db with the engine's text otherwise.
  Error error(int rc) const;
  // As error(), but with the text of rc itself (for calls that do not set the connection's
  // message, such as binds).
  Error error_str(int rc) const;
};

Error closed_error();

// Runs a batch of statements; rows are discarded.
Status exec_batch(Connection& c, std::string_view sql);

// Runs one statement and returns the first column of its first row as text (nullopt when it
// yields no row or a NULL).
Result<std::optional<std::string>> query_text(Connection& c, std::string_view sql);

// Installs a context on a connection for a scope and restores the previous one after.
class ScopedContext {
 public:
  ScopedContext(Connection& c, std::optional<Context> ctx) : m_c(&c), m_prev(std::move(c.ctx)) {
    c.ctx = std::move(ctx);
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { m_c->ctx = std::move(m_prev); }

 private:
  Connection* m_c;
  std::optional<Context> m_prev;
};

}  // namespace mvx::db::detail
