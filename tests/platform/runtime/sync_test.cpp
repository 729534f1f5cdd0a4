/*
 * Checks the primitives that threads use to wait for and exclude each other, and the counter that
 * marks older work as stale. A wait on a Notify or an AsyncMutex takes a Context and ends either
 * with success or with the Timeout or Cancelled error of that context. Where order matters, a test
 * first polls until a waiter is queued and then acts. Where threads race freely, it asserts only
 * what must hold for every interleaving.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/runtime/generation.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/notify.h"
#include "test_util.h"

namespace mvx::rt {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_since;
using testing::eventually;
using testing::kPrompt;

// One root context for all tests here, built on first use. It has no deadline of its own, so each
// test derives a limited or cancellable one from it.
const Context& bg() {
  static const Context c = Context::background();
  return c;
}

// ---- Notify ------------------------------------------------------------------------------

TEST(NotifyTest, NotifyOneWithoutWaiterStoresOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  // Takes the single stored permit. Had the two calls above stored two, the next wait would
  // succeed too and not run into its 10ms limit.
  EXPECT_TRUE(n.notified(bg().with_timeout(kPrompt)).ok());
  Status s = n.notified(bg().with_timeout(10ms));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Timeout));
}

TEST(NotifyTest, NotifyWaitersWakesEveryoneWaitingAndStoresNothing) {
  Notify n;
  n.notify_waiters();  // nobody waits: no effect
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      ++started;
      if (n.notified(bg().with_timeout(kPrompt)).ok()) ++woken;
    });
  // notify_waiters reaches only those already waiting, so repeat until all three are woken.
  ASSERT_TRUE(eventually([&] {
    n.notify_waiters();
    return woken.load() == 3;
  }));
  for (auto& t : waiters) t.join();
  // Some of the repeated calls above may have found nobody waiting. None of them may have left a
  // permit, so this wait has to time out.
  EXPECT_FALSE(n.notified(bg().with_timeout(5ms)).ok());
}

TEST(NotifyTest, NotifyOneWakesExactlyOneWaiter) {
  Notify n;
  std::atomic<int> woken{0};
  Context stop = bg().with_cancel();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (n.notified(stop).ok()) ++woken;
    });
  std::this_thread::sleep_for(20ms);  // usually both wait; if not, the permit goes to one
  n.notify_one();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  // Gives a wrongly woken second waiter time to show up in the count.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woken.load(), 1);
  // The waiter left over has no deadline, so join would hang without this. It returns with an
  // error and leaves woken at 1.
  stop.cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(NotifyTest, CancelledWaiterLosesNoNotification) {
  // Many rounds of: a waiter that gives up, racing a notify_one. The notification must end
  // up with someone: either the waiter took it or a later notified() finds the permit.
  for (int i = 0; i < 200; ++i) {
    Notify n;
    Context ctx = bg().with_cancel();
    // A plain bool is enough: the waiter writes it and this thread reads it only after the join.
    bool got = false;
    std::thread waiter([&] { got = n.notified(ctx).ok(); });
    std::thread canceller([&] { ctx.cancel(); });
    n.notify_one();
    waiter.join();
    canceller.join();
    if (!got) {
      EXPECT_TRUE(n.notified(bg().with_timeout(kPrompt)).ok()) << "round " << i;
    }
  }
}

// ---- AsyncMutex --------------------------------------------------------------------------

TEST(AsyncMutexTest, LockWaitsAndGivesUpOnTimeoutOrCancel) {
  AsyncMutex<int> m(5);
  auto held = m.lock(bg());
  ASSERT_TRUE(held.ok());
  // The first star opens the Result, the second reaches the value behind the guard.
  EXPECT_EQ(**held, 5);
  EXPECT_FALSE(m.try_lock().has_value());

  auto start = Clock::now();
  auto r = m.lock(bg().with_timeout(20ms));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_LT(elapsed_since(start), kPrompt);

  Context ctx = bg().with_cancel();
  std::thread canceller([&] {
    // Cancels only once the lock call is queued, so the test covers a waiter that is interrupted
    // and not a context that was cancelled beforehand.
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    ctx.cancel();
  });
  r = m.lock(ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  // A waiter that gave up has to leave the queue, or a later unlock could hand the mutex to
  // nobody.
  EXPECT_EQ(m.waiter_count(), 0u);

  // Overwriting the Result destroys the guard inside it, which unlocks the mutex and lets the
  // try_lock below succeed.
  held = make_error("released");  // drops the guard
  auto again = m.try_lock();
  ASSERT_TRUE(again.has_value());
  **again = 6;
  again.reset();
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutexTest, GuardMovesToAnotherThreadAndWaitersGetItInArrivalOrder) {
  AsyncMutex<std::vector<int>> m;
  auto first = m.lock(bg());
  ASSERT_TRUE(first.ok());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&m, i] {
      auto g = m.lock(bg().with_timeout(kPrompt));
      ASSERT_TRUE(g.ok());
      (*g)->push_back(i);
    });
    // The next thread starts only when this one is queued, which fixes the arrival order. For i =
    // 1 it waits for a count of 2; nobody leaves the queue while first holds the mutex.
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == static_cast<size_t>(i) + 1; }));
  }
  // The guard is unlocked on a thread other than the one that locked it, which a std::mutex would
  // not allow.
  std::thread other([g = std::move(first).value()]() mutable { g.unlock(); });
  other.join();
  for (auto& t : waiters) t.join();
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2}));
}

// Holders and impatient waiters race; the mutex must never be held twice nor get stuck held
// with nobody owning it (a hand-off to a waiter that just gave up must be passed on).
TEST(AsyncMutexTest, ExclusionAndHandOffUnderContention) {
  AsyncMutex<long> m(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // Odd threads wait 0, 1 or 2 ms in turn and often give up, just when a hand-off may be on
        // its way to them. Even threads wait long enough to get the mutex.
        auto ctx = (t % 2) ? bg().with_timeout(Millis(i % 3)) : bg().with_timeout(kPrompt);
        auto g = m.lock(ctx);
        if (!g.ok()) continue;
        // fetch_add returns the earlier value, so anything but 0 means that another thread is
        // inside as well.
        if (inside.fetch_add(1) != 0) overlap = true;
        ++**g;
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // All threads have ended, so a failure here would mean that a hand-off was lost and the mutex
  // stayed held.
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  // Threads 0, 2 and 4 give at least 450. The impatient ones add whatever they managed, for at
  // most 900.
  EXPECT_GE(**g, 3 * 150);  // the patient half always got it
}

TEST(AsyncMutexTest, MutexOverNothing) {
  AsyncMutex<> lock;
  auto g = lock.lock(bg());
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(lock.is_locked());
  // g itself lives on, so the release comes from this call and not from the guard's destructor.
  g->unlock();
  EXPECT_FALSE(lock.is_locked());
  static_assert(std::is_same_v<AsyncMutex<>, AsyncMutex<std::monostate>>);
}

// ---- BlockingMutex -----------------------------------------------------------------------

TEST(BlockingMutexTest, GuardGivesAccessAndExcludesOthers) {
  BlockingMutex<std::optional<std::string>> slot;
  // The guard is a temporary that lives to the end of the statement, so each of these lines locks
  // and unlocks by itself. The named guard further down keeps the lock.
  EXPECT_FALSE(slot.lock()->has_value());
  *slot.lock() = "client";
  EXPECT_EQ(slot.with([](auto& v) { return *v; }), "client");

  BlockingMutex<bool> flag{true};
  EXPECT_TRUE(*flag.lock());

  auto held = slot.lock();
  // Starts as true so that the check fails unless the other thread really tried and was refused.
  bool other_got_it = true;
  std::thread other([&] { other_got_it = slot.try_lock().has_value(); });
  other.join();
  EXPECT_FALSE(other_got_it);

  BlockingMutex<std::map<std::string, int>> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The temporary guard covers both the map lookup and the increment. The first access inserts
      // 0, and 4 threads of 500 steps make 2000.
      for (int i = 0; i < 500; ++i) ++(*counts.lock())["n"];
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts.lock()->at("n"), 2000);
}

// ---- Generation --------------------------------------------------------------------------

TEST(GenerationTest, TokensGoStaleWhenTheCounterMoves) {
  // Held by pointer so that the counter can be destroyed while its tokens live on.
  auto gen = std::make_unique<Generation>();
  EXPECT_EQ(gen->current(), 0u);
  auto first = gen->capture();
  EXPECT_TRUE(first.is_current());
  EXPECT_EQ(gen->bump(), 1u);
  EXPECT_FALSE(first.is_current());
  auto second = gen->capture();
  EXPECT_EQ(second.value(), 1u);
  EXPECT_TRUE(second.is_current());
  EXPECT_TRUE(gen->is_current(1));
  // A token that was not captured from a counter is never current.
  EXPECT_FALSE(Generation::Token().is_current());

  // A token may outlive its counter (a task that ends after its owner).
  gen.reset();
  EXPECT_TRUE(second.is_current());
}

TEST(GenerationTest, ConcurrentBumpsAreAllCounted) {
  Generation gen(10);
  std::vector<std::thread> threads;
  std::vector<uint64_t> seen(4 * 100);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes only its own 100 slots, so seen needs no lock: t = 2, i = 5 goes to
      // slot 205.
      for (int i = 0; i < 100; ++i) seen[t * 100 + i] = gen.bump();
    });
  for (auto& t : threads) t.join();
  // The start value 10 plus 4 * 100 bumps.
  EXPECT_EQ(gen.current(), 410u);
  std::sort(seen.begin(), seen.end());
  // Sorting puts equal values side by side, so a value returned twice would be found here.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // every value once
}

}  // namespace
}  // namespace mvx::rt
