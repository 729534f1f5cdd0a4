// The lane scheduler: the grant rule as a table, then real waiters on threads: arrival order
// of Ui tickets, the order of a mixed crowd, cancelled waiters, and no starvation of a write
// under a steady stream of reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mail/db_lanes.h"

namespace mvx::mail {
namespace {

using namespace std::chrono_literals;

// Builds a LaneState from positional values so that a table row fits on one line. The ticket set
// is taken by value and moved in. busy defaults to false, because a single row needs a held
// permit.
LaneState state(uint32_t reads, std::set<uint64_t> ui, uint32_t writes, uint32_t streak, bool busy = false) {
  LaneState s;
  s.waiting_read = reads;
  s.ui_tickets = std::move(ui);
  s.waiting_write = writes;
  s.read_streak = streak;
  s.busy = busy;
  return s;
}

TEST(LaneRule, Table) {
  struct Case {
    // Printed when the row fails, since the loop's EXPECT_EQ alone would not tell which row it
    // was.
    const char* what;
    LaneState s;
    Lane lane;
    // Matters for the Ui rows, where it says which waiter is asking; the Read and Write rows pass
    // 0.
    uint64_t ticket;
    bool granted;
  };
  // Several rows put the same state to two lanes, so that one is granted and the other refused.
  // With one read, one write and a streak of 8, Read gets false and Write gets true. The last row
  // holds the largest uint32_t: a rule that compared the streak with 8 for equality would grant
  // the read there and fail.
  const std::vector<Case> cases = {
      {"idle read", state(1, {}, 0, 0), Lane::Read, 0, true},
      {"idle ui", state(0, {3}, 0, 0), Lane::Ui, 3, true},
      {"idle write", state(0, {}, 1, 0), Lane::Write, 0, true},
      {"nobody while busy", state(1, {}, 0, 0, true), Lane::Read, 0, false},
      {"read before ui under 8", state(1, {0}, 1, 7), Lane::Read, 0, true},
      {"ui waits for reads under 8", state(1, {0}, 0, 7), Lane::Ui, 0, false},
      {"read yields at 8 to a write", state(1, {}, 1, 8), Lane::Read, 0, false},
      {"write goes at 8", state(1, {}, 1, 8), Lane::Write, 0, true},
      {"read yields at 8 to a ticket", state(1, {4}, 0, 8), Lane::Read, 0, false},
      {"read goes on at 8 when alone", state(1, {}, 0, 8), Lane::Read, 0, true},
      {"smallest ticket at 8", state(3, {4, 5}, 1, 8), Lane::Ui, 4, true},
      {"later ticket waits", state(3, {4, 5}, 1, 8), Lane::Ui, 5, false},
      {"write waits for tickets", state(3, {4}, 1, 8), Lane::Write, 0, false},
      {"ui before write without reads", state(0, {9}, 1, 0), Lane::Ui, 9, true},
      {"write after ui without reads", state(0, {9}, 1, 0), Lane::Write, 0, false},
      {"saturated streak still yields", state(1, {}, 1, 4294967295u), Lane::Read, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lane_grantable(c.s, c.lane, c.ticket), c.granted) << c.what;
}

// Every call starts a new 10 s deadline, so an acquire that is never granted ends as a failed
// permit instead of hanging the join that waits for its thread.
Context ctx() { return Context::background().with_timeout(10s); }

// Waits until the state satisfies `pred` (registrations happen on other threads).
template <class P>
void wait_state(const DbLanes& lanes, P pred) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred(lanes.snapshot())) {
    // ASSERT_LT needs a void function and returns from this one only. After a timeout the calling
    // test carries on, with the failure recorded.
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "waiters did not register";
    std::this_thread::sleep_for(1ms);
  }
}

// Threads add their entry while they still hold their permit, so the order of entries is the order
// of grants. The tests read `order` without the mutex, which is correct only after the writing
// threads are joined.
struct Log {
  std::mutex mu;
  std::vector<std::string> order;
  void add(std::string s) {
    std::lock_guard g(mu);
    order.push_back(std::move(s));
  }
};

TEST(DbLanes, IdleGrantsAtOnceAndReleaseFrees) {
  DbLanes lanes;
  for (Lane lane : {Lane::Read, Lane::Ui, Lane::Write}) {
    // The permit dies at the end of each pass, and that is what lets the next lane find the
    // scheduler idle.
    auto p = lanes.acquire(ctx(), lane);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(lanes.snapshot().busy);
  }
  EXPECT_FALSE(lanes.snapshot().busy);
  EXPECT_EQ(lanes.snapshot().read_streak, 0u);  // the Write grant restarted it
}

TEST(DbLanes, MixedCrowdFollowsTheRule) {
  DbLanes lanes;
  Log log;
  // Keeps everyone waiting until the whole crowd has registered. Being a Write grant it also
  // leaves the read streak at 0, so the reads below are counted from the start.
  auto holder = lanes.acquire(ctx(), Lane::Write);
  ASSERT_TRUE(holder.ok());
  std::vector<std::thread> threads;
  auto spawn = [&](Lane lane, std::string name) {
    // lane and name are copied because they are parameters of spawn and are gone once it returns,
    // while the thread may not have run yet. lanes and log outlive the join.
    threads.emplace_back([&, lane, name] {
      auto p = lanes.acquire(ctx(), lane);
      ASSERT_TRUE(p.ok());
      log.add(name);
      std::this_thread::sleep_for(1ms);
    });
  };
  // Ui tickets in a known order: each registers before the next starts.
  for (int i = 0; i < 3; ++i) {
    spawn(Lane::Ui, "U" + std::to_string(i));
    wait_state(lanes, [i](const LaneState& s) { return s.ui_tickets.size() == static_cast<size_t>(i + 1); });
  }
  // Writers and readers share one name per lane, so their order among themselves does not show in
  // the log and they need no staggered start.
  for (int i = 0; i < 2; ++i) spawn(Lane::Write, "W");
  for (int i = 0; i < 12; ++i) spawn(Lane::Read, "R");
  // Releasing before all 17 waiters are registered would let the first grants choose from a
  // smaller crowd, and the order would vary from run to run.
  wait_state(lanes, [](const LaneState& s) { return s.waiting_read == 12 && s.waiting_write == 2; });
  holder->release();
  for (auto& t : threads) t.join();
  // Eight reads bring the streak to 8, so U0 takes a turn and the streak restarts. The other four
  // reads follow and reach only 4. With no reads left, U1 and U2 go by ticket, and the writes go
  // last because they wait for every ticket.
  const std::vector<std::string> expected = {"R", "R", "R", "R", "R", "R", "R", "R", "U0", "R", "R",
                                             "R", "R", "U1", "U2", "W", "W"};
  EXPECT_EQ(log.order, expected);
  const auto s = lanes.snapshot();
  EXPECT_EQ(s.waiting_read, 0u);
  EXPECT_EQ(s.waiting_write, 0u);
  EXPECT_TRUE(s.ui_tickets.empty());
}

TEST(DbLanes, CancelledWaitersLeaveNothingBehind) {
  DbLanes lanes;
  auto holder = lanes.acquire(ctx(), Lane::Read);
  ASSERT_TRUE(holder.ok());
  // A Ui waiter holding the smallest ticket and a reader, both cancelled while they wait.
  auto ui_ctx = ctx().with_cancel();
  auto read_ctx = ctx().with_cancel();
  Status ui_result, read_result;
  std::thread ui([&] { ui_result = lanes.acquire(ui_ctx, Lane::Ui).ok() ? Status{} : Status(make_error("x")); });
  wait_state(lanes, [](const LaneState& s) { return s.ui_tickets.size() == 1; });
  std::thread reader([&] { read_result = lanes.acquire(read_ctx, Lane::Read).ok() ? Status{} : Status(make_error("x")); });
  wait_state(lanes, [](const LaneState& s) { return s.waiting_read == 1; });
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto p = lanes.acquire(ctx(), Lane::Write);
    wrote = p.ok();
  });
  wait_state(lanes, [](const LaneState& s) { return s.waiting_write == 1; });
  // The holder still has the permit here, so the two waiters can end only by cancellation and not
  // by a grant.
  ui_ctx.cancel();
  read_ctx.cancel();
  // The results are plain variables written by the threads, so they may be read only after the
  // joins.
  ui.join();
  reader.join();
  EXPECT_FALSE(ui_result.ok());
  EXPECT_FALSE(read_result.ok());
  const auto s = lanes.snapshot();
  EXPECT_TRUE(s.ui_tickets.empty());
  EXPECT_EQ(s.waiting_read, 0u);
  // The writer was held back only by the two withdrawn waiters and the permit.
  holder->release();
  // A ticket left behind would keep the writer waiting until its own deadline, and `wrote` would
  // stay false. The join also ends the writer's permit, which the busy check below relies on.
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(lanes.snapshot().busy);
}

TEST(DbLanes, DeadlineEndsAWaitWithTheContextError) {
  DbLanes lanes;
  auto holder = lanes.acquire(ctx(), Lane::Write);
  ASSERT_TRUE(holder.ok());
  // The holder keeps its permit for the whole test, so only the 30 ms deadline can end this wait.
  // The ticket must go with it, or it would block later writes.
  auto p = lanes.acquire(Context::background().with_timeout(30ms), Lane::Ui);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, ErrorKind::Timeout);
  EXPECT_TRUE(lanes.snapshot().ui_tickets.empty());
}

TEST(DbLanes, SteadyReadsDoNotStarveUiOrWrites) {
  DbLanes lanes;
  Log log;
  auto holder = lanes.acquire(ctx(), Lane::Write);
  ASSERT_TRUE(holder.ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Each reader asks again as soon as its permit is gone, so reads keep arriving while the
      // others wait.
      while (!stop) {
        auto p = lanes.acquire(ctx(), Lane::Read);
        if (!p.ok()) return;
        log.add("R");
        std::this_thread::sleep_for(100us);
      }
    });
  }
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&, i] {
      auto p = lanes.acquire(ctx(), i == 0 ? Lane::Write : Lane::Ui);
      ASSERT_TRUE(p.ok());
      log.add(i == 0 ? "W" : "U");
    });
  }
  // The limit of 8 reads per turn holds only for waiters already registered, so the count must not
  // start before all seven are in.
  wait_state(lanes, [](const LaneState& s) { return s.waiting_write == 1 && s.ui_tickets.size() == 2 && s.waiting_read == 4; });
  holder->release();
  for (auto& t : others) t.join();  // each got its turn while the reads went on
  stop = true;
  for (auto& t : readers) t.join();
  // All three waited from the start, so at most 8 reads come before each of them, and the
  // write comes after both Ui requests.
  size_t run = 0;
  std::vector<std::string> non_reads;
  for (const auto& e : log.order) {
    if (e == "R") {
      ++run;
      continue;
    }
    non_reads.push_back(e);
    // `run` counts the reads since the last other entry. The longest log that passes is 8 reads,
    // U, 8 reads, U, 8 reads, W; reads after the W are not checked.
    EXPECT_LE(run, kReadStreakLimit);
    run = 0;
  }
  EXPECT_EQ(non_reads, (std::vector<std::string>{"U", "U", "W"}));
}

}  // namespace
}  // namespace mvx::mail
