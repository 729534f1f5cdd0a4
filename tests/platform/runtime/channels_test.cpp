/*
 * Exercises three kinds of channel that carry values between threads. A watch keeps only the
 * latest value and lets each receiver track which version it has seen, a broadcast queues messages
 * for every receiver up to a capacity, and a oneshot hands over a single value. All blocking
 * receives take a context, whose timeout gives an error distinct from the one for a closed
 * channel. Values already sent are delivered before the close is reported. Many tests end one side
 * on purpose by moving it into a local that dies at once, then check what the other side sees.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/broadcast.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "test_util.h"

namespace mvx::rt {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_since;
using testing::kPrompt;

// Has no deadline, so a receive on it could block forever. The tests pass it without a timeout
// only where a value or a close is already waiting.
const Context& bg() {
  static const Context c = Context::background();
  return c;
}

// ---- Watch -------------------------------------------------------------------------------

TEST(WatchTest, ChangedWaitsForAVersionNewerThanTheOneSeen) {
  auto [tx, rx] = Watch<int>::channel(1);
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen
  EXPECT_EQ(rx.get(), 1);
  Status s = rx.changed(bg().with_timeout(10ms));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::Timeout));

  // Two sends before a look coalesce into one change with the latest value.
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  ASSERT_TRUE(rx.changed(bg()).ok());
  EXPECT_EQ(*rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());

  // A copy carries the seen version; subscribe() starts from the current one.
  tx.modify([](int& v) { v += 10; });
  // The receiver last saw 3 and the value is now 13. The copy inherits that older version and so
  // has a change to report, while the fresh subscriber counts 13 as seen.
  auto copy = rx;
  auto fresh = tx.subscribe();
  EXPECT_TRUE(copy.has_changed());
  EXPECT_FALSE(fresh.has_changed());
  // Marks the value as seen for this copy alone, which is why rx still reports a change two lines
  // below.
  EXPECT_EQ(copy.get_and_update(), 13);
  EXPECT_FALSE(copy.has_changed());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(WatchTest, ChangedIsWokenBySendFromAnotherThread) {
  auto [tx, rx] = Watch<std::string>::channel("a");
  // The thread gets its own copy of the sender. The one left in the test keeps the channel open
  // after the thread ends.
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.send("b");
  });
  auto start = Clock::now();
  ASSERT_TRUE(rx.changed(bg().with_timeout(kPrompt)).ok());
  EXPECT_EQ(rx.get(), "b");
  EXPECT_LT(elapsed_since(start), kPrompt);
  sender.join();
}

TEST(WatchTest, ClosedOnceEverySenderIsGoneAndTheLastValueSeen) {
  auto [tx, rx] = Watch<int>::channel(0);
  {
    auto second = tx;
    // The copy makes two senders, and the assignment releases the one tx held, leaving one. The
    // emptied second then dies and must not be counted as another sender gone, or the channel
    // would close here.
    tx = std::move(second);  // still one sender
  }
  tx.send(5);
  {
    auto drop = std::move(tx);
  }
  EXPECT_TRUE(rx.is_closed());
  // The channel is closed but 5 has not been seen, so this call succeeds. Only the next one, with
  // nothing new left, reports the close.
  ASSERT_TRUE(rx.changed(bg()).ok());  // the last value is still delivered
  EXPECT_EQ(rx.get(), 5);
  Status s = rx.changed(bg());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_channel_closed(s.error()));
}

TEST(WatchTest, SendWithoutReceiversReportsIt) {
  auto [tx, rx] = Watch<int>::channel(0);
  { auto gone = std::move(rx); }
  // False only says that nobody was listening. The value is stored all the same, so a later
  // subscriber starts with 1.
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(tx.get(), 1);
  EXPECT_EQ(tx.subscribe().get(), 1);
}

// The stop switch pattern: the owner keeps the sender, the task waits for true.
TEST(WatchTest, StopSwitchEndsALoopingTask) {
  auto [stop, stopped] = Watch<bool>::channel(false);
  auto task = spawn([stopped = stopped](const Context& ctx) mutable -> Result<int> {
    int rounds = 0;
    while (!stopped.get()) {
      ++rounds;
      // The 2 ms timeout merely starts another round, whereas any other error, such as a closed
      // channel, ends the task. This keeps the loop from spinning and still lets a stop wake it
      // early.
      auto r = stopped.wait_for(ctx.with_timeout(2ms), [](bool v) { return v; });
      if (!r.ok() && !r.error().is(ErrorKind::Timeout)) return std::move(r).error();
    }
    return rounds;
  });
  std::this_thread::sleep_for(10ms);
  stop.send(true);
  auto r = task.join(bg().with_timeout(kPrompt));
  ASSERT_TRUE(r.ok()) << r.error().message;
  // About five rounds fit into the 10 ms sleep, but scheduling may allow fewer, so only one is
  // demanded.
  EXPECT_GE(*r, 1);

  auto [tx, rx] = Watch<bool>::channel(false);
  { auto gone = std::move(tx); }
  // The value is false and no sender is left to change it, so the wait has to fail instead of
  // blocking forever.
  auto closed = rx.wait_for(bg(), [](bool v) { return v; });
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(is_channel_closed(closed.error()));
}

// ---- Broadcast ---------------------------------------------------------------------------

TEST(BroadcastTest, EveryReceiverSeesEveryMessageInOrder) {
  auto [tx, rx1] = Broadcast<int>::channel(8);
  auto rx2 = tx.subscribe();
  // The result is the number of receivers the message went to, here rx1 and rx2.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  for (auto* rx : {&rx1, &rx2}) {
    for (int want : {1, 2}) {
      auto r = rx->recv(bg());
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(std::get<int>(*r), want);
    }
    EXPECT_FALSE(rx->try_recv().has_value());
  }
  // A receiver made later sees only what comes after it; a copy continues where it stands.
  tx.send(3);
  auto late = tx.subscribe();
  // rx1 has read 1 and 2, so its copy continues at 3, while late starts at 4. Once the copy has
  // taken 3, only 4 is pending.
  auto copy = rx1;
  tx.send(4);
  EXPECT_EQ(std::get<int>(*late.try_recv()), 4);
  EXPECT_EQ(std::get<int>(*copy.try_recv()), 3);
  EXPECT_EQ(copy.pending(), 1u);
}

TEST(BroadcastTest, SlowReceiverLearnsHowManyItLostThenContinuesWithTheOldestKept) {
  auto [tx, rx] = Broadcast<int>::channel(3);
  auto fast = tx.subscribe();
  for (int i = 1; i <= 7; ++i) {
    tx.send(i);
    // Reading after each send keeps this receiver within the capacity of 3, so it never lags
    // although rx, on the same channel, falls behind.
    ASSERT_EQ(std::get<int>(*fast.try_recv()), i);
  }
  auto r = rx.recv(bg());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(std::holds_alternative<Lagged>(*r));
  // Seven were sent and the last three are kept, so 1 to 4 are lost. The loss is reported once,
  // ahead of the kept messages.
  EXPECT_EQ(std::get<Lagged>(*r).count, 4u);
  for (int want : {5, 6, 7}) EXPECT_EQ(std::get<int>(*rx.try_recv()), want);
  EXPECT_FALSE(rx.try_recv().has_value());

  // Lagging again after catching up counts only the new losses.
  for (int i = 8; i <= 12; ++i) tx.send(i);
  // Of 8 to 12 the channel keeps 10, 11 and 12, so 8 and 9 are lost. The earlier four are not
  // counted again.
  EXPECT_EQ(std::get<Lagged>(*rx.try_recv()), Lagged{2});
  EXPECT_EQ(std::get<int>(*rx.try_recv()), 10);
}

// A large message (a whole sync answer) must not stay in memory once everyone has it.
TEST(BroadcastTest, MessagesEveryReceiverTookAreLetGo) {
  auto [tx, rx1] = Broadcast<std::shared_ptr<int>>::channel(8);
  auto rx2 = tx.subscribe();
  auto first = std::make_shared<int>(1);
  // Shows whether the channel still holds the message without keeping it alive. The test gives up
  // its own reference by moving it into send; otherwise the pointer could never expire.
  std::weak_ptr<int> watch = first;
  tx.send(std::move(first));
  tx.send(std::make_shared<int>(2));
  ASSERT_TRUE(rx1.try_recv().has_value());
  EXPECT_FALSE(watch.expired()) << "rx2 has still to see it";
  auto copy = rx2;  // a copy stands where rx2 stands
  ASSERT_TRUE(rx2.try_recv().has_value());
  EXPECT_FALSE(watch.expired()) << "the copy has still to see it";
  { auto gone = std::move(copy); }
  // Dropping the copy must count like reading: it was the last receiver that still had the first
  // message ahead of it.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*std::get<0>(*rx1.try_recv()), 2);
  EXPECT_EQ(*std::get<0>(*rx2.try_recv()), 2);
  EXPECT_EQ(rx1.pending(), 0u);
}

TEST(BroadcastTest, RecvBlocksUntilSendAndHonoursTheContext) {
  auto [tx, rx] = Broadcast<std::string>::channel(4);
  auto r = rx.recv(bg().with_timeout(10ms));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));

  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.send("hello");
  });
  // The earlier timeout did not use up the receiver, so the same one can wait again.
  r = rx.recv(bg().with_timeout(kPrompt));
  sender.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<std::string>(*r), "hello");
}

TEST(BroadcastTest, DrainsThenReportsClosedWhenSendersAreGone) {
  auto [tx, rx] = Broadcast<int>::channel(4);
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  auto r = rx.recv(bg());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<int>(*r), 1);
  r = rx.recv(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_channel_closed(r.error()));
}

TEST(BroadcastTest, SendWithoutReceiversDropsTheMessage) {
  auto [tx, rx] = Broadcast<int>::channel(4);
  tx.send(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(2), 0u);
  auto again = tx.subscribe();
  // Message 1 was sent while a receiver existed and 2 while none did, yet a new subscriber gets
  // neither, since it starts at the current end.
  EXPECT_FALSE(again.try_recv().has_value());
  tx.send(3);
  EXPECT_EQ(std::get<int>(*again.try_recv()), 3);
}

TEST(BroadcastTest, ConcurrentSendersAndReceiversLoseNothingWithinCapacity) {
  constexpr int kPerSender = 200;
  // Room for all 400 messages, so a receiver cannot lag even if it is first scheduled after both
  // senders have finished.
  auto [tx, rx] = Broadcast<int>::channel(2 * kPerSender);
  auto rx2 = tx.subscribe();
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t)
    senders.emplace_back([tx = tx] {
      for (int i = 0; i < kPerSender; ++i) tx.send(i);
    });
  auto count = [](Broadcast<int>::Receiver& r) {
    int n = 0;
    while (n < 2 * kPerSender) {
      auto item = r.recv(Context::background().with_timeout(kPrompt));
      // A timeout, a close or a lag gives -1, so a loss fails the comparison below instead of
      // hanging the test.
      if (!item.ok() || std::holds_alternative<Lagged>(*item)) return -1;
      ++n;
    }
    return n;
  };
  int got2 = 0;
  std::thread second([&] { got2 = count(rx2); });
  int got1 = count(rx);
  second.join();
  for (auto& t : senders) t.join();
  EXPECT_EQ(got1, 2 * kPerSender);
  EXPECT_EQ(got2, 2 * kPerSender);
}

// ---- Oneshot -----------------------------------------------------------------------------

TEST(OneshotTest, DeliversOneValueOnce) {
  auto [tx, rx] = Oneshot<std::unique_ptr<int>>::channel();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send(std::make_unique<int>(9)));
    // The first send used up the sender, so this value is refused even if the receiver has not yet
    // taken the 9.
    EXPECT_FALSE(tx.send(std::make_unique<int>(10)));  // spent
    EXPECT_TRUE(tx.is_closed());
  });
  auto r = rx.recv(bg().with_timeout(kPrompt));
  sender.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 9);
  // Safe to call without a timeout, because a receiver that has had its value reports closed at
  // once.
  auto again = rx.recv(bg());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is_channel_closed(again.error()));
  EXPECT_TRUE(rx.is_closed());
}

TEST(OneshotTest, SenderDroppedWithoutSendingClosesTheReceiver) {
  auto [tx, rx] = Oneshot<int>::channel();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    // Dropping the unused sender has to wake the blocked receiver with a closed error. The check
    // against Timeout below makes sure that the wait did not simply run out.
    auto gone = std::move(tx);
  });
  auto r = rx.recv(bg().with_timeout(kPrompt));
  dropper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_channel_closed(r.error()));
  EXPECT_FALSE(r.error().is(ErrorKind::Timeout));
}

TEST(OneshotTest, ReceiverSideEndsAndContextErrors) {
  auto [tx, rx] = Oneshot<int>::channel();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.is_closed());
  auto r = rx.recv(bg().with_timeout(5ms));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  // A timed-out receive leaves the channel open, and only the loss of the receiver closes it for
  // the sender.
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));

  auto [tx2, rx2] = Oneshot<int>::channel();
  tx2.send(4);
  // The value waits in the channel until someone looks. Taking it closes the receiver, as nothing
  // more can come.
  EXPECT_EQ(rx2.try_recv(), std::optional<int>(4));
  EXPECT_TRUE(rx2.is_closed());
}

}  // namespace
}  // namespace mvx::rt
