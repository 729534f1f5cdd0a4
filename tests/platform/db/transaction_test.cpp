// Transactions, lock contention and interruption by a context.
#include "platform/db/transaction.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/db/db_test_util.h"
#include "support/temp_dir.h"

namespace mvx::db {
namespace {

using namespace std::chrono_literals;

// Runs for minutes unless interrupted.
constexpr std::string_view kLongQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
    "SELECT count(*) FROM c";

// Runs transactions on one or two connections to the same encrypted file and checks who holds the
// lock, who waits, and what remains after a failure. open() gives each caller its own connection
// with its own busy time-out, so two of them compete as separate processes would. put() and get()
// write and read through whatever transaction is open on their connection, and Transaction rolls
// back at scope exit unless commit() succeeded. Waits and long queries are ended by a context,
// either by its time limit or by cancel() from a second thread.
class TransactionTest : public ::testing::Test {
 protected:
  Database open(Millis busy = Millis(5000), bool wal = true) {
    OpenOptions o = testing::keyed(testing::make_key(3));
    o.busy_timeout = busy;
    auto db = Database::open(ctx, path, o);
    EXPECT_TRUE(db.ok()) << db.error().message;
    // gtest's ASSERT macros can only be used in functions returning void, so failure is recorded
    // with EXPECT and a closed Database is returned.
    if (!db.ok()) return Database();
    if (wal) {
      EXPECT_TRUE(db->journal_mode_wal().ok());
    }
    EXPECT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT NOT NULL)").ok());
    return std::move(db).value();
  }

  static Status put(Database& db, std::string_view k, std::string_view v) {
    // Upsert without ON CONFLICT: insert when missing, then update.
    auto ins = MVX_TRY(db.prepare("INSERT OR IGNORE INTO kv (k, v) VALUES (?1, ?2)"));
    MVX_TRY(ins.bind(1, k));
    MVX_TRY(ins.bind(2, v));
    MVX_TRY(ins.execute());
    auto upd = MVX_TRY(db.prepare("UPDATE kv SET v = ?2 WHERE k = ?1"));
    MVX_TRY(upd.bind(1, k));
    MVX_TRY(upd.bind(2, v));
    return upd.execute();
  }

  // An error and a missing row both give nullopt.
  static std::optional<std::string> get(Database& db, std::string_view k) {
    auto st = db.prepare("SELECT v FROM kv WHERE k = ?1");
    if (!st.ok() || !st->bind(1, k).ok()) return std::nullopt;
    auto s = st->step();
    if (!s.ok() || *s != Step::Row) return std::nullopt;
    return st->column_text(0);
  }

  Context ctx = Context::background();
  mvx::testutil::TempDir dir;
  std::filesystem::path path = dir.path() / "tx.sqlite";
};

TEST_F(TransactionTest, CommitKeepsAndScopeExitRollsBack) {
  Database db = open();
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok()) << tx.error().message;
    ASSERT_TRUE(put(db, "a", "1").ok());
    ASSERT_TRUE(put(db, "a", "2").ok());  // second put updates in place
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(get(db, "a"), "2");

  // A function that fails half-way through leaves nothing behind.
  auto failing = [&]() -> Status {
    auto tx = MVX_TRY(Transaction::begin(db));
    MVX_TRY(put(db, "b", "1"));
    // A constraint failure undoes only its own statement and leaves the transaction open. Row "b"
    // disappears because MVX_TRY returns early and tx is destroyed.
    MVX_TRY(db.exec("INSERT INTO kv (k, v) VALUES ('c', NULL)"));  // NOT NULL violated
    return tx.commit();
  };
  ASSERT_FALSE(failing().ok());
  EXPECT_EQ(get(db, "b"), std::nullopt);
  // Autocommit is on only when no transaction is open, so this shows that the rollback really
  // ended it.
  EXPECT_TRUE(db.autocommit());

  auto tx = Transaction::begin(db, TxMode::Deferred);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(put(db, "d", "1").ok());
  tx->rollback();
  EXPECT_FALSE(tx->active());
  // After a rollback there is nothing to commit, and this must be an error so that lost writes
  // don't look stored.
  EXPECT_FALSE(tx->commit().ok());
  EXPECT_EQ(get(db, "d"), std::nullopt);

  // Nested BEGIN is refused by the engine.
  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer.ok());
  EXPECT_FALSE(Transaction::begin(db).ok());
}

TEST_F(TransactionTest, SecondWriterGetsBusyAfterItsTimeout) {
  Database a = open();
  Database b = open(Millis(50));
  auto held = Transaction::begin(a);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(put(a, "k", "from a").ok());

  // begin() itself fails, so the default mode takes the write lock at once and not at the first
  // write.
  auto tx = Transaction::begin(b);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().kind, ErrorKind::Busy);
  EXPECT_EQ(tx.error().message, "database is locked");
  // A single write outside a transaction needs the same lock. OR IGNORE covers constraint
  // conflicts, not a locked database.
  auto direct = put(b, "k", "from b");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().kind, ErrorKind::Busy);
  // The row written by a is not committed yet, so b still sees the state before it.
  EXPECT_EQ(get(b, "k"), std::nullopt);  // WAL: the reader is not blocked

  ASSERT_TRUE(held->commit().ok());
  auto later = Transaction::begin(b);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(get(b, "k"), "from a");
}

TEST_F(TransactionTest, WaiterGetsTheLockWhenReleasedWithinTimeout) {
  Database a = open();
  Database b = open(Millis(10000));
  auto held = Transaction::begin(a);
  ASSERT_TRUE(held.ok());
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(held->commit().ok());
  });
  auto tx = Transaction::begin(b);
  // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  releaser.join();
  ASSERT_TRUE(tx.ok()) << tx.error().message;
}

TEST_F(TransactionTest, ContextEndsALockWait) {
  Database a = open();
  Database b = open(Millis(60000));
  auto held = Transaction::begin(a);
  ASSERT_TRUE(held.ok());

  const auto t0 = Clock::now();
  // The context's 40 ms run out long before b's busy time-out of 60 s, and the error kind must be
  // Timeout and not Busy.
  auto timed = Transaction::begin(ctx.with_timeout(Millis(40)), b);
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().kind, ErrorKind::Timeout);

  Context cancellable = ctx.with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancellable.cancel();
  });
  auto cancelled = Transaction::begin(cancellable, b);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  // Far below the 60 s busy time-out: the context, not the time-out, ended both waits.
  EXPECT_LT(Clock::now() - t0, 30s);
}

TEST_F(TransactionTest, FailedCommitStaysOpenAndCanBeRetried) {
  // Without WAL a reader's shared lock blocks a commit.
  Database writer = open(Millis(20), false);
  Database reader = open(Millis(20), false);
  ASSERT_TRUE(put(writer, "r1", "x").ok());
  // Two rows, so that the reader's SELECT still has one to deliver after its first step and stays
  // unfinished.
  ASSERT_TRUE(put(writer, "r2", "y").ok());

  auto tx = Transaction::begin(writer);
  ASSERT_TRUE(tx.ok());
  // In rollback-journal mode a writer can prepare its changes while others read; only the commit
  // needs the file to itself.
  ASSERT_TRUE(put(writer, "w", "1").ok());

  auto rd = reader.prepare("SELECT k FROM kv");
  ASSERT_TRUE(rd.ok());
  ASSERT_EQ(rd->step().value(), Step::Row);  // holds a shared lock while unfinished

  auto first = tx->commit();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, ErrorKind::Busy);
  // A busy commit loses nothing: the transaction and its pending write stay, and the caller may
  // try again or roll back.
  EXPECT_TRUE(tx->active());

  rd->reset();  // releases the shared lock
  // Nothing is written again before this second try, so the "w" that the reader finds comes from
  // the original put().
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(get(reader, "w"), "1");
}

TEST_F(TransactionTest, ContextInterruptsALongQuery) {
  Database db = open();
  {
    auto r = db.exec(ctx.with_timeout(Millis(30)), kLongQuery);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  }
  {
    // A step loop under use_context(), cancelled from another thread.
    Context c = ctx.with_cancel();
    auto st = db.prepare(kLongQuery);
    ASSERT_TRUE(st.ok());
    std::thread canceller([&] {
      std::this_thread::sleep_for(30ms);
      c.cancel();
    });
    // Declared outside the inner block so that the result can be checked after the scope has ended
    // and the thread has been joined. Step::Done is only a starting value.
    Result<Step> r = Step::Done;
    {
      // The context applies to statements on this connection while scope lives, which is how
      // step(), having no context parameter, can be interrupted.
      auto scope = db.use_context(c);
      r = st->step();
    }
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  }
  // Outside the scope the old context is gone and the connection works as before.
  EXPECT_TRUE(db.exec("SELECT count(*) FROM kv").ok());
  // A write and a read after two interruptions show that neither left a lock or an open
  // transaction behind.
  EXPECT_TRUE(put(db, "after", "ok").ok());
  EXPECT_EQ(get(db, "after"), "ok");
}

TEST_F(TransactionTest, InterruptedWorkInsideATransactionRollsBack) {
  Database db = open();
  Context c = ctx.with_cancel();
  {
    // scope is declared before tx and so destroyed after it: the rollback runs while the cancelled
    // context is still in force, and has to work all the same.
    auto scope = db.use_context(c);
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(put(db, "half", "done").ok());
    // Cancelling c after use_context() still reaches the connection, so the query below is stopped
    // although it is given no context itself.
    c.cancel();
    auto r = db.exec(kLongQuery);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  }
  // Interrupting a SELECT doesn't end the transaction around it, so it is the destruction of tx
  // that restores autocommit and removes "half".
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(get(db, "half"), std::nullopt);
}

}  // namespace
}  // namespace mvx::db
