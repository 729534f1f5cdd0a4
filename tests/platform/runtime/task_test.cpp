/*
 * Starts bodies as tasks and checks what join hands back: the value, the body's own error, or an
 * error for an abort, an expired wait or an exception. Two contexts are involved and must not be
 * confused. The one passed to the body is cancelled by abort or through its parent, while the one
 * passed to join limits only the waiter and leaves the task running. Bodies that capture locals by
 * reference are joined before those locals go away.
 */
#include "platform/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/timeout.h"
#include "test_util.h"

namespace mvx::rt {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_since;
using testing::kPrompt;

// rfind with position 0 can match only at the very start, so it does not search the rest of s. An
// s shorter than prefix gives false.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(TaskTest, JoinGivesTheValueAndFlattensResults) {
  auto plain = spawn([](const Context&) { return 42; });
  // decltype does not evaluate its operand, so no join happens here and the result is still there
  // for the real one below.
  static_assert(std::is_same_v<decltype(plain.join(Context::background())), Result<int>>);
  auto r = plain.join(Context::background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);

  auto ok = spawn([](const Context&) -> Result<std::string> { return std::string("done"); });
  // A body that returns a Result is not wrapped a second time: the type is Result<std::string>,
  // not a Result of a Result.
  static_assert(std::is_same_v<decltype(ok.join(Context::background())), Result<std::string>>);
  auto r2 = ok.join(Context::background());
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, "done");

  auto failed = spawn([](const Context&) -> Result<int> { return make_error("нет сети"); });
  auto r3 = failed.join(Context::background());
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().message, "нет сети");

  std::atomic<bool> ran{false};
  auto nothing = spawn_blocking([&](const Context&) { ran = true; });
  // A body without a return value joins as a plain Status.
  static_assert(std::is_same_v<decltype(nothing.join(Context::background())), Status>);
  EXPECT_TRUE(nothing.join(Context::background()).ok());
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(nothing.finished());

  auto status = spawn([](const Context&) -> Status { return make_error("x"); });
  static_assert(std::is_same_v<decltype(status.join(Context::background())), Status>);
  EXPECT_FALSE(status.join(Context::background()).ok());
}

TEST(TaskTest, AbortEndsBlockingCallsAndJoinAnswersCancelled) {
  auto start = Clock::now();
  auto sleeper = spawn([](const Context& ctx) -> Status { return ctx.sleep_for(30s); });
  // This body returns nothing and ends normally once cancelled. Its join still answers Cancelled,
  // unlike an aborted body that returns a value.
  auto looper = spawn([](const Context& ctx) {
    while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
  });
  // An aborted task whose own error was not cancellation still reads as cancelled.
  auto other_error = spawn([](const Context& ctx) -> Result<int> {
    (void)ctx.sleep_for(30s);
    // Reached as soon as abort cuts the sleep short. join has to replace this message with one
    // that starts with "cancelled: ".
    return make_error("соединение сброшено");
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(sleeper.finished());
  sleeper.abort();
  looper.abort();
  other_error.abort();
  EXPECT_TRUE(sleeper.context().cancelled());

  for (Status s : {sleeper.join(Context::background()), looper.join(Context::background())}) {
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(ErrorKind::Cancelled));
    EXPECT_TRUE(starts_with(s.error().message, "cancelled: "));
  }
  auto r = other_error.join(Context::background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error().message, "cancelled: "));
  // The bodies would sleep for 30s, so finishing within 3s shows that abort interrupted them.
  EXPECT_LT(elapsed_since(start), kPrompt);
}

TEST(TaskTest, AbortedTaskThatStillSucceededKeepsItsValue) {
  // started makes sure that abort meets a running body, and go holds the body back until abort has
  // been called. The body ignores its context, so it can still succeed.
  std::atomic<bool> started{false}, go{false};
  auto t = spawn([&](const Context&) -> Result<int> {
    started = true;
    while (!go) std::this_thread::sleep_for(1ms);
    return 7;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  t.abort();
  go = true;
  auto r = t.join(Context::background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);

  // Abort after the end changes nothing.
  auto again = spawn([](const Context&) { return 5; });
  while (!again.finished()) std::this_thread::sleep_for(1ms);
  again.abort();
  auto r2 = again.join(Context::background());
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, 5);
}

TEST(TaskTest, JoinHonoursTheWaitersContextAndTheTaskRunsOn) {
  auto t = spawn([](const Context& ctx) -> Result<int> {
    // Passes the sleep's error on as the body's result, so an abort makes the task end as
    // Cancelled and the return below is not reached.
    MVX_TRY(ctx.sleep_for(30s));
    return 1;
  });
  // Only the wait runs out here. The task goes on and its result is not used up, which is why the
  // same handle can be joined again below.
  auto r = t.join(Context::background().with_timeout(20ms));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_FALSE(t.finished());

  Context waiter = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    waiter.cancel();
  });
  r = t.join(waiter);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_FALSE(t.finished());

  // The limit is given as a duration here and not through a context, but the waiter gets a timeout
  // error all the same.
  r = t.join_for(10ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(starts_with(r.error().message, "timeout: "));

  t.abort();
  r = t.join(Context::background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  // The result is handed out once.
  r = t.join(Context::background());
  ASSERT_FALSE(r.ok());
  // The kind has to differ from the join before, or a result handed out twice would look the same
  // as one that is gone.
  EXPECT_FALSE(r.error().is(ErrorKind::Cancelled));
}

TEST(TaskTest, CancellingTheParentReachesTheTask) {
  Context parent = Context::background().with_cancel();
  auto t = spawn([](const Context& ctx) -> Status { return ctx.sleep_for(30s); }, parent);
  parent.cancel();
  Status s = t.join(Context::background());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Cancelled));
}

TEST(TaskTest, ExceptionIsReportedAndJoinAnswersAnError) {
  std::mutex mu;
  std::vector<std::string> reports;
  set_task_failure_hook([&](std::string_view what) {
    std::lock_guard g(mu);
    // Makes a string of its own, since the view need not stay valid after the hook returns.
    reports.emplace_back(what);
  });
  auto thrower = spawn([](const Context&) -> Result<int> { throw std::runtime_error("сломалось"); });
  auto odd = spawn_blocking([](const Context&) -> int { throw 3; });
  auto r = thrower.join(Context::background());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("сломалось"), std::string::npos);
  EXPECT_FALSE(odd.join(Context::background()).ok());
  set_task_failure_hook(nullptr);
  std::lock_guard g(mu);
  // Read without polling: both reports have to be in before the joins return.
  ASSERT_EQ(reports.size(), 2u);
  // The two tasks may report in either order, so this picks the entry that is not the first task's
  // message.
  EXPECT_EQ(reports[0] == "сломалось" ? reports[1] : reports[0], "unknown exception");
}

TEST(TaskTest, TaskCapturesAreReleasedBeforeJoinReturns) {
  auto shared = std::make_shared<int>(1);
  auto owned = std::make_unique<int>(2);  // move-only bodies are fine
  auto t = spawn([shared, owned = std::move(owned)](const Context&) { return *shared + *owned; });
  auto r = t.join(Context::background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
  // A body still alive after join would hold a second reference and make this 2. Callers may rely
  // on captures being gone by then.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(TaskTest, JoiningItselfOrAnEmptyHandleFailsInsteadOfHanging) {
  // A default-made handle has no task behind it: join gives an error, the context reads as
  // cancelled and abort does nothing.
  Task<void> empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_FALSE(empty.join(Context::background()).ok());
  EXPECT_TRUE(empty.context().cancelled());
  empty.abort();

  // The body needs its own handle, which exists only after spawn returns, so both sides share this
  // slot.
  auto slot = std::make_shared<std::optional<Task<Status>>>();
  std::mutex mu;
  // Locked before spawn, because the body could otherwise run first and read an empty slot.
  std::unique_lock hold(mu);
  *slot = spawn([slot, &mu](const Context&) -> Status {
    std::lock_guard g(mu);  // waits until the handle is stored
    return (*slot)->join(Context::background().with_timeout(5s));
  });
  hold.unlock();
  Status s = (*slot)->join(Context::background());
  ASSERT_FALSE(s.ok());
  // Compares the message because an undetected self-join would fail as well, with a timeout after
  // 5s.
  EXPECT_EQ(s.error().message, detail::task_self_join_error().message);
}

TEST(TaskTest, RunBlockingAndTimeoutHelpers) {
  int local = 20;
  // The body's result comes back from this call, so local is still alive whenever the body reads
  // it.
  auto r = run_blocking(Context::background(), [&](const Context&) { return local + 1; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 21);

  Status s = with_timeout(Context::background(), 20ms, [](const Context& c) { return c.sleep_for(30s); });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Timeout));

  int attempts = 0;
  // Calls the body until it returns true: false on attempts 1 and 2, true on 3, and no further
  // call after that.
  EXPECT_TRUE(retry_every(Context::background(), 1ms, 5s, [&](const Context&) { return ++attempts == 3; }).ok());
  EXPECT_EQ(attempts, 3);
  s = retry_every(Context::background(), 5ms, 30ms, [](const Context&) { return false; });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Timeout));
}

}  // namespace
}  // namespace mvx::rt
