// Opening, keying, recreating and migrating the cache database, and the file removals.
#include <gtest/gtest.h>

#include <thread>

#include "mail/mail_db.h"
#include "mail_test_support.h"
#include "support/temp_dir.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Drives the opening of the cache database against real files in a temporary directory that each
// test gets fresh. A test writes a file through one connection, lets it close, opens the path
// again and reads what the opening kept, rebuilt or repaired. open() takes the usual path through
// open_and_migrate; where a test needs a plain, wide-paged, locked or old file, it makes one with
// db::Database::open directly. The later tests cover the slot that ensure keeps, the attachment
// directory derived from the database name, and the removal routines. Rows left over are the
// evidence throughout: a recreated file counts 0.
class MailDbTest : public ::testing::Test {
 protected:
  // The part after "mail-cache-" has to match the part after "mail-attach-" in attach(), since the
  // code under test derives the directory from this name.
  fs::path db_path() const { return dir.path() / "mail-cache-abc-e71fa2190541574b.sqlite"; }
  fs::path attach() const { return dir.path() / "mail-attach-abc-e71fa2190541574b"; }
  // The seed selects the key, so two seeds stand for two keys. A failed open records a failure
  // without ending the test and gives back a default Database, which is why several tests assert
  // is_open() before they query.
  db::Database open(uint8_t seed = 1) {
    auto c = open_and_migrate(test_ctx(), db_path(), key_of(seed));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    return c.ok() ? std::move(c).value() : db::Database();
  }
  testutil::TempDir dir;
};

TEST_F(MailDbTest, NewFileHasTheWholeSchema) {
  auto conn = open();
  ASSERT_TRUE(conn.is_open());
  EXPECT_EQ(*conn.user_version(), 1);
  // Tables, indexes and triggers all have their row in sqlite_master, so one lookup by name serves
  // the three kinds.
  for (const char* name : {"messages", "attachments", "folder_coverage", "calendar_events", "folder_sync",
                           "idx_messages_folder", "idx_messages_conv", "idx_calendar_start", "idx_messages_feed",
                           "idx_messages_hidden", "idx_messages_body_bytes", "idx_messages_body_pending",
                           "idx_messages_keep", "idx_messages_evicted", "idx_attachments_noord", "idx_attachments_keep",
                           "idx_attachments_path", "trg_messages_body_bytes_ins", "trg_messages_body_bytes_upd",
                           "trg_messages_evicted_clear"}) {
    EXPECT_EQ(query_int(conn, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + name + "'"), 1) << name;
  }
  // table_info gives one row per column in table order, with the name in column 1. The loop
  // therefore ends holding the last column's name, and a column added behind hidden_at fails the
  // test.
  auto cols = conn.prepare("PRAGMA table_info(messages)");
  ASSERT_TRUE(cols.ok());
  std::string last;
  while (*cols->step() == db::Step::Row) last = cols->column_text(1);
  EXPECT_EQ(last, "hidden_at");
  // The file is encrypted: no plain header.
  conn.close();
  EXPECT_FALSE(file_has_plaintext_sqlite_magic(db_path()));
}

// query_int reports an SQL NULL as -999, which is how the NULL results below are told from a
// stored 0.
TEST_F(MailDbTest, TriggersKeepBodyBytesAndClearEvictedBytes) {
  auto conn = open();
  exec_ok(conn, "INSERT INTO messages (account_id, id, full_json) VALUES ('a', 'm1', '0123456789')");
  EXPECT_EQ(query_int(conn, "SELECT body_bytes FROM messages WHERE id = 'm1'"), 10);
  // evicted_bytes gets a value here so that the NULL read further down can only come from the
  // trigger that clears it once a body is stored again.
  exec_ok(conn, "UPDATE messages SET evicted_bytes = 99, full_json = NULL WHERE id = 'm1'");
  EXPECT_EQ(query_int(conn, "SELECT body_bytes FROM messages WHERE id = 'm1'"), -999);  // NULL body, NULL length
  exec_ok(conn, "UPDATE messages SET full_json = '012345678901' WHERE id = 'm1'");
  EXPECT_EQ(query_int(conn, "SELECT body_bytes FROM messages WHERE id = 'm1'"), 12);
  EXPECT_EQ(query_int(conn, "SELECT evicted_bytes FROM messages WHERE id = 'm1'"), -999);
  // Six Cyrillic letters of two UTF-8 bytes each make 12; a count of characters would give 6.
  exec_ok(conn, "INSERT INTO messages (account_id, id, full_json) VALUES ('a', 'm2', 'привет')");
  EXPECT_EQ(query_int(conn, "SELECT body_bytes FROM messages WHERE id = 'm2'"), 12);  // bytes, not letters
}

// A file that the given key cannot read is replaced by an empty one under that key, while the
// attachment directory stays. Compare the plain file below, which takes its attachments with it.
TEST_F(MailDbTest, WrongKeyRecreatesEmptyAndKeepsAttachments) {
  {
    auto conn = open(1);
    exec_ok(conn, "INSERT INTO messages (account_id, id) VALUES ('a', 'm1')");
  }
  touch(attach() / "file-0.pdf");
  auto conn = open(2);
  ASSERT_TRUE(conn.is_open());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages"), 0);
  conn.close();
  EXPECT_TRUE(fs::exists(attach() / "file-0.pdf"));
  // Now keyed with the second key: it opens again with it and keeps what it holds.
  auto again = open(2);
  exec_ok(again, "INSERT INTO messages (account_id, id) VALUES ('a', 'm2')");
  again.close();
  auto third = open(2);
  // One row shows that the reopening with the second key found the file readable; another
  // recreation would have left 0.
  EXPECT_EQ(query_int(third, "SELECT count(*) FROM messages"), 1);
}

TEST_F(MailDbTest, PlainFileIsReplacedWithItsSideFilesAndAttachments) {
  {
    // Without a key the engine writes an ordinary SQLite file, whose readable header is what the
    // magic check looks for.
    auto plain = db::Database::open(test_ctx(), db_path(), {.key = std::nullopt});
    ASSERT_TRUE(plain.ok());
    exec_ok(*plain, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  }
  ASSERT_TRUE(file_has_plaintext_sqlite_magic(db_path()));
  // Written after the plain connection has closed, so this log belongs to nobody; the new database
  // must open with it lying there.
  touch(fs::path(db_path().string() + "-wal"), "junk");
  touch(attach() / "stale.bin");
  auto conn = open();
  ASSERT_TRUE(conn.is_open());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 0);
  EXPECT_FALSE(fs::exists(attach()));
  conn.close();
  EXPECT_FALSE(file_has_plaintext_sqlite_magic(db_path()));
}

// New files have the engine's default pages, so a reader that keys the file and sets nothing
// else (the cache's open sequence) reads them; a file an earlier build made with 4 KiB pages
// is opened with them and keeps its rows, those still in its log included, and its pages.
TEST_F(MailDbTest, NewFilesHaveTheDefaultPagesFilesWithWidePagesKeepTheirs) {
  {
    auto conn = open();
    EXPECT_EQ(*conn.page_size(), kCachePageSize);
    EXPECT_EQ(query_int(conn, "PRAGMA wal_autocheckpoint"), kWalCheckpointBytes / kCachePageSize);
    exec_ok(conn, "INSERT INTO messages (account_id, id) VALUES ('a', 'new')");
  }
  {
    // With create off, a missing file would be an error and not a new empty database, so the row
    // counted below comes from the file written above.
    auto plain_sequence = db::Database::open(test_ctx(), db_path(), {.create = false, .key = key_of(1)});
    ASSERT_TRUE(plain_sequence.ok()) << plain_sequence.error().message;
    EXPECT_EQ(query_int(*plain_sequence, "SELECT count(*) FROM messages"), 1);
  }
  fs::remove(db_path());
  // Builds the earlier kind of file by hand: wide pages, the schema brought up from version 0,
  // then WAL mode.
  auto wide = db::Database::open(test_ctx(), db_path(), {.key = key_of(1), .cipher_page_size = kWidePageSize});
  ASSERT_TRUE(wide.ok());
  ASSERT_TRUE(finish_schema(*wide, 0).ok());
  ASSERT_TRUE(wide->journal_mode_wal().ok());
  // Automatic checkpoints are off and this connection stays open, so the two rows remain in the
  // log when the first round reads them.
  exec_ok(*wide, "PRAGMA wal_autocheckpoint = 0; INSERT INTO messages (account_id, id) VALUES ('a', 'm1'), ('a', 'm2')");
  for (int round = 0; round < 2; ++round) {
    auto conn = open();
    ASSERT_TRUE(conn.is_open());
    EXPECT_EQ(*conn.page_size(), kWidePageSize);
    EXPECT_EQ(query_int(conn, "PRAGMA wal_autocheckpoint"), kWalCheckpointBytes / kWidePageSize);
    // Round 0 sees m1 and m2, which is 2; round 1 also sees n0 from the round before, which is 3.
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages"), 2 + round);
    exec_ok(conn, "INSERT INTO messages (account_id, id) VALUES ('a', 'n" + std::to_string(round) + "')");
    // Closed while conn is still open, so round 0 reads beside the writer and round 1 reads after
    // it has gone. In round 1 the handle is already closed.
    wide->close();
  }
}

TEST_F(MailDbTest, BusyFileIsKeptNotRecreated) {
  {
    auto conn = open();
    exec_ok(conn, "INSERT INTO messages (account_id, id) VALUES ('a', 'kept')");
  }
  // Another connection holds the file's write lock in rollback mode, so nobody can read it.
  auto holder = db::Database::open(test_ctx(), db_path(), {.key = key_of(1)});
  ASSERT_TRUE(holder.ok());
  // Under WAL, readers would get past a writer's lock. Leaving WAL needs the file to have no other
  // connection, hence the scope that closed the first one.
  exec_ok(*holder, "PRAGMA journal_mode=DELETE");
  exec_ok(*holder, "BEGIN EXCLUSIVE; INSERT INTO messages (account_id, id) VALUES ('a', 'second')");
  // A short deadline of its own, because the lock is held until after this call and waiting longer
  // could not help.
  auto busy = open_and_migrate(Context::background().with_timeout(std::chrono::milliseconds(300)), db_path(), key_of(1));
  ASSERT_FALSE(busy.ok());
  // A locked file must not pass for an unreadable one, since that would justify replacing it. The
  // count of 2 at the end, 'kept' and 'second', shows the file survived.
  EXPECT_FALSE(db::is_not_a_database(busy.error())) << busy.error().message;
  exec_ok(*holder, "COMMIT");
  holder->close();
  auto conn = open();
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages"), 2);
}

TEST_F(MailDbTest, OtherVersionIsRebuiltVersionOneIsMigratedInPlace) {
  {
    auto conn = open();
    // The layout is the current one and just the version number differs, so the number alone must
    // cause the rebuild.
    exec_ok(conn, "INSERT INTO messages (account_id, id) VALUES ('a', 'm1'); PRAGMA user_version = 2");
  }
  {
    auto conn = open();
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(*conn.user_version(), 1);
  }
  fs::remove(db_path());
  // An old version-1 layout: no hidden_at, body_bytes, opened_at, evicted_bytes, mail_ord.
  {
    auto raw = db::Database::open(test_ctx(), db_path(), {.key = key_of(1)});
    ASSERT_TRUE(raw.ok());
    // Written without the cache's own opening code, so nothing is migrated until open() below. m1
    // has a sort_key for its attachment to take over; 'orphan' has an attachment but no message.
    exec_ok(*raw,
            "CREATE TABLE messages (account_id TEXT NOT NULL DEFAULT '', id TEXT NOT NULL, folder TEXT, "
            "conversation_id TEXT, subject TEXT, from_name TEXT, from_email TEXT, preview TEXT, ts TEXT, is_read INTEGER, "
            "flagged INTEGER, has_attachments INTEGER, sort_key INTEGER, full_json TEXT, fetched_full INTEGER DEFAULT 0, "
            "accessed_at INTEGER, synced_at INTEGER, PRIMARY KEY (account_id, id));"
            "CREATE TABLE attachments (account_id TEXT NOT NULL DEFAULT '', mail_id TEXT NOT NULL, idx INTEGER NOT NULL, "
            "path TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, accessed_at INTEGER, PRIMARY KEY (account_id, mail_id, idx));"
            "CREATE TABLE folder_sync (account_id TEXT NOT NULL, folder TEXT NOT NULL, walked INTEGER NOT NULL DEFAULT 0, "
            "total INTEGER, complete INTEGER NOT NULL DEFAULT 0, updated_at INTEGER, PRIMARY KEY (account_id, folder));"
            "CREATE INDEX idx_messages_lru ON messages(accessed_at);"
            "INSERT INTO messages (account_id, id, sort_key, full_json) VALUES ('a', 'm1', 500, '{}');"
            "INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('a', 'm1', 0, '/x/1'), ('a', 'orphan', 0, '/x/2');"
            "PRAGMA user_version = 1");
  }
  auto conn = open();
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages"), 1);
  // The migration fills mail_ord from the message's sort_key, 500 here. The orphan finds no
  // message and stays NULL, read as -999.
  EXPECT_EQ(query_int(conn, "SELECT mail_ord FROM attachments WHERE mail_id = 'm1'"), 500);
  EXPECT_EQ(query_int(conn, "SELECT mail_ord FROM attachments WHERE mail_id = 'orphan'"), -999);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_lru'"), 0);
  // count(column) skips NULLs, so 0 says the old row got no values. SQLite rejects a query that
  // names an unknown column, so this also covers the columns being there.
  EXPECT_EQ(query_int(conn, "SELECT count(hidden_at) + count(evicted_bytes) + count(opened_at) FROM messages"), 0);
  EXPECT_EQ(query_int(conn, "SELECT count(trimmed_at) FROM folder_sync"), 0);
}

TEST_F(MailDbTest, OpeningHealsOldHidesAndReleasesReservations) {
  {
    auto conn = open();
    const int64_t now = now_ms();
    // One hide is 130 seconds old and the other 10 seconds. Opening must lift the first and keep
    // the second, so the age limit has to lie between the two.
    exec_ok(conn, "INSERT INTO messages (account_id, id, hidden_at) VALUES ('a', 'old', " + std::to_string(now - 130000) +
                      "), ('a', 'young', " + std::to_string(now - 10000) + ")");
    // evicting = 1 is a reservation left by a connection that closed before finishing; the next
    // opening sets it back to 0.
    exec_ok(conn, "INSERT INTO attachments (account_id, mail_id, idx, path, evicting) VALUES ('a', 'old', 0, '/p', 1)");
  }
  auto conn = open();
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages WHERE hidden_at IS NOT NULL"), 1);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM messages WHERE id = 'young' AND hidden_at IS NOT NULL"), 1);
  EXPECT_EQ(query_int(conn, "SELECT evicting FROM attachments"), 0);
}

TEST_F(MailDbTest, EnsureReusesTheSamePathAndSwitchesOnAnother) {
  std::optional<OpenDb> slot;
  auto first = ensure(test_ctx(), slot, db_path(), key_of(1));
  ASSERT_TRUE(first.ok());
  // The same file spelled with a "." component. Equal results mean that ensure compared the paths
  // by meaning and handed out the connection it already had.
  auto again = ensure(test_ctx(), slot, dir.path() / "." / db_path().filename(), key_of(1));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);
  ASSERT_TRUE(slot->attach_dir);
  EXPECT_EQ(*slot->attach_dir, attach());
  const fs::path other = dir.path() / "mail-cache-x1-08f10707b58d70c2.sqlite";
  auto second = ensure(test_ctx(), slot, other, key_of(1));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(slot->path, other);
  // Without a key the call fails and also empties the slot, so the connection opened under the
  // earlier key does not stay reachable.
  auto none = ensure(test_ctx(), slot, db_path(), std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "кэш почты недоступен (нет ключа)");
  EXPECT_FALSE(slot.has_value());
}

TEST(MailDbNames, AttachDirForDb) {
  // The directory keeps the parent and the name's tail, with the prefix exchanged and the
  // extension dropped. Names it cannot map give no directory rather than a guess.
  EXPECT_EQ(attach_dir_for_db("/d/mail-cache-abc-e71fa2190541574b.sqlite"),
            std::optional<fs::path>("/d/mail-attach-abc-e71fa2190541574b"));
  EXPECT_EQ(attach_dir_for_db("/d/other.sqlite"), std::nullopt);
  EXPECT_EQ(attach_dir_for_db("mail-cache-abc.sqlite"), std::nullopt);
}

TEST_F(MailDbTest, RemovalsTakeSubdirectoriesAndToleratesMissing) {
  touch(attach() / "a.bin");
  touch(attach() / "open-tmp" / "t.pdf");
  touch(attach() / "oversize" / "big.iso");
  testing::internal::CaptureStderr();
  remove_attach_dir(attach());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(attach()));
  // The two sub-directories cannot be deleted as files; the directory still goes whole.
  size_t lines = 0;
  // Moving pos one past the hit keeps find from returning the same message forever.
  for (size_t pos = 0; (pos = err.find("[mailcache] wipe: не удалить файл вложения ", pos)) != std::string::npos; ++pos)
    ++lines;
  EXPECT_EQ(lines, 2u) << err;
  testing::internal::CaptureStderr();
  // Directory and side files are gone or never existed by now. Both routines must treat that as
  // done and print nothing.
  EXPECT_TRUE(purge_dir(attach()));
  delete_db_sidecars(db_path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace mvx::mail
