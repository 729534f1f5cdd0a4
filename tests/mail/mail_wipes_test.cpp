// The wipes of the cache and the once-per-session sweep of the data directory.
#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.h"
#include "mail/mail_db.h"
#include "mail/mail_rows.h"
#include "mail/mail_wipes.h"
#include "mail_test_support.h"
#include "support/temp_dir.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class MailWipesTest : public ::testing::Test {
 protected:
  void SetUp() override { cache.set_key(key_of(3)); }
  fs::path db(const std::string& who) const { return dir.path() / ("mail-cache-" + who + ".sqlite"); }
  fs::path att(const std::string& who) const { return dir.path() / ("mail-attach-" + who); }
  // Opens `who`'s database in the cache slot with one row.
  void open_with_row(const std::string& who) {
    auto access = DbAccess::take(test_ctx(), cache, Lane::Write);
    ASSERT_TRUE(access.ok());
    auto conn = access->ensure(test_ctx(), db(who));
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    exec_ok(**conn, "INSERT INTO messages (account_id, id) VALUES ('a', 'm')");
    touch(att(who) / "f-0.pdf");
  }
  bool slot_open() { return cache.is_open(); }

  testutil::TempDir dir;
  MailCache cache;
};

TEST_F(MailWipesTest, WipeCurrentWithNothingOpenOnlyMovesTheEpoch) {
  touch(db("u1"));
  cache.add_stuck("/x/stuck");
  cache.mark_removed("acc");
  const uint64_t before = cache.epoch();
  wipe_current(test_ctx(), cache);
  EXPECT_EQ(cache.epoch(), before + 1);
  EXPECT_TRUE(cache.stuck_snapshot().empty());
  EXPECT_FALSE(cache.is_removed("acc"));  // a new scope starts without the old removals
  EXPECT_TRUE(fs::exists(db("u1")));
  EXPECT_TRUE(cache.key_snapshot().has_value());  // the key survives
}

TEST_F(MailWipesTest, WipeCurrentClosesAndDeletesTheOpenDatabase) {
  open_with_row("u1");
  ASSERT_TRUE(slot_open());
  wipe_current(test_ctx(), cache);
  EXPECT_FALSE(slot_open());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db("u1").string() + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(att("u1")));
}

TEST_F(MailWipesTest, WipePathOfAnotherUserLeavesTheOpenOne) {
  open_with_row("u1");
  touch(db("u2"), "not even a database");
  touch(att("u2") / "x.bin");
  const uint64_t before = cache.epoch();
  testing::internal::CaptureStderr();
  wipe_path(test_ctx(), cache, db("u2"), att("u2"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // missing side files are no failure
  EXPECT_EQ(cache.epoch(), before + 1);
  EXPECT_TRUE(slot_open());
  EXPECT_FALSE(fs::exists(db("u2")));
  EXPECT_FALSE(fs::exists(att("u2")));
  EXPECT_TRUE(fs::exists(db("u1")));
  wipe_path(test_ctx(), cache, db("u1"), att("u1"));
  EXPECT_FALSE(slot_open());
  EXPECT_FALSE(fs::exists(db("u1")));
}

TEST_F(MailWipesTest, AWriteQueuedBeforeTheWipeFindsItsGenStale) {
  open_with_row("u1");
  const uint64_t gen = cache.epoch();
  // The write holds the lane while the wipe starts: the wipe moves the epoch at once and
  // waits; the write, checking after its work, sees the move.
  auto access = DbAccess::take(test_ctx(), cache, Lane::Write);
  ASSERT_TRUE(access.ok());
  std::thread wiper([&] { wipe_path(test_ctx(), cache, db("u1"), att("u1")); });
  while (cache.epoch() == gen) std::this_thread::yield();
  auto conn = access->ensure_current(test_ctx(), db("u1"), gen);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(*conn, nullptr) << "the write with the old gen goes ahead";
  access = make_error("released");  // drop both locks
  wiper.join();
  EXPECT_FALSE(fs::exists(db("u1")));
  // A write that carries the old gen and comes after the wipe writes nothing, and no file.
  auto late = upsert_list(test_ctx(), cache, db("u1"), "acc", gen, R"({"folder":"inbox","items":[{"id":"m1"}]})");
  ASSERT_TRUE(late.ok()) << late.error().message;
  EXPECT_FALSE(late->saved);
  EXPECT_EQ(late->reason, UpsertReason::Stale);
  EXPECT_FALSE(fs::exists(db("u1")));
}

TEST_F(MailWipesTest, PlainDatabaseIsDeletedWithoutTheKey) {
  {
    auto plain = db::Database::open(test_ctx(), db("u3"), {.key = std::nullopt});
    ASSERT_TRUE(plain.ok());
    exec_ok(*plain, "CREATE TABLE t(x)");
  }
  delete_and_scrub(test_ctx(), db("u3"), key_of(3));
  EXPECT_FALSE(fs::exists(db("u3")));
}

TEST_F(MailWipesTest, WipeUnopenedTakesEveryOtherCache) {
  open_with_row("u1");
  touch(db("u2"));
  touch(fs::path(db("u2").string() + "-wal"));
  touch(att("u2") / "x");
  touch(dir.path() / "secure-kv-u2.sqlite");
  touch(dir.path() / "panic.log");
  wipe_unopened(test_ctx(), cache, dir.path());
  EXPECT_TRUE(fs::exists(db("u1")));
  EXPECT_TRUE(fs::exists(att("u1")));
  EXPECT_FALSE(fs::exists(db("u2")));
  EXPECT_FALSE(fs::exists(db("u2").string() + "-wal"));
  EXPECT_FALSE(fs::exists(att("u2")));
  EXPECT_TRUE(fs::exists(dir.path() / "secure-kv-u2.sqlite"));
  EXPECT_TRUE(fs::exists(dir.path() / "panic.log"));
}

TEST(MailSessionSweep, RemovesOtherUsersAndTemporaryFilesOncePerSession) {
  testutil::TempDir dir;
  app::AppState state;
  const fs::path mine = dir.path() / "mail-cache-me.sqlite";
  const fs::path my_att = dir.path() / "mail-attach-me";
  touch(mine);
  touch(my_att / "keep-0.pdf");
  touch(my_att / "open-tmp" / "a.pdf");
  touch(my_att / "oversize" / "big.iso");
  touch(my_att / "dl-1.part");
  touch(my_att / "dl-x.bin");
  touch(dir.path() / "mail-cache-other.sqlite");
  touch(dir.path() / "mail-cache-other.sqlite-shm");
  touch(dir.path() / "mail-attach-other" / "x");
  mail_session_sweep_once(test_ctx(), state, dir.path(), mine, my_att);
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(my_att / "keep-0.pdf"));
  EXPECT_TRUE(fs::is_empty(my_att / "open-tmp"));
  EXPECT_TRUE(fs::is_empty(my_att / "oversize"));
  EXPECT_FALSE(fs::exists(my_att / "dl-1.part"));
  EXPECT_TRUE(fs::exists(my_att / "dl-x.bin"));
  EXPECT_FALSE(fs::exists(dir.path() / "mail-cache-other.sqlite"));
  EXPECT_FALSE(fs::exists(dir.path() / "mail-cache-other.sqlite-shm"));
  EXPECT_FALSE(fs::exists(dir.path() / "mail-attach-other"));
  // Once per signed-in period: the flag holds it back until a session step clears it.
  touch(dir.path() / "mail-attach-third" / "x");
  mail_session_sweep_once(test_ctx(), state, dir.path(), mine, my_att);
  EXPECT_TRUE(fs::exists(dir.path() / "mail-attach-third"));
  state.mail_session_swept.store(false);
  mail_session_sweep_once(test_ctx(), state, dir.path(), mine, my_att);
  EXPECT_FALSE(fs::exists(dir.path() / "mail-attach-third"));
}

}  // namespace
}  // namespace mvx::mail
