// The eviction loop, the cap upkeep and settling, on a small cache with real files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mail/cap_bytes.h"
#include "mail/cap_evict.h"
#include "mail/mail_bodies.h"
#include "mail/mail_rows.h"
#include "cap_test_support.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

int64_t used(CapCache& c) {
  return c.scalar("SELECT (SELECT COALESCE(SUM(size),0) FROM attachments) + (SELECT COALESCE(SUM(body_bytes),0) FROM messages)");
}

// A stream of list pages, bodies and downloads pushes the cache past its cap again and again:
// each body is settled as the UI does after storing it, each download runs the upkeep that
// protects the file just stored. The cache is brought back under the cap every time, in the
// merged order of keep rank, and the file just stored is never what goes.
TEST(CapEvict, StreamOfStoresStaysUnderTheCapLowestRankFirst) {
  CapCache c;
  constexpr int64_t kCap = 100000;
  const uint64_t gen = c.cache.epoch();
  std::vector<std::pair<std::string, int64_t>> files;  // path, rank
  for (int i = 0; i < 60; ++i) {
    const std::string id = fmt::format("m{:02}", i);
    const int64_t rank = 1000 + i;
    const std::string page = fmt::format(R"({{"folder":"inbox","items":[{{"id":"{}","sort_key":{}}}]}})", id, rank);
    ASSERT_TRUE(upsert_list(test_ctx(), c.cache, c.db_path, "a", gen, page).ok());
    ASSERT_TRUE(upsert_full(test_ctx(), c.cache, c.db_path, "a", id, gen, std::string(3000, 'b'), true).ok());
    auto settled = settle(test_ctx(), c.cache, c.db_path, SettleEntry::body("a", id), kCap, gen);
    ASSERT_TRUE(settled.ok()) << settled.error().message;
    EXPECT_EQ(*settled, SettleOutcome::Kept) << id;
    // Every third message brings an attachment that pushes the cache past the cap; the file
    // ranks with its message. The one of message 45 belongs to an old message (rank 1005):
    // the lowest entry of the cache, yet protected while its download settles.
    if (i % 3 == 0) {
      const int64_t file_rank = i == 45 ? 1005 : rank;
      const std::string path = c.file(id, file_rank, i == 45 ? 25000 : 15000);
      if (i == 45) {
        EXPECT_GT(used(c), kCap);
      }
      files.emplace_back(path, file_rank);
      auto r = enforce_cap(test_ctx(), c.cache, c.db_path, kCap, gen, path);
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(c.has_file(path)) << "the just-stored file " << id << " was evicted";
    }
    EXPECT_LE(used(c), kCap) << "after message " << i;
  }
  // What is left is a top slice of the ranks: nothing kept ranks below something evicted (a
  // body goes before a file of the same rank).
  const int64_t lowest_kept = std::min(c.scalar("SELECT MIN(sort_key) FROM messages WHERE full_json IS NOT NULL"),
                                       c.scalar("SELECT MIN(mail_ord) FROM attachments"));
  EXPECT_LE(c.scalar("SELECT MAX(sort_key) FROM messages WHERE full_json IS NULL"), lowest_kept);
  EXPECT_LT(c.scalar("SELECT MAX(sort_key) FROM messages WHERE full_json IS NULL"),
            c.scalar("SELECT MIN(sort_key) FROM messages WHERE full_json IS NOT NULL"));
  int gone_files = 0;
  for (const auto& [path, rank] : files) {
    if (c.has_file(path)) continue;
    ++gone_files;
    EXPECT_LT(rank, lowest_kept) << path;
  }
  EXPECT_GT(gone_files, 0);
  EXPECT_FALSE(c.has_file(files[15].first)) << "the old message's file outlived its protection";
  EXPECT_GT(c.scalar("SELECT COUNT(*) FROM messages WHERE evicted_bytes = 3000"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM messages"), 60);  // list rows never go
  // Every attachment row has its file, and no file is left without its row.
  int on_disk = 0;
  for (const auto& e : fs::directory_iterator(c.attach_dir)) {
    ++on_disk;
    EXPECT_TRUE(c.has_file(e.path().string())) << e.path();
  }
  EXPECT_EQ(on_disk, c.scalar("SELECT COUNT(*) FROM attachments"));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM attachments WHERE evicting <> 0"), 0);
}

TEST(CapEvict, EnforceTrimsToNinetyPercentOnlyAboveTheCap) {
  CapCache c;
  for (int i = 0; i < 10; ++i) c.body(fmt::format("b{}", i), i, 1000);
  const uint64_t gen = c.cache.epoch();
  // At the cap exactly: nothing happens (the first pass compares with the cap).
  EXPECT_TRUE(*enforce_cap(test_ctx(), c.cache, c.db_path, 10000, gen));
  EXPECT_EQ(used(c), 10000);
  // Stale gen, or no cap: nothing either.
  EXPECT_FALSE(*enforce_cap(test_ctx(), c.cache, c.db_path, 9000, gen + 1));
  EXPECT_TRUE(*enforce_cap(test_ctx(), c.cache, c.db_path, 0, gen));
  EXPECT_EQ(used(c), 10000);
  // A cap of 9,005 has the target (9005 / 10) × 9 = 8,100: two bodies go, the oldest.
  EXPECT_TRUE(*enforce_cap(test_ctx(), c.cache, c.db_path, 9005, gen));
  EXPECT_EQ(used(c), 8000);
  EXPECT_FALSE(c.has_body("b1"));
  EXPECT_TRUE(c.has_body("b2"));
}

TEST(CapEvict, FilesThatCannotBeDeletedStayButDoNotHoldTheLoopBack) {
  CapCache c;
  const std::string stuck = c.file("stuck", 1, 1000);
  // A non-empty directory where the file should be: the deletion fails.
  fs::remove(stuck);
  fs::create_directories(fs::path(stuck) / "inner");
  std::vector<std::string> rest;
  for (int i = 2; i <= 5; ++i) rest.push_back(c.file(fmt::format("f{}", i), i, 3000));
  // 13,000 bytes over a cap of 10,000 (target 9,000): the stuck file and f2 are reserved;
  // the stuck one is released and stops counting, so the loop ends without spinning on it.
  EXPECT_TRUE(*enforce_cap(test_ctx(), c.cache, c.db_path, 10000, c.cache.epoch()));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(c.scalar(fmt::format("SELECT evicting FROM attachments WHERE path = '{}'", stuck)), 0);
  EXPECT_TRUE(c.cache.stuck_snapshot().contains(stuck));
  EXPECT_FALSE(c.has_file(rest[0]));
  for (size_t i = 1; i < rest.size(); ++i) EXPECT_TRUE(c.has_file(rest[i])) << rest[i];
  // Once the file can go, the next upkeep takes it and it leaves the stuck set.
  fs::remove_all(stuck);
  EXPECT_TRUE(*enforce_cap(test_ctx(), c.cache, c.db_path, 9999, c.cache.epoch()));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM attachments WHERE mail_id = 'stuck'"), 0);
  EXPECT_FALSE(c.cache.stuck_snapshot().contains(stuck));
}

TEST(CapEvict, RowsPointingOutsideTheAttachmentFolderLoseTheRowNeverTheFile) {
  CapCache c;
  const fs::path outside = c.dir.path() / "precious.txt";
  std::ofstream(outside) << "not the cache's";
  c.exec(fmt::format("INSERT INTO attachments (account_id, mail_id, idx, path, size, mail_ord) VALUES ('a','x',0,'{}',5000,1)",
                     (c.attach_dir / ".." / "precious.txt").string()));
  c.file("f2", 2, 5000);
  EXPECT_TRUE(*enforce_cap(test_ctx(), c.cache, c.db_path, 9000, c.cache.epoch()));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM attachments WHERE mail_id = 'x'"), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM attachments WHERE mail_id = 'f2'"), 1);
}

TEST(CapEvict, PendingBodySizesDoNotStopTheCap) {
  CapCache c;
  const std::string f1 = c.file("f1", 1, 6000);
  const std::string f2 = c.file("f2", 2, 6000);
  c.body("legacy", 0, 2000);
  c.exec("UPDATE messages SET body_bytes = NULL");
  const uint64_t gen = c.cache.epoch();
  // A foreground download does not size bodies, yet the files are held to the cap.
  const std::string fresh = c.file("fresh", 0, 1000);
  EXPECT_TRUE(*enforce_cap(test_ctx(), c.cache, c.db_path, 10000, gen, fresh));
  EXPECT_TRUE(c.has_file(fresh));
  EXPECT_FALSE(c.has_file(f1));
  EXPECT_TRUE(c.has_file(f2));
  EXPECT_EQ(c.scalar("SELECT body_bytes IS NULL FROM messages WHERE id = 'legacy'"), 1);
  // The command's upkeep sizes the body first and then counts it: the body, lowest, goes.
  EXPECT_TRUE(*enforce_cap(test_ctx(), c.cache, c.db_path, 8000, gen));
  EXPECT_FALSE(c.has_body("legacy"));
  EXPECT_EQ(c.scalar("SELECT evicted_bytes FROM messages WHERE id = 'legacy'"), 2000);
}

TEST(CapSettle, OutcomesOfABody) {
  CapCache c;
  const uint64_t gen = c.cache.epoch();
  c.body("old", 1, 4000);
  c.body("new", 5, 4000);
  auto settle_new = [&](int64_t cap, uint64_t g = 0) {
    auto r = settle(test_ctx(), c.cache, c.db_path, SettleEntry::body("a", "new"), cap, g);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : SettleOutcome::Stale;
  };
  EXPECT_EQ(settle_new(0, gen), SettleOutcome::Kept);
  EXPECT_EQ(settle_new(10000, gen + 1), SettleOutcome::Stale);
  EXPECT_EQ(*settle(test_ctx(), c.cache, c.db_path, SettleEntry::body("a", "none"), 10000, gen), SettleOutcome::Absent);
  // Under the cap but above 90 %: kept, and what ranks below it is trimmed to the target.
  EXPECT_EQ(settle_new(8500, gen), SettleOutcome::Kept);
  EXPECT_FALSE(c.has_body("old"));
  EXPECT_TRUE(c.has_body("new"));
  // Nothing below it can make the room: the new body itself goes.
  EXPECT_EQ(settle_new(3000, gen), SettleOutcome::Dropped);
  EXPECT_FALSE(c.has_body("new"));
}

TEST(CapSettle, AnOpenedBodyIsNeverDroppedCheaperEntriesGoInstead) {
  CapCache c;
  c.body("cheap", 1, 1000);
  c.body("read", 5, 9000, 2);  // opened, but its rank is still low
  c.body("top", 10, 1000);
  EXPECT_EQ(*settle(test_ctx(), c.cache, c.db_path, SettleEntry::body("a", "read"), 5000, c.cache.epoch()),
            SettleOutcome::Kept);
  EXPECT_TRUE(c.has_body("read"));
  EXPECT_FALSE(c.has_body("cheap"));
  EXPECT_TRUE(c.has_body("top"));  // ranks above the settled entry
}

TEST(CapSettle, AFileIsDroppedWithItsFileOrKeptWhenCheaperFilesMakeRoom) {
  CapCache c;
  const uint64_t gen = c.cache.epoch();
  const std::string cheap = c.file("cheap", 1, 3000);
  const std::string fresh = c.file("fresh", 5, 3000);
  EXPECT_EQ(*settle(test_ctx(), c.cache, c.db_path, SettleEntry::file(fresh), 5000, gen), SettleOutcome::Kept);
  EXPECT_FALSE(c.has_file(cheap));
  EXPECT_TRUE(c.has_file(fresh));
  const std::string big = c.file("big", 0, 9000);
  EXPECT_EQ(*settle(test_ctx(), c.cache, c.db_path, SettleEntry::file(big), 5000, gen), SettleOutcome::Dropped);
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM attachments WHERE mail_id = 'big'"), 0);
  EXPECT_TRUE(c.has_file(fresh));
  EXPECT_EQ(*settle(test_ctx(), c.cache, c.db_path, SettleEntry::file(big), 5000, gen), SettleOutcome::Absent);
}

TEST(CapSettle, AFileThatCannotBeDeletedIsKeptAndItsReservationReleased) {
  CapCache c;
  const std::string big = c.file("big", 0, 9000);
  fs::remove(big);
  fs::create_directories(fs::path(big) / "inner");
  EXPECT_EQ(*settle(test_ctx(), c.cache, c.db_path, SettleEntry::file(big), 5000, c.cache.epoch()), SettleOutcome::Kept);
  EXPECT_EQ(c.scalar("SELECT evicting FROM attachments WHERE mail_id = 'big'"), 0);
  EXPECT_TRUE(c.cache.stuck_snapshot().contains(big));
}

}  // namespace
}  // namespace mvx::mail
