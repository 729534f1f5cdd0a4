/*
 * Holds the raw engine handle and turns the engine's callbacks and result codes into this layer's
 * contexts and errors. During a long statement the progress callback polls the installed context,
 * and during a lock wait the busy callback does so while it sleeps and retries. When either gives
 * up, the engine call fails and error() reports the context's own error if the context has ended.
 * The two query helpers are built on that and refuse a closed connection.
 */
#include "platform/db/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>

namespace mvx::db::detail {
namespace {

// Engine instructions between two looks at the context.
constexpr int kProgressInterval = 1000;

// A non-zero answer makes the running statement fail with SQLITE_INTERRUPT.
int on_progress(void* p) {
  const auto* c = static_cast<const Connection*>(p);
  return c->ctx && c->ctx->done() ? 1 : 0;
}

// Called by the engine while another connection holds a lock it needs. Returning non-zero
// retries; zero makes the statement fail with SQLITE_BUSY.
int on_busy(void* p, int count) {
  auto* c = static_cast<Connection*>(p);
  const auto now = Clock::now();
  // The engine counts from 0 for each new lock wait, so this restarts the clock.
  if (count == 0) c->busy_started = now;
  if (c->ctx && c->ctx->done()) return 0;
  const auto waited = now - c->busy_started;
  if (waited >= c->busy_timeout) return 0;
  // Short sleeps first (locks are usually released quickly), then up to 20 ms.
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20};
  const int step = kSteps[std::min<int>(count, std::size(kSteps) - 1)];
  // Never sleeps past the time-out: with 5000 ms allowed and 4995 ms waited, a 20 ms step is cut
  // to 5 ms.
  Clock::duration pause = std::min<Clock::duration>(Millis(step), c->busy_timeout - waited);
  if (c->ctx) {
    (void)c->ctx->sleep_for(pause);  // wakes early on cancel; the next call sees it
  } else {
    std::this_thread::sleep_for(pause);
  }
  return 1;
}

}  // namespace

void Connection::close() {
  if (db == nullptr) return;
  sqlite3_close_v2(db);
  // Statements share this object and test db, so clearing it makes their later calls fail cleanly;
  // it also makes a second close() do nothing.
  db = nullptr;
}

void Connection::install_handlers() {
  sqlite3_busy_handler(db, &on_busy, this);
  sqlite3_progress_handler(db, kProgressInterval, &on_progress, this);
}

Error closed_error() { return Error(ErrorKind::Db, "database is closed"); }

Error Connection::error(int rc) const {
  // The low byte is the primary code; extended codes add detail above it, as in 517 & 0xff = 5,
  // SQLITE_BUSY.
  const int primary = rc & 0xff;
  if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && ctx && ctx->done()) {
    return ctx->check().error();
  }
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error(ErrorKind::Busy, std::move(text));
  return Error(ErrorKind::Db, std::move(text));
}

Error Connection::error_str(int rc) const {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error(ErrorKind::Busy, sqlite3_errstr(rc));
  return Error(ErrorKind::Db, sqlite3_errstr(rc));
}

Status exec_batch(Connection& c, std::string_view sql) {
  if (c.db == nullptr) return closed_error();
  // sqlite3_exec wants a NUL-terminated text.
  const std::string text(sql);
  // Stops at the first failing statement; the ones before it keep their effect unless the batch
  // runs in a transaction.
  const int rc = sqlite3_exec(c.db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return c.error(rc);
  return ok_status();
}

Result<std::optional<std::string>> query_text(Connection& c, std::string_view sql) {
  if (c.db == nullptr) return closed_error();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(c.db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return c.error(rc);
  // Text with nothing but white space or comments prepares to no statement, which counts as no
  // row.
  if (st == nullptr) return std::optional<std::string>{};
  std::optional<std::string> out;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const auto* p = sqlite3_column_text(st, 0);
    // Copied here because the engine's pointer dies with the statement finalized below.
    if (p != nullptr) out.emplace(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, 0));
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  Error err;
  if (rc != SQLITE_OK) err = c.error(rc);
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return err;
  return out;
}

}  // namespace mvx::db::detail
