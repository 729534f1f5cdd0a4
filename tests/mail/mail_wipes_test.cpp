// The wipes of the cache and the once-per-session sweep of the data directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/app_state.h"
#include "mail/attach_files.h"
#include "mail/attach_store.h"
#include "mail/mail_cache.h"
#include "mail/mail_db.h"
#include "session/neighbours.h"
#include "mail/mail_rows.h"
#include "mail/mail_wipes.h"
#include "mail_test_support.h"
#include "session/securekv_paths.h"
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
  EXPECT_TRUE(wipe_current(test_ctx(), cache).ok());
  EXPECT_EQ(cache.epoch(), before + 1);
  EXPECT_TRUE(cache.stuck_snapshot().empty());
  EXPECT_FALSE(cache.is_removed("acc"));  // a new scope starts without the old removals
  EXPECT_TRUE(fs::exists(db("u1")));
  EXPECT_TRUE(cache.key_snapshot().has_value());  // the key survives
}

TEST_F(MailWipesTest, WipeCurrentClosesAndDeletesTheOpenDatabase) {
  open_with_row("u1");
  ASSERT_TRUE(slot_open());
  EXPECT_TRUE(wipe_current(test_ctx(), cache).ok());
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
  EXPECT_TRUE(wipe_path(test_ctx(), cache, db("u2"), att("u2")).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // missing side files are no failure
  EXPECT_EQ(cache.epoch(), before + 1);
  EXPECT_TRUE(slot_open());
  EXPECT_FALSE(fs::exists(db("u2")));
  EXPECT_FALSE(fs::exists(att("u2")));
  EXPECT_TRUE(fs::exists(db("u1")));
  EXPECT_TRUE(wipe_path(test_ctx(), cache, db("u1"), att("u1")).ok());
  EXPECT_FALSE(slot_open());
  EXPECT_FALSE(fs::exists(db("u1")));
}

TEST_F(MailWipesTest, WipesNeverEnterALinkInPlaceOfTheAttachmentFolder) {
  testutil::TempDir user_files;
  touch(user_files.path() / "thesis.docx", "the user's own");
  fs::create_directory_symlink(user_files.path(), att("u2"));
  touch(db("u2"), "not even a database");
  EXPECT_TRUE(wipe_path(test_ctx(), cache, db("u2"), att("u2")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(att("u2"))));  // the link goes
  EXPECT_TRUE(fs::exists(user_files.path() / "thesis.docx"));

  open_with_row("u1");
  fs::create_directory_symlink(user_files.path(), att("u1") / "oversize");
  EXPECT_TRUE(wipe_current(test_ctx(), cache).ok());
  EXPECT_FALSE(fs::exists(att("u1")));
  EXPECT_TRUE(fs::exists(user_files.path() / "thesis.docx"));
}

TEST_F(MailWipesTest, AWriteQueuedBeforeTheWipeFindsItsGenStale) {
  open_with_row("u1");
  const uint64_t gen = cache.epoch();
  // The write holds the lane while the wipe starts: the wipe moves the epoch at once and
  // waits; the write, checking after its work, sees the move.
  auto access = DbAccess::take(test_ctx(), cache, Lane::Write);
  ASSERT_TRUE(access.ok());
  std::thread wiper([&] { EXPECT_TRUE(wipe_path(test_ctx(), cache, db("u1"), att("u1")).ok()); });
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

TEST_F(MailWipesTest, AWipeWaitsOutAHeldWritePermitAndFinishes) {
  open_with_row("u1");
  auto held = cache.lanes.acquire(test_ctx(), Lane::Write);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> done{false};
  Status outcome = make_error("not run");
  testing::internal::CaptureStderr();
  // The holder keeps the lane for many of the wipe's notice periods; the wipe goes on waiting.
  std::thread wiper([&] {
    outcome = wipe_path(test_ctx(), cache, db("u1"), att("u1"), Millis(20));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "no wipe reports done while the lane is held";
  EXPECT_TRUE(fs::exists(db("u1")));
  EXPECT_TRUE(fs::exists(att("u1") / "f-0.pdf"));
  held = make_error("released");
  wiper.join();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[mailcache] wipe: полоса записи занята"), std::string::npos);
  EXPECT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(fs::exists(db("u1")));
  EXPECT_FALSE(fs::exists(att("u1")));
}

TEST_F(MailWipesTest, AWipeThatCouldNotFinishSaysSo) {
  // The caller ends the wait: nothing is deleted, and the answer is no success.
  open_with_row("u1");
  auto held = cache.lanes.acquire(test_ctx(), Lane::Write);
  ASSERT_TRUE(held.ok());
  testing::internal::CaptureStderr();
  auto ended = wipe_current(Context::background().with_timeout(Millis(100)), cache, Millis(20));
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().message.starts_with("кэш почты не стёрт: ")) << ended.error().message;
  EXPECT_TRUE(fs::exists(att("u1") / "f-0.pdf"));
  held = make_error("released");
  // A side file that cannot be removed (a non-empty directory in its place) is named.
  fs::create_directories(fs::path(db("u2").string() + "-wal") / "inner");
  auto left = wipe_path(test_ctx(), cache, db("u2"), att("u2"));
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(left.ok());
  EXPECT_NE(left.error().message.find("mail-cache-u2.sqlite-wal"), std::string::npos) << left.error().message;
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

TEST_F(MailWipesTest, LongUserIdKeepsDatabaseAndFolderTogether) {
  // 247 characters: the database's name is cut, and the folder must be cut the same way.
  const std::string user = "@" + std::string(233, 'u') + ":example.org1";
  ASSERT_EQ(user.size(), 247u);
  const fs::path db_path = session::mail_cache_path(dir.path(), user);
  const fs::path folder = session::mail_attach_dir(dir.path(), user);
  EXPECT_EQ(attach_dir_for_db(db_path), folder);
  EXPECT_NE(folder, session::mail_attach_dir(dir.path(), user + "x"));
  {
    auto access = DbAccess::take(test_ctx(), cache, Lane::Write);
    ASSERT_TRUE(access.ok());
    ASSERT_TRUE(access->ensure(test_ctx(), db_path).ok());
    ASSERT_TRUE(access->slot().has_value());
    EXPECT_EQ(access->slot()->attach_dir, folder);
  }
  touch(folder / "f-0.pdf");
  // The open database's folder is its own: the sweep of other users' files leaves it.
  wipe_unopened(test_ctx(), cache, dir.path());
  EXPECT_TRUE(fs::exists(folder / "f-0.pdf"));
  EXPECT_TRUE(wipe_current(test_ctx(), cache).ok());
  EXPECT_FALSE(fs::exists(db_path));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(MailSessionSweep, NeverEntersALinkInPlaceOfItsTemporaryFolders) {
  testutil::TempDir dir, user_files;
  app::AppState state;
  state.mail_cache.set_key(key_of(3));
  const fs::path mine = dir.path() / "mail-cache-me.sqlite";
  const fs::path my_att = dir.path() / "mail-attach-me";
  touch(user_files.path() / "thesis.docx", "the user's own");
  fs::create_directories(my_att);
  fs::create_directory_symlink(user_files.path(), my_att / "open-tmp");
  fs::create_directory_symlink(user_files.path(), my_att / "oversize");
  mail_session_sweep_once(test_ctx(), state, dir.path(), mine, my_att);
  EXPECT_FALSE(fs::exists(fs::symlink_status(my_att / "open-tmp")));  // the links go
  EXPECT_FALSE(fs::exists(fs::symlink_status(my_att / "oversize")));
  EXPECT_TRUE(fs::exists(user_files.path() / "thesis.docx"));
  // The start-up's and the logout's clean-up of "open-tmp" likewise.
  fs::create_directory_symlink(user_files.path(), my_att / "open-tmp");
  session::neighbours::clean_open_temp(my_att);
  EXPECT_FALSE(fs::exists(fs::symlink_status(my_att / "open-tmp")));
  EXPECT_TRUE(fs::exists(user_files.path() / "thesis.docx"));

  // The two writers of those folders: an attachment opened and a large download stored. Each
  // replaces the link by a private folder of its own; the linked folder keeps its old entries,
  // its sub-folder and its permissions.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  touch(user_files.path() / "drafts" / "chapter1.docx");
  fs::last_write_time(user_files.path() / "thesis.docx", old);
  fs::last_write_time(user_files.path() / "drafts", old);
  fs::permissions(user_files.path(), fs::perms(0755));
  const auto untouched = [&] {
    EXPECT_TRUE(fs::exists(user_files.path() / "thesis.docx"));
    EXPECT_TRUE(fs::exists(user_files.path() / "drafts" / "chapter1.docx"));
    EXPECT_EQ(fs::status(user_files.path()).permissions(), fs::perms(0755));
  };
  const auto own_folder = [&](const fs::path& sub) {
    const auto st = fs::symlink_status(my_att / sub);
    EXPECT_EQ(st.type(), fs::file_type::directory) << sub;
    EXPECT_EQ(st.permissions(), fs::perms::owner_all) << sub;
  };
  fs::create_directory_symlink(user_files.path(), my_att / "open-tmp");
  auto tmp = open_temp_path(my_att, "report.pdf");
  ASSERT_TRUE(tmp.ok()) << tmp.error().message;
  EXPECT_EQ(tmp->parent_path(), my_att / "open-tmp");
  own_folder("open-tmp");
  untouched();

  MailCache cache;
  cache.set_key(key_of(3));
  const fs::path part = my_att / download_part_name();
  touch(part, "a large attachment");
  fs::create_directory_symlink(user_files.path(), my_att / "oversize");
  auto stored = put_oversize_file(test_ctx(), cache, my_att, "acc", "disk.iso", part, cache.epoch());
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(fs::path(*stored).parent_path(), my_att / "oversize");
  own_folder("oversize");
  untouched();
}

// The attachment folder itself a link to a folder of the user's own files (an attachment
// cache moved elsewhere, or a wrong link): no sweep or clean-up walks it, and the first writer
// replaces the link by a private folder; the linked folder keeps its files and its mode.
TEST(MailSessionSweep, NeverFollowsALinkInPlaceOfTheAttachmentFolderItself) {
  testutil::TempDir dir, user_files;
  app::AppState state;
  state.mail_cache.set_key(key_of(3));
  const fs::path mine = dir.path() / "mail-cache-me.sqlite";
  const fs::path my_att = dir.path() / "mail-attach-me";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const std::vector<fs::path> theirs = {"thesis.docx", "notes.txt", "dl-7.part", "open-tmp/old.pdf", "oversize/disk.iso"};
  for (const auto& f : theirs) {
    touch(user_files.path() / f, "the user's own");
    fs::last_write_time(user_files.path() / f, old);
  }
  fs::permissions(user_files.path(), fs::perms(0755));
  fs::create_directory_symlink(user_files.path(), my_att);
  const auto untouched = [&](const char* after) {
    for (const auto& f : theirs) EXPECT_TRUE(fs::exists(user_files.path() / f)) << after << ": " << f;
    EXPECT_EQ(fs::status(user_files.path()).permissions(), fs::perms(0755)) << after;
  };

  testing::internal::CaptureStderr();
  mail_session_sweep_once(test_ctx(), state, dir.path(), mine, my_att);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("не обхожу"), std::string::npos);
  untouched("the session sweep");
  testing::internal::CaptureStderr();
  clean_open_temp(my_att);
  clean_stale_download_parts(my_att);
  session::neighbours::clean_open_temp(my_att);
  session::neighbours::clean_stale_download_parts(my_att);
  testing::internal::GetCapturedStderr();
  untouched("the logout's clean-ups");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(my_att))) << "walks leave the link itself alone";

  testing::internal::CaptureStderr();
  auto tmp = open_temp_path(my_att, "report.pdf");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tmp.ok()) << tmp.error().message;
  const auto st = fs::symlink_status(my_att);
  EXPECT_EQ(st.type(), fs::file_type::directory);
  EXPECT_EQ(st.permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(my_att / "open-tmp").permissions(), fs::perms::owner_all);
  untouched("a writer");
}

// A folder of another user in the attachment folder's place is neither written nor walked.
TEST(MailSessionSweep, LeavesAnotherUsersFolderInPlaceOfTheAttachmentFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  testutil::TempDir dir;
  const fs::path my_att = dir.path() / "mail-attach-me";
  touch(my_att / "dl-1.part", "theirs");
  touch(my_att / "open-tmp" / "a.pdf", "theirs");
  ASSERT_EQ(::chown(my_att.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  clean_stale_download_parts(my_att);
  clean_open_temp(my_att);
  auto tmp = open_temp_path(my_att, "x.pdf");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(tmp.ok());
  EXPECT_TRUE(fs::exists(my_att / "dl-1.part"));
  EXPECT_TRUE(fs::exists(my_att / "open-tmp" / "a.pdf"));
}

// A large leftover folder of another user goes entry by entry: the end of the sweep's context
// stops it between two entries (the rest is left for the next sweep), instead of the Write
// lane staying held until the whole tree is gone.
TEST(MailSessionSweep, ALargeLeftoverStopsWithTheSweepsContext) {
  testutil::TempDir dir;
  app::AppState state;
  state.mail_cache.set_key(key_of(3));
  const fs::path theirs = dir.path() / "mail-attach-other";
  fs::create_directories(theirs);
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) std::ofstream(theirs / ("f-" + std::to_string(i))) << "x";
  struct stat before {};
  ASSERT_EQ(::stat(theirs.c_str(), &before), 0);
  const Context ctx = test_ctx().with_cancel();
  // Cancels as soon as the first entry is gone (the folder's change time moves).
  std::thread canceller([&] {
    for (;;) {
      struct stat now {};
      if (::stat(theirs.c_str(), &now) != 0 || now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
          now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
        break;
    }
    ctx.cancel();
  });
  mail_session_sweep_once(ctx, state, dir.path(), dir.path() / "mail-cache-me.sqlite", dir.path() / "mail-attach-me");
  canceller.join();
  size_t left = 0;
  std::error_code ec;
  for (fs::directory_iterator it(theirs, ec), end; !ec && it != end; it.increment(ec)) ++left;
  EXPECT_GT(left, 0u) << "the whole tree went after the context ended";
  EXPECT_LT(left, static_cast<size_t>(kFiles)) << "nothing was removed";
  // The lane is free again at once.
  EXPECT_TRUE(DbAccess::take(test_ctx(), state.mail_cache, Lane::Write).ok());
}

TEST(MailSessionSweep, RemovesOtherUsersAndTemporaryFilesOncePerSession) {
  testutil::TempDir dir;
  app::AppState state;
  state.mail_cache.set_key(key_of(3));
  const fs::path mine = dir.path() / "mail-cache-me.sqlite";
  const fs::path my_att = dir.path() / "mail-attach-me";
  touch(my_att / "keep-0.pdf");
  touch(my_att / "open-tmp" / "a.pdf");
  touch(my_att / "oversize" / "big.iso");
  touch(my_att / "dl-1.part");
  touch(my_att / "dl-x.bin");
  // A running transfer's files: its part, the sealed copy, the HTTP layer's working file, and
  // a copy being written into "open-tmp".
  const LiveTransfer download(my_att / "dl-2.part"), opening(my_att / "open-tmp" / "b.pdf");
  for (const char* live : {"dl-2.part", "dl-2-sealed.part", ".dl-2.part.part-Ab12Cd", "open-tmp/b.pdf"})
    touch(my_att / live);
  // A copy already handed to a viewer, which may not have read it yet.
  touch(my_att / "open-tmp" / "c.pdf");
  hold_for_viewer(my_att / "open-tmp" / "c.pdf");
  touch(dir.path() / "mail-cache-other.sqlite");
  touch(dir.path() / "mail-cache-other.sqlite-shm");
  touch(dir.path() / "mail-attach-other" / "x");
  {
    // Rows name two of the files: the orphan sweep keeps them.
    auto access = DbAccess::take(test_ctx(), state.mail_cache, Lane::Write);
    ASSERT_TRUE(access.ok());
    auto conn = access->ensure(test_ctx(), mine);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    for (const char* kept : {"keep-0.pdf", "dl-x.bin"})
      exec_ok(**conn, fmt::format("INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('a', '{0}', 0, '{1}')",
                                  kept, (my_att / kept).string()));
  }
  mail_session_sweep_once(test_ctx(), state, dir.path(), mine, my_att);
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(my_att / "keep-0.pdf"));
  for (const char* live : {"dl-2.part", "dl-2-sealed.part", ".dl-2.part.part-Ab12Cd", "open-tmp/b.pdf", "open-tmp/c.pdf"})
    EXPECT_TRUE(fs::exists(my_att / live)) << live;
  EXPECT_FALSE(fs::exists(my_att / "open-tmp" / "a.pdf"));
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
