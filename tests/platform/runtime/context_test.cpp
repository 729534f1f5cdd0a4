/*
 * Exercises a context that hands cancellation and deadlines down a tree of children. Cancelling a
 * context reaches its descendants but not its parent or siblings, and a child can only shorten the
 * deadline it inherits. Sleeps and condition variable waits end early when the context does, with
 * an error that tells cancellation from timeout. Callbacks can be tied to cancellation through a
 * guard, and the later tests check that once the guard is dropped its callback is neither running
 * nor able to start, even with several threads racing.
 */
#include "platform/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.h"

namespace mvx {
namespace {

using namespace std::chrono_literals;
using rt::testing::elapsed_since;
using rt::testing::kPrompt;

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  Context root = Context::background();
  Context child = root.with_cancel();
  Context grandchild = child.with_timeout(10s);
  Context sibling = root.with_cancel();

  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
  // A child made from a cancelled parent starts cancelled.
  Context late = root.with_cancel();
  EXPECT_TRUE(late.cancelled());
  Status s = late.check();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Cancelled));
  // With position 0, rfind can match only at the very start, so this is a prefix check.
  EXPECT_EQ(s.error().message.rfind("cancelled: ", 0), 0u);
}

TEST(ContextTest, CancelReachesLiveChildrenAfterManyShortLivedOnes) {
  Context root = Context::background();
  std::vector<Context> kept;
  for (int i = 0; i < 2000; ++i) {
    Context c = root.with_cancel();
    // Keeps the children made at 0, 400, 800, 1200 and 1600; the other 1995 die at once. Whatever
    // the parent does about its dead children, it must not lose these five.
    if (i % 400 == 0) kept.push_back(c);
  }
  root.cancel();
  for (const auto& c : kept) EXPECT_TRUE(c.cancelled());
}

TEST(ContextTest, DeadlinesTakeTheEarlierOfParentAndChild) {
  Context root = Context::background();
  EXPECT_FALSE(root.deadline().has_value());
  EXPECT_FALSE(root.remaining().has_value());

  Context near = root.with_timeout(50ms);
  // The child asks for 10 s but gets the parent's deadline, which comes first.
  Context far_child = near.with_timeout(10s);
  ASSERT_TRUE(far_child.deadline().has_value());
  EXPECT_EQ(*far_child.deadline(), *near.deadline());
  EXPECT_LE(*far_child.remaining(), 50ms);

  // The deadline has already passed, so the context is expired and done without being cancelled.
  // Its remaining time is 0 and not -1 ms, and the parent is unaffected.
  Context nearer = near.with_deadline(Clock::now() - 1ms);
  EXPECT_TRUE(nearer.expired());
  EXPECT_TRUE(nearer.done());
  EXPECT_FALSE(nearer.cancelled());
  EXPECT_EQ(*nearer.remaining(), 0ms);
  Status s = nearer.check();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Timeout));
  EXPECT_EQ(s.error().message.rfind("timeout: ", 0), 0u);
  EXPECT_FALSE(near.expired());
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  // Simply added to the current time, this much could wrap round into the past, and the context
  // would look expired from the start.
  Context c = Context::background().with_timeout(Millis::max());
  EXPECT_FALSE(c.expired());
  EXPECT_TRUE(c.check().ok());
}

TEST(ContextTest, SleepEndsByItsDurationDeadlineOrCancel) {
  Context root = Context::background();
  EXPECT_TRUE(root.sleep_for(5ms).ok());

  auto start = Clock::now();
  // The context ends long before the 10 s are over, so the sleep fails with Timeout. A sleep that
  // runs its full duration, as above, is ok.
  Status s = root.with_timeout(20ms).sleep_for(10s);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Timeout));
  EXPECT_LT(elapsed_since(start), kPrompt);

  // Cancelling an ancestor wakes a sleep on a descendant.
  Context parent = root.with_cancel();
  Context sleeper = parent.with_cancel().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  start = Clock::now();
  s = sleeper.sleep_for(10s);
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Cancelled));
  EXPECT_LT(elapsed_since(start), kPrompt);
}

// State shared with a waiting thread: mu guards ready, and whoever sets it must notify cv for the
// waiter to look again.
struct Waitable {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
};

TEST(ContextTest, WaitEndsWhenPredicateHoldsOrContextEnds) {
  Waitable w;
  Context root = Context::background();

  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard g(w.mu);
    w.ready = true;
    w.cv.notify_all();
  });
  {
    std::unique_lock lk(w.mu);
    EXPECT_TRUE(root.wait(lk, w.cv, [&] { return w.ready; }).ok());
    // The caller gets its lock back however the wait ends; the failing waits below check the same.
    EXPECT_TRUE(lk.owns_lock());
  }
  setter.join();

  w.ready = false;
  {
    std::unique_lock lk(w.mu);
    // The last argument limits this one wait, since root has no deadline of its own.
    Status s = root.wait(lk, w.cv, [&] { return w.ready; }, Clock::now() + 20ms);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(ErrorKind::Timeout));
    EXPECT_TRUE(lk.owns_lock());
  }

  Context ctx = root.with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  {
    std::unique_lock lk(w.mu);
    // Nobody notifies cv in this part, so the cancel itself has to wake the waiter.
    Status s = ctx.wait(lk, w.cv, [&] { return w.ready; });
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(ErrorKind::Cancelled));
    EXPECT_TRUE(lk.owns_lock());
  }
  canceller.join();
  EXPECT_LT(elapsed_since(start), kPrompt);

  // Already cancelled, predicate already true: the value wins.
  w.ready = true;
  std::unique_lock lk(w.mu);
  EXPECT_TRUE(ctx.wait(lk, w.cv, [&] { return w.ready; }).ok());
}

// The waiter returns (holding its lock) at the same moment as another thread cancels: the
// cancel callback needs that lock, and the waiter must not drop the callback while holding
// it. Repeated to hit the window; a regression hangs here.
TEST(ContextTest, WaitRacingCancelNeverDeadlocks) {
  for (int i = 0; i < 300; ++i) {
    Waitable w;
    Context ctx = Context::background().with_cancel();
    std::thread setter([&] {
      std::lock_guard g(w.mu);
      w.ready = true;
      w.cv.notify_all();
    });
    std::thread canceller([&] { ctx.cancel(); });
    {
      std::unique_lock lk(w.mu);
      Status s = ctx.wait(lk, w.cv, [&] { return w.ready; });
      EXPECT_TRUE(lk.owns_lock());
      // Either result is right, depending on whether the setter or the canceller comes first. Only
      // a hang, a lost lock or another kind of error is a failure.
      if (!s.ok()) {
        EXPECT_TRUE(s.error().is(ErrorKind::Cancelled));
      }
    }
    setter.join();
    canceller.join();
  }
}

TEST(ContextTest, CancelCallbacksRunOnceOrNeverWhenDropped) {
  Context ctx = Context::background().with_cancel();
  int fired = 0, dropped_fired = 0;
  auto guard = ctx.on_cancel([&] { ++fired; });
  {
    // The guard dies at the end of this scope, which unregisters the callback before the cancel.
    auto dropped = ctx.on_cancel([&] { ++dropped_fired; });
  }
  // Throws an int, which a handler for std::exception would not catch. The exception must not
  // escape from cancel().
  auto throws = ctx.on_cancel([] { throw 1; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped_fired, 0);

  // Registering on a cancelled context runs the callback at once.
  int late = 0;
  auto g2 = ctx.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, GuardDroppedByAnEarlierCallbackStopsItsCallback) {
  Context ctx = Context::background().with_cancel();
  auto victim_state = std::make_unique<int>(0);
  // Starts out empty so that the callback registered first can capture it by reference before it
  // is assigned.
  Context::CallbackGuard victim;
  // Registered first, so it runs first and drops the second one.
  auto first = ctx.on_cancel([&] {
    victim.reset();
    victim_state.reset();
  });
  // Would dereference a null pointer if it still ran after the first callback had reset both the
  // guard and the state.
  victim = ctx.on_cancel([&] { ++*victim_state; });
  ctx.cancel();
  EXPECT_FALSE(victim_state);
}

TEST(ContextTest, GuardDroppedInsideItsOwnCallbackDoesNotDeadlock) {
  Context ctx = Context::background().with_cancel();
  Context::CallbackGuard self;
  bool ran = false;
  self = ctx.on_cancel([&] {
    ran = true;
    // Dropping a guard normally waits for its running callback. Here that callback is the caller,
    // so waiting would never end.
    self.reset();
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, DroppingAGuardWaitsForItsRunningCallback) {
  Context ctx = Context::background().with_cancel();
  std::atomic<bool> started{false}, finished{false};
  auto guard = ctx.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  // The loop above makes sure the callback has begun, and its 30 ms sleep means it is most likely
  // still running now. The reset must block until it is through, which the finished flag proves.
  guard.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

// Guards are dropped on several threads while another thread cancels; each callback touches
// memory that its owner frees right after dropping the guard. Under AddressSanitizer a
// callback outliving its guard is a use-after-free.
TEST(ContextTest, ConcurrentGuardDropsAndCancelStress) {
  for (int round = 0; round < 100; ++round) {
    Context ctx = Context::background().with_cancel();
    std::atomic<int> go{0};
    std::vector<std::thread> owners;
    for (int t = 0; t < 4; ++t) {
      owners.emplace_back([&] {
        for (int i = 0; i < 8; ++i) {
          auto cell = std::make_unique<std::atomic<int>>(0);
          auto* p = cell.get();
          auto g = ctx.on_cancel([p] { p->fetch_add(1); });
          // Cancelling starts once two of the four owners get here, so it lands in the middle of
          // registrations and drops. Callbacks registered after it run at once.
          if (i == 4) ++go;
          // The guard has to go before the cell: once this returns, no callback can touch p any
          // more, and the memory may be freed.
          g.reset();
          cell.reset();
        }
      });
    }
    while (go.load() < 2) std::this_thread::yield();
    ctx.cancel();
    for (auto& t : owners) t.join();
  }
}

}  // namespace
}  // namespace mvx
