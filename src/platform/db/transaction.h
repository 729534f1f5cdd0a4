// Transaction: an explicit transaction that rolls back unless committed.
//
//   auto tx = MVX_TRY(db::Transaction::begin(ctx, conn));
//   MVX_TRY(insert.execute());     // INSERT OR IGNORE ...
//   MVX_TRY(update.execute());     // UPDATE ...
//   MVX_TRY(tx.commit());
//
// IMMEDIATE (the default) takes the write lock at BEGIN, so a busy database is reported there
// rather than at the first write of a transaction that has already read. A commit that fails
// (for example with ErrorKind::Busy) leaves the transaction open: commit() may be retried, and
// the destructor rolls it back. The Database must outlive the Transaction.
#pragma once

#include "platform/db/database.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::db {

class [[nodiscard]] Transaction {
 public:
  static Result<Transaction> begin(Database& db, TxMode mode = TxMode::Immediate);
  // The context bounds the wait for the lock taken by BEGIN.
  static Result<Transaction> begin(const Context& ctx, Database& db,
                                   TxMode mode = TxMode::Immediate);

  Transaction(Transaction&& o) noexcept : m_db(o.m_db) { o.m_db = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  bool active() const { return m_db != nullptr; }
  Status commit();
  Status commit(const Context& ctx);
  // Rolls back now (nothing when already committed or rolled back).
  void rollback();

 private:
  explicit Transaction(Database& db) : m_db(&db) {}
  Database* m_db = nullptr;
};

}  // namespace mvx::db
