// The absent memo, the per-type write-lock registry and the list helpers of account data.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "session/account_data.h"

namespace mvx::session {
namespace {

using std::chrono::seconds;

class AbsentMemoTest : public ::testing::Test {
 protected:
  void SetUp() override { account_data_absent_reset(); }
  void record(const AccountDataMemoKey& key, Clock::time_point at) {
    note_account_data_absent(key, true, account_data_gen(), at);
  }
  const Clock::time_point t0 = Clock::now();
  const AccountDataMemoKey key{"@alice:example.org", "raveda.quorvel.call.dnd"};
};

TEST_F(AbsentMemoTest, AnAbsentAnswerIsFreshForSixHundredSeconds) {
  EXPECT_FALSE(account_data_absent_fresh(key, t0));
  record(key, t0);
  EXPECT_TRUE(account_data_absent_fresh(key, t0));
  EXPECT_TRUE(account_data_absent_fresh(key, t0 + seconds(599)));
  EXPECT_FALSE(account_data_absent_fresh(key, t0 + seconds(600)));
  // Kept apart per user and type.
  EXPECT_FALSE(account_data_absent_fresh({"@bob:example.org", key.type}, t0));
  EXPECT_FALSE(account_data_absent_fresh({key.user_id, "m.direct"}, t0));
  // A later server answer with content removes the record.
  note_account_data_absent(key, false, account_data_gen(), t0 + seconds(1));
  EXPECT_FALSE(account_data_absent_fresh(key, t0 + seconds(1)));
}

TEST_F(AbsentMemoTest, AnswersThatStartedBeforeAResetOrWithoutAUserAreNotRecorded) {
  const uint64_t before = account_data_gen();
  account_data_absent_reset();  // a write or a client change during the request
  EXPECT_EQ(account_data_gen(), before + 1);
  note_account_data_absent(key, true, before, t0);
  EXPECT_FALSE(account_data_absent_fresh(key, t0));

  record({"", key.type}, t0);
  EXPECT_FALSE(account_data_absent_fresh({"", key.type}, t0));

  // A stale "present" answer does not remove a record made after the reset either.
  record(key, t0);
  note_account_data_absent(key, false, before, t0);
  EXPECT_TRUE(account_data_absent_fresh(key, t0));
  account_data_absent_reset();
  EXPECT_FALSE(account_data_absent_fresh(key, t0));
}

TEST_F(AbsentMemoTest, AFullMemoDropsStaleRecordsFirstAndOtherwiseStartsOver) {
  auto nth = [](int i) { return AccountDataMemoKey{"@alice:example.org", fmt::format("t.{}", i)}; };
  // 10 stale and 246 fresh records: the next one only pushes out the stale ones.
  for (int i = 0; i < 10; ++i) record(nth(i), t0 - seconds(700));
  for (int i = 10; i < 256; ++i) record(nth(i), t0);
  record(nth(256), t0);
  EXPECT_TRUE(account_data_absent_fresh(nth(10), t0));
  EXPECT_TRUE(account_data_absent_fresh(nth(256), t0));
  // Now 247 fresh; 9 more make 256 fresh ones, and the next empties the memo first.
  for (int i = 257; i < 266; ++i) record(nth(i), t0);
  EXPECT_TRUE(account_data_absent_fresh(nth(10), t0));
  record(nth(266), t0);
  EXPECT_FALSE(account_data_absent_fresh(nth(10), t0));
  EXPECT_FALSE(account_data_absent_fresh(nth(265), t0));
  EXPECT_TRUE(account_data_absent_fresh(nth(266), t0));
}

TEST(AccountDataWriteLock, OneMutexPerUserAndTypeAndUnusedOnesAreSwept) {
  auto a = account_data_write_lock_for("@alice:example.org", "raveda.quorvel.call.dnd");
  EXPECT_EQ(a, account_data_write_lock_for("@alice:example.org", "raveda.quorvel.call.dnd"));
  EXPECT_NE(a, account_data_write_lock_for("@alice:example.org", "raveda.quorvel.favourites"));
  EXPECT_NE(a, account_data_write_lock_for("@bob:example.org", "raveda.quorvel.call.dnd"));
  // The separator keeps "user + type" pairs apart that would join to the same text.
  EXPECT_NE(account_data_write_lock_for("@a:b", "cx"), account_data_write_lock_for("@a:bc", "x"));

  // Holding one type's lock does not block another's.
  auto held = a->try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(account_data_write_lock_for("@alice:example.org", "raveda.quorvel.favourites")->try_lock().has_value());
  EXPECT_FALSE(account_data_write_lock_for("@alice:example.org", "raveda.quorvel.call.dnd")->try_lock().has_value());

  std::vector<std::shared_ptr<rt::AsyncMutex<>>> in_use;
  for (int i = 0; i < 70; ++i) in_use.push_back(account_data_write_lock_for("@alice:example.org", fmt::format("sweep.{}", i)));
  EXPECT_GT(account_data_write_lock_count(), 70u);  // locks in use are never swept
  in_use.clear();
  auto fresh = account_data_write_lock_for("@alice:example.org", "after-sweep");
  // Only the lock still referenced outside the registry survives the sweep, plus the new one.
  EXPECT_EQ(account_data_write_lock_count(), 2u);
  EXPECT_EQ(a, account_data_write_lock_for("@alice:example.org", "raveda.quorvel.call.dnd"));
}

TEST(AccountDataJson, ListHelpers) {
  EXPECT_EQ(json_string_array(nlohmann::json::parse(R"(["a", 1, null, "b", {"c": 1}])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_string_array(nlohmann::json::parse(R"({"a": "b"})")).empty());
  EXPECT_EQ(json_object_keys(nlohmann::json::parse(R"({"b": 1, "a": 2, "B": 3, "я": 4})")),
            (std::vector<std::string>{"B", "a", "b", "я"}));
  EXPECT_TRUE(json_object_keys(nlohmann::json::parse("[1]")).empty());
}

}  // namespace
}  // namespace mvx::session
