#include "platform/db/transaction.h"

#include <sqlite3.h>

#include "platform/db/connection.h"

namespace mvx::db {
namespace {

const char* begin_sql(TxMode mode) {
  switch (mode) {
    case TxMode::Deferred: return "BEGIN DEFERRED";
    case TxMode::Exclusive: return "BEGIN EXCLUSIVE";
    case TxMode::Immediate: break;
  }
  return "BEGIN IMMEDIATE";
}

}  // namespace

Result<Transaction> Transaction::begin(Database& db, TxMode mode) {
  MVX_TRY(db.exec(begin_sql(mode)));
  return Transaction(db);
}

Result<Transaction> Transaction::begin(const Context& ctx, Database& db, TxMode mode) {
  MVX_TRY(db.exec(ctx, begin_sql(mode)));
  return Transaction(db);
}

Status Transaction::commit() {
  if (m_db == nullptr) return Error(ErrorKind::Db, "no transaction is active");
  MVX_TRY(m_db->exec("COMMIT"));
  m_db = nullptr;
  return ok_status();
}

Status Transaction::commit(const Context& ctx) {
  if (m_db == nullptr) return Error(ErrorKind::Db, "no transaction is active");
  MVX_TRY(m_db->exec(ctx, "COMMIT"));
  m_db = nullptr;
  return ok_status();
}

void Transaction::rollback() {
  if (m_db == nullptr) return;
  Database* db = m_db;
  m_db = nullptr;
  if (!db->is_open()) return;
  detail::Connection& c = *db->m_conn;
  // The engine may already have rolled back on its own (after some errors).
  if (sqlite3_get_autocommit(c.db) != 0) return;
  // A rollback must not be interrupted by the context that ended the work.
  detail::ScopedContext no_ctx(c, std::nullopt);
  (void)detail::exec_batch(c, "ROLLBACK");
}

}  // namespace mvx::db
