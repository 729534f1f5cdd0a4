/*
 * Checks that the media cache stores its retention policy, evicts by age and by size, and returns
 * binary data intact. Each test gets a fresh directory and a hand-driven clock, so ages change
 * only when a test advances `now`. Eviction by age or total size is checked after an explicit
 * clean().
 */
#include "send/media_cache.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mvx::send {
namespace {

struct CacheFixture : ::testing::Test {
  // Must stay declared before `cache`, whose path is built from it; reverse destruction also
  // closes the cache before the directory goes.
  testutil::TempDir dir;
  MediaCache cache{dir / "matrix-store" / std::string(kMediaDbName)};
  std::atomic<int64_t> now{1'000'000};
  void SetUp() override { cache.set_clock_for_tests([this] { return now.load(); }); }
};

TEST_F(CacheFixture, PolicyReadsBackAndDefaultsUntilWritten) {
  EXPECT_EQ(cache.policy().value_or({}), default_retention_policy());
  RetentionPolicy p{std::nullopt, std::nullopt, 30 * kSecondsPerDay, std::nullopt};
  ASSERT_TRUE(cache.set_policy(p).ok());
  EXPECT_EQ(cache.policy().value_or({}), p);
  ASSERT_TRUE(cache.set_policy({}).ok());
  EXPECT_FALSE(cache.policy().value_or(default_retention_policy()).last_access_expiry_s);
}

TEST_F(CacheFixture, CleanRemovesWhatWasNotReadWithinTheExpiry) {
  ASSERT_TRUE(cache.set_policy({std::nullopt, std::nullopt, 100, std::nullopt}).ok());
  cache.put("old", "a");
  cache.put("read-again", "b");
  now += 80;
  EXPECT_EQ(cache.get("read-again"), "b");  // a read moves its last access
  cache.put("new", "c");
  // Now 110 s after the start: "old" is 110 s idle, past the limit of 100, while the other two are
  // 30 s idle.
  now += 30;
  ASSERT_TRUE(cache.clean().ok());
  EXPECT_FALSE(cache.get("old"));
  EXPECT_EQ(cache.get("read-again"), "b");
  EXPECT_EQ(cache.get("new"), "c");

  // Expiry 0: everything goes.
  ASSERT_TRUE(cache.set_policy({std::nullopt, std::nullopt, 0, std::nullopt}).ok());
  // "read-again" and "new" were read at this same clock value, so expiry 0 must remove even items
  // of age zero.
  ASSERT_TRUE(cache.clean().ok());
  EXPECT_FALSE(cache.get("read-again"));
  EXPECT_FALSE(cache.get("new"));
  EXPECT_GT(media_cache_bytes(dir / "matrix-store"), 0u);  // the database itself stays
}

TEST_F(CacheFixture, SizeLimitsKeepTheMostRecentlyRead) {
  ASSERT_TRUE(cache.set_policy({10, 6, std::nullopt, std::nullopt}).ok());
  cache.put("too-big", "1234567");
  // Seven bytes exceed the per-item limit of 6, and the item is absent before any clean().
  EXPECT_FALSE(cache.get("too-big"));
  cache.put("a", "12345");
  now += 1;
  cache.put("b", "12345");
  now += 1;
  cache.put("c", "12345");
  // Three 5-byte items make 15 against a total of 10; dropping "a", the oldest, leaves exactly 10,
  // which is allowed.
  ASSERT_TRUE(cache.clean().ok());
  EXPECT_FALSE(cache.get("a"));
  EXPECT_TRUE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
}

TEST_F(CacheFixture, BinaryItemsComeBackWhole) {
  // The explicit length is needed because the data begins with a NUL, where a C-string constructor
  // would stop.
  const std::string bytes("\0\xFF\x01ciphertext\0", 14);
  cache.put("file:mxc://hs/x", bytes);
  EXPECT_EQ(cache.get("file:mxc://hs/x"), bytes);
}

}  // namespace
}  // namespace mvx::send
