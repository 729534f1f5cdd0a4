// What the mail database's work leaves in memory goes once the database has been left alone:
// the page cache empties, the rows stay, and the cache that goes stops its wait at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "mail/mail_memory.h"
#include "mail/mail_rows.h"
#include "cap_test_support.h"

namespace mvx::mail {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The bytes of the open database's page cache, read without a use of the database (a use
// would restart the idle time).
int64_t cache_bytes(MailCache& cache) {
  auto slot = cache.db.lock(test_ctx());
  if (!slot.ok() || !(*slot)->has_value()) return -1;
  return (**slot)->conn.cache_used_bytes();
}

std::string page_of(int from, int n) {
  std::string items;
  for (int i = from; i < from + n; ++i) {
    if (!items.empty()) items += ',';
    items += fmt::format(R"({{"id":"m{}","subject":"Subject {}","preview":"A short preview of the message body",)"
                         R"("conversation_id":"c{}","sort_key":{}}})", i, i, i / 10, i);
  }
  return R"({"folder":"inbox","items":[)" + items + "]}";
}

// Polls for up to `limit` until the page cache holds less than `below` bytes; what it holds then.
int64_t wait_cache_below(MailCache& cache, int64_t below, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int64_t now = cache_bytes(cache);
  while (now >= below && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = cache_bytes(cache);
  }
  return now;
}

TEST(MailMemory, AnIdleDatabaseGivesBackItsPageCacheAndKeepsItsRows) {
  CapCache c;
  c.cache.idle_release.after = 500ms;
  const uint64_t gen = c.cache.epoch();
  for (int p = 0; p < 5; ++p) ASSERT_TRUE(upsert_list(test_ctx(), c.cache, c.db_path, "a", gen, page_of(p * 1000, 1000)).ok());
  const int64_t held = cache_bytes(c.cache);
  ASSERT_GT(held, 256 * 1024) << "the writes should leave pages in the cache";

  const int64_t after = wait_cache_below(c.cache, held / 8, 15s);
  EXPECT_LT(after, held / 8) << "held " << held << " bytes before the idle time";
  // A read of every row brings the pages back, and its idle time ends with another release.
  EXPECT_EQ(c.scalar("SELECT count(*) FROM messages WHERE preview <> ''"), 5000);
  EXPECT_GT(cache_bytes(c.cache), held / 4);
  EXPECT_LT(wait_cache_below(c.cache, held / 8, 15s), held / 8);
}

TEST(MailMemory, ReleasingNowWorksWithAndWithoutAnOpenDatabase) {
  CapCache c;
  c.cache.idle_release.after = std::chrono::hours(1);
  EXPECT_TRUE(release_mail_memory(test_ctx(), c.cache).ok());  // nothing open yet
  ASSERT_TRUE(upsert_list(test_ctx(), c.cache, c.db_path, "a", c.cache.epoch(), page_of(0, 1000)).ok());
  const int64_t held = cache_bytes(c.cache);
  ASSERT_GT(held, 64 * 1024);
  ASSERT_TRUE(release_mail_memory(test_ctx(), c.cache).ok());
  EXPECT_LT(cache_bytes(c.cache), held / 8);
  EXPECT_EQ(c.scalar("SELECT count(*) FROM messages"), 1000);
  // The kept page parser was emptied too: the next page is read as well as the first.
  ASSERT_TRUE(upsert_list(test_ctx(), c.cache, c.db_path, "a", c.cache.epoch(), page_of(1000, 1000)).ok());
  EXPECT_EQ(c.scalar("SELECT count(*) FROM messages"), 2000);
}

// A cache whose wait has hours to run goes at once, and nothing of it is used afterwards.
TEST(MailMemory, ACacheGoesAtOnceWhileItsWaitRuns) {
  const auto started = std::chrono::steady_clock::now();
  {
    CapCache c;
    c.cache.idle_release.after = std::chrono::hours(1);
    ASSERT_TRUE(upsert_list(test_ctx(), c.cache, c.db_path, "a", c.cache.epoch(), page_of(0, 10)).ok());
    std::lock_guard g(c.cache.idle_release.mu);
    EXPECT_TRUE(c.cache.idle_release.waiting);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace mvx::mail
