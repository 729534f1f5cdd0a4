/*
 * Checks the three ways a transaction id comes about: random, taken from the caller, or drawn from
 * a counter. An empty caller id falls back to the random form, so both tests share one shape
 * check. TXN_COUNTER belongs to the whole process, so the counter test reads its value first and
 * compares relative to it.
 */
#include "send/txn.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mvx::send {
namespace {

bool is_lower_hex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(Txn, RandomIdsAreVersionFourUuidsWithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_txn();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_TRUE(is_lower_hex(id)) << id;
    EXPECT_EQ(id[12], '4') << id;                        // version nibble
    // The variant's top two bits are 10, which leaves 8, 9, a or b for this digit.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Txn, CallerIdIsKeptByteForByteAndEmptyMeansRandom) {
  EXPECT_EQ(or_new_txn(std::string("a/b?c#d%e \xD0\xB9")), "a/b?c#d%e \xD0\xB9");
  for (const std::optional<std::string>& none : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const std::string id = or_new_txn(none);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(is_lower_hex(id));
  }
}

TEST(Txn, CounterIdsDifferWithinOneMillisecondAndAcrossThreads) {
  const uint64_t before = TXN_COUNTER.load();
  const std::string a = next_txn();
  const std::string b = next_txn();
  ASSERT_TRUE(a.starts_with("mvx"));
  EXPECT_TRUE(a.ends_with("-" + std::to_string(before))) << a;
  EXPECT_TRUE(b.ends_with("-" + std::to_string(before + 1))) << b;
  // In mvx1700000000000-7 the hyphen is at index 16, so 16 - 3 = 13 characters are cut out.
  const std::string millis = a.substr(3, a.find('-') - 3);
  EXPECT_GE(millis.size(), 13u);

  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, so no lock is needed.
      for (int i = 0; i < 500; ++i) ids[t].push_back(next_txn());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace mvx::send
