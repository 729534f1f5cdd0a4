// The byte figures and the eviction steps, on one open cache database.
#include <gtest/gtest.h>

#include <set>

#include "mail/cap_bytes.h"
#include "mail/mail_files.h"
#include "cap_test_support.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(CapBytes, BackfillSizesPendingBodiesInBoundedBatches) {
  CapCache c;
  constexpr int64_t kMiB = 1024 * 1024;
  for (int i = 0; i < 10; ++i) c.body(fmt::format("m{}", i), i, kMiB);
  c.body("small", 100, 10);
  // Rows from before the size column: a body without its count.
  c.exec("UPDATE messages SET body_bytes = NULL");
  c.with_conn([&](db::Database& conn) {
    EXPECT_FALSE(*backfill_body_bytes_batch(conn));
    // The batch stops once 8 MiB are sized: the eighth 1 MiB body reaches it.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages WHERE body_bytes IS NOT NULL"), 8);
    EXPECT_TRUE(*bodies_pending(conn));
    EXPECT_TRUE(*backfill_body_bytes_batch(conn));
    EXPECT_FALSE(*bodies_pending(conn));
    EXPECT_EQ(*bodies_bytes(conn), 10 * kMiB + 10);
    EXPECT_TRUE(*backfill_body_bytes_batch(conn));  // nothing left: done at once
  });
}

// The running totals follow every kind of write the cache makes, and survive a reopening.
TEST(CapBytes, TotalsFollowEveryWrite) {
  CapCache c;
  auto expect_sums = [&](const char* after) {
    c.with_conn([&](db::Database& conn) {
      EXPECT_EQ(*bodies_bytes(conn), query_int(conn, "SELECT COALESCE(SUM(body_bytes),0) FROM messages")) << after;
      EXPECT_EQ(*used_bytes(conn), query_int(conn, "SELECT (SELECT COALESCE(SUM(body_bytes),0) FROM messages) + "
                                                   "(SELECT COALESCE(SUM(size),0) FROM attachments)"))
          << after;
      EXPECT_EQ(evictable_used(conn, 0, false), query_int(conn, "SELECT COALESCE(SUM(size),0) FROM attachments WHERE evicting = 0"))
          << after;
    });
  };
  c.body("b1", 1, 300);
  c.body("b2", 2, 200);
  c.row("r", 3);
  c.file("f1", 1, 1000);
  c.file("f2", 2, 500);
  expect_sums("inserts");
  c.exec("UPDATE messages SET full_json = 'abc' WHERE id = 'b1'");
  c.exec("UPDATE messages SET full_json = 'abcdef', body_bytes = 6 WHERE id = 'r'");
  c.exec("UPDATE attachments SET size = 700, evicting = 1 WHERE mail_id = 'f1'");
  expect_sums("updates");
  c.with_conn([&](db::Database& conn) { EXPECT_TRUE(evict_bodies(conn, 1, 100)); });
  c.exec("UPDATE messages SET body_bytes = NULL WHERE id = 'b2'");
  expect_sums("eviction and a lost size");
  c.with_conn([&](db::Database& conn) { EXPECT_TRUE(*backfill_body_bytes_batch(conn)); });
  c.exec("DELETE FROM messages WHERE id = 'r'; DELETE FROM attachments WHERE mail_id = 'f2'");
  expect_sums("backfill and deletes");
  // Reopening resets reservations (an update of evicting) and keeps the totals.
  c.with_conn([&](db::Database&) {});
  {
    auto access = DbAccess::take(test_ctx(), c.cache, Lane::Write);
    ASSERT_TRUE(access.ok());
    access->slot().reset();
  }
  expect_sums("reopen");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM attachments WHERE evicting = 1"), 0);
  c.exec("DELETE FROM messages; DELETE FROM attachments");
  expect_sums("emptied");
}

TEST(CapBytes, FiguresAndEvictedAbove) {
  CapCache c;
  c.body("b1", 10, 300);
  c.body("b2", 20, 200);
  c.file("f1", 5, 1000);
  c.file("f2", 6, 50);
  c.exec("UPDATE attachments SET evicting = 1 WHERE mail_id = 'f2'");
  c.with_conn([&](db::Database& conn) {
    EXPECT_EQ(*used_bytes(conn), 1550);  // reserved files still take room
    EXPECT_EQ(evictable_used(conn, 0, true), 1500);
    EXPECT_EQ(evictable_used(conn, 0, false), 1000);
    EXPECT_EQ(evictable_used(conn, 400, false), 600);
    EXPECT_EQ(evictable_used(conn, 5000, true), 0);
    EXPECT_FALSE(*evicted_above(conn, 0));
    ASSERT_TRUE(evict_bodies(conn, 1, 1000));  // b1, the lowest
    EXPECT_EQ(query_int(conn, "SELECT evicted_bytes FROM messages WHERE id = 'b1'"), 300);
    EXPECT_TRUE(*evicted_above(conn, 9));
    EXPECT_FALSE(*evicted_above(conn, 10));  // the sort key, strictly above
  });
  EXPECT_GT(db_disk_bytes(c.db_path), 0);
  EXPECT_EQ(db_disk_bytes(c.dir.path() / "missing.sqlite"), 0);
}

TEST(CapBytes, EvictBodiesTakesTheLowestUntilTheNeedIsMet) {
  CapCache c;
  c.body("big", 3, 50000);
  c.body("mid", 4, 100);
  c.body("opened", 1, 100, 9000);  // opened: ranks by its opening time
  c.row("listed", 0);
  c.with_conn([&](db::Database& conn) {
    EXPECT_FALSE(evict_bodies(conn, 10, 0));  // every rank is above the bound
    EXPECT_FALSE(evict_bodies(conn, 10, 3));  // strictly below
    EXPECT_TRUE(evict_bodies(conn, 1, 1000));
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages WHERE full_json IS NOT NULL"), 2);
    EXPECT_EQ(query_int(conn,
                        "SELECT COUNT(*) FROM messages WHERE id = 'big' AND full_json IS NULL AND fetched_full = 0 AND "
                        "body_bytes IS NULL AND evicted_bytes = 50000 AND opened_at IS NULL"),
              1);
    EXPECT_TRUE(evict_bodies(conn, 150, 100000));  // mid (100) is not enough: opened goes too
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages WHERE full_json IS NOT NULL"), 0);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages"), 4);  // list rows stay
    EXPECT_FALSE(evict_bodies(conn, 1, 100000));
  });
}

TEST(CapBytes, CoversBelow) {
  CapCache c;
  const std::string f1 = c.file("f1", 2, 100);
  c.file("f2", 3, 100);
  c.file("f9", 9, 10000);  // not below the scores used
  c.body("b1", 1, 40);
  c.body("b2", 4, 60);
  c.body("b8", 8, 5000);
  c.with_conn([&](db::Database& conn) {
    struct Case {
      int64_t score;
      int64_t need;
      bool stuck_f1;
      bool covered;
    };
    const Case cases[] = {
        {0, 0, false, true},    // nothing needed
        {1, 1, false, false},   // nothing ranks below 1
        {4, 200, false, true},  // two files
        {4, 240, false, true},  // two files and b1
        {4, 241, false, false},
        {5, 300, false, true},  // b2 joins
        {5, 301, false, false},
        {4, 140, true, true},  // f1 stuck: f2 + b1
        {4, 141, true, false},
    };
    for (const auto& k : cases) {
      std::set<std::string> skip;
      if (k.stuck_f1) skip.insert(f1);
      EXPECT_EQ(covers_below(conn, k.score, k.need, skip), std::optional<bool>(k.covered))
          << "score " << k.score << " need " << k.need << " stuck " << k.stuck_f1;
    }
  });
}

TEST(CapBytes, PlanWalksFilesAndBodiesInOneOrderBodyFirstOnTies) {
  CapCache c;
  const std::string fa = c.file("fa", 5, 100);
  const std::string fb = c.file("fb", 5, 100);
  c.body("b5", 5, 100);
  c.body("b7", 7, 100);
  const std::string f6 = c.file("f6", 6, 100);
  c.with_conn([&](db::Database& conn) {
    auto p1 = plan_evict_batch(conn, std::nullopt, {}, 10, 1, true);
    EXPECT_EQ(p1.kind, EvictPlan::BodiesEvicted);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages WHERE id = 'b5' AND full_json IS NULL"), 1);
    auto p2 = plan_evict_batch(conn, std::nullopt, {}, 10, 150, true);
    ASSERT_EQ(p2.kind, EvictPlan::Reserved);
    EXPECT_EQ(std::set<std::string>(p2.paths.begin(), p2.paths.end()), (std::set<std::string>{fa, fb}));
    // Reserved files are never chosen again: f6, then the body of rank 7, in one batch.
    auto p3 = plan_evict_batch(conn, std::nullopt, {}, 10, 150, true);
    ASSERT_EQ(p3.kind, EvictPlan::Reserved);
    EXPECT_EQ(p3.paths, std::vector<std::string>{f6});
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages WHERE full_json IS NOT NULL"), 0);
    EXPECT_EQ(plan_evict_batch(conn, std::nullopt, {}, 10, 1, true).kind, EvictPlan::Nothing);
  });
}

TEST(CapBytes, APlanStopsWhereItsFileListWasCut) {
  CapCache c;
  const int files = static_cast<int>(kPlanFiles) + 5;
  for (int i = 1; i <= files; ++i) c.file(fmt::format("f{:03}", i), i, 10);
  c.body("b3", 3, 10);
  c.body("b_late", files + 5, 10);
  c.with_conn([&](db::Database& conn) {
    // A full list of files and the body between them; the next file is unknown to the walk, so
    // the body ranked above every file waits for the next batch.
    auto plan = plan_evict_batch(conn, std::nullopt, {}, kNoRankCeiling, 100000, true);
    ASSERT_EQ(plan.kind, EvictPlan::Reserved);
    EXPECT_EQ(plan.paths.size(), kPlanFiles);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages WHERE id = 'b3' AND full_json IS NULL"), 1);
  });
  EXPECT_TRUE(c.has_body("b_late"));
}

TEST(CapBytes, PlanHonoursTheExcludedPathTheSkipSetAndTheCeiling) {
  CapCache c;
  std::set<std::string> skip;
  std::string lowest;
  const int files = 30 + static_cast<int>(kPlanFiles) + 30;
  for (int i = 0; i < files; ++i) {
    const std::string p = c.file(fmt::format("f{:03}", i), i, 10);
    if (i == 0) lowest = p;
    if (i >= 1 && i <= 30) skip.insert(p);
  }
  c.with_conn([&](db::Database& conn) {
    // 30 skipped paths: 30 + kPlanFiles rows asked, at most kPlanFiles kept, all after the
    // skipped ones.
    auto plan = plan_evict_batch(conn, lowest, skip, kNoRankCeiling, 100000, false);
    ASSERT_EQ(plan.kind, EvictPlan::Reserved);
    ASSERT_EQ(plan.paths.size(), kPlanFiles);
    EXPECT_EQ(fs::path(plan.paths.front()).filename(), "f031");
    EXPECT_EQ(fs::path(plan.paths.back()).filename(), fmt::format("f{:03}", 30 + kPlanFiles));
    EXPECT_EQ(query_int(conn, "SELECT evicting FROM attachments WHERE mail_id = 'f000'"), 0);
    // Only what the need asks for, and nothing at or above the ceiling.
    exec_ok(conn, "UPDATE attachments SET evicting = 0");
    auto small = plan_evict_batch(conn, std::nullopt, {}, 2, 15, false);
    ASSERT_EQ(small.kind, EvictPlan::Reserved);
    EXPECT_EQ(small.paths.size(), 2u);  // f000 and f001: 20 bytes reach 15
    EXPECT_EQ(plan_evict_batch(conn, std::nullopt, {}, 0, 15, false).kind, EvictPlan::Nothing);
  });
}

TEST(CapBytes, ALargePlanEvictsInRankOrderAndReservesASharedPathOnce) {
  CapCache c;
  // More bodies than one statement binds: the plan still takes the cheapest ones, in order.
  for (int i = 0; i < 700; ++i) c.body(fmt::format("b{:03}", i), i * 2, 10);
  const std::string shared = c.file("shared", 1, 10);
  c.exec(fmt::format("INSERT INTO attachments (account_id, mail_id, idx, path, size, mail_ord) "
                     "VALUES ('a', 'shared', 1, '{}', 10, 3)", shared));
  c.with_conn([&](db::Database& conn) {
    auto plan = plan_evict_batch(conn, std::nullopt, {}, kNoRankCeiling, 6010, true);
    ASSERT_EQ(plan.kind, EvictPlan::Reserved);
    EXPECT_EQ(plan.paths, std::vector<std::string>{shared});
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM attachments WHERE evicting = 1"), 2);
    // 6,010 bytes: the two rows of the shared file and the 599 bodies below rank 1,198.
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM messages WHERE full_json IS NULL"), 599);
    EXPECT_EQ(query_int(conn, "SELECT MIN(sort_key) FROM messages WHERE full_json IS NOT NULL"), 1198);
    EXPECT_EQ(query_int(conn, "SELECT bodies FROM cache_bytes"), 101 * 10);
    EXPECT_EQ(query_int(conn, "SELECT files_free FROM cache_bytes"), 0);
  });
}

TEST(CapBytes, ReleaseReservedGivesBackOnlyRowsThatExist) {
  CapCache c;
  const std::string a = c.file("fa", 1, 70);
  const std::string b = c.file("fb", 2, 30);
  c.exec("UPDATE attachments SET evicting = 1");
  c.exec("DELETE FROM attachments WHERE mail_id = 'fb'");
  c.with_conn([&](db::Database& conn) {
    EXPECT_EQ(release_reserved(conn, {a, b, "/nowhere"}), 70);
    EXPECT_EQ(query_int(conn, "SELECT evicting FROM attachments WHERE mail_id = 'fa'"), 0);
  });
}

// The rows of deleted files go in statements of many paths; the loop learns which paths had
// no reserved row left.
TEST(CapBytes, DeletingReservedRowsNamesThePathsThatHadNone) {
  CapCache c;
  // 600 reserved files, more than one statement binds, the last one with a second row.
  c.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
      "INSERT INTO attachments (account_id, mail_id, idx, path, size, mail_ord, evicting) "
      "SELECT 'a', 'm' || i, 0, '/att/f' || i, 10, i, 1 FROM n");
  c.exec("INSERT INTO attachments (account_id, mail_id, idx, path, size, mail_ord, evicting) "
         "VALUES ('a', 'm599', 1, '/att/f599', 10, 599, 1)");
  const std::string kept = c.file("kept", 1, 7);  // not reserved: its row stays
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) paths.push_back(fmt::format("/att/f{}", i));
  paths.insert(paths.begin() + 250, kept);
  paths.push_back("/att/gone");
  c.with_conn([&](db::Database& conn) {
    const DeletedRows rows = delete_reserved_rows(conn, paths);
    EXPECT_EQ(rows.absent, (std::vector<std::string>{kept, "/att/gone"}));
    EXPECT_TRUE(rows.failed.empty());
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM attachments"), 1);
    EXPECT_EQ(query_int(conn, "SELECT files FROM cache_bytes"), 7);
    EXPECT_EQ(query_int(conn, "SELECT files_free FROM cache_bytes"), 7);
    EXPECT_TRUE(delete_reserved_rows(conn, {}).absent.empty());
  });
  EXPECT_TRUE(c.has_file(kept));
}

TEST(CapBytes, OnlyFilesDirectlyInTheAttachmentFolderAreOurs) {
  const fs::path dir = "/data/mail-attach-u";
  struct Case {
    const char* file;
    bool ours;
  };
  const Case cases[] = {
      {"/data/mail-attach-u/abc-0.pdf", true}, {"/data/mail-attach-u/./abc-0", true},
      {"/data/mail-attach-u/../x", false},     {"/data/mail-attach-u/oversize/x", false},
      {"/data/mail-attach-uv/x", false},       {"/etc/passwd", false},
      {"/data/mail-attach-u", false},          {"/data/mail-attach-u/", false},
      {"mail-attach-u/x", false},              {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(in_attach_dir(dir, k.file), k.ours) << k.file;
  EXPECT_TRUE(in_attach_dir(fs::path("/data/mail-attach-u/"), "/data/mail-attach-u/f"));
  EXPECT_FALSE(in_attach_dir(std::nullopt, "/data/mail-attach-u/f"));
}

}  // namespace
}  // namespace mvx::mail
