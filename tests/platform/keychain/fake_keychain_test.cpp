// The in-memory keychain that other layers test against.
#include "platform/keychain/fake_keychain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mvx::keychain {
namespace {

using Mode = FakeKeychain::Mode;

Context ctx() { return Context::background(); }

// Renders an outcome so that one table row states everything a mode does.
std::string outcome(const Result<std::optional<std::string>>& r) {
  if (!r.ok()) return r.error().message;
  return r->has_value() ? "=" + **r : "none";
}
std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error().message; }

// One row per mode: the expected outcome of each call, in the order the test makes them.
// "existing" is seeded beforehand and "missing" is not, which matters for Locked: reading
// "existing" gives the locked code, while reading "missing" gives "none" and removing it gives
// "ok".
struct ModeCase {
  Mode mode;
  std::string get_existing, get_missing, set, remove_existing, remove_missing;
  KeychainStatus status;
};

// Each row gets a fresh FakeKeychain, so counters start at zero and one refused call cannot affect
// another row. Denied differs from Locked in that reads still work and the status stays Available;
// just the writes are refused, even the removal of an item that is not there.
TEST(FakeKeychainTest, EachModeAnswersLikeTheRealBackEnd) {
  const std::string locked(kLocked), unavailable(kUnavailable), denied(FakeKeychain::kDeniedText),
      failing(FakeKeychain::kFailingText);
  const ModeCase cases[] = {
      {Mode::Available, "=v", "none", "ok", "ok", "ok", KeychainStatus::Available},
      {Mode::Locked, locked, "none", locked, locked, "ok", KeychainStatus::Locked},
      {Mode::Unavailable, unavailable, unavailable, unavailable, unavailable, unavailable, KeychainStatus::Unavailable},
      {Mode::Denied, "=v", "none", denied, denied, denied, KeychainStatus::Available},
      {Mode::Failing, failing, failing, failing, failing, failing, KeychainStatus::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FakeKeychain kc(c.mode);
    // Seeding bypasses the mode and the counters: the item is present even under Failing, and it
    // does not add to writes("existing") below.
    kc.seed("existing", "v");
    auto existing = kc.get(ctx(), "existing");
    EXPECT_EQ(outcome(existing), c.get_existing);
    if (!existing.ok()) {
      EXPECT_EQ(existing.error().kind, ErrorKind::Keychain);
    }
    EXPECT_EQ(outcome(kc.get(ctx(), "missing")), c.get_missing);
    EXPECT_EQ(outcome(kc.set(ctx(), "new", "x")), c.set);
    EXPECT_EQ(outcome(kc.remove(ctx(), "existing")), c.remove_existing);
    EXPECT_EQ(outcome(kc.remove(ctx(), "missing")), c.remove_missing);
    EXPECT_EQ(kc.status(ctx()), c.status);
    // A refused write leaves the items as they were.
    bool writes_work = c.mode == Mode::Available;
    // One flag covers both items. Under Available "new" was stored and "existing" removed; in the
    // other four modes neither write happened, so "new" is absent and "existing" still there.
    EXPECT_EQ(kc.contains("new"), writes_work);
    EXPECT_EQ(kc.contains("existing"), !writes_work);
    // Every call reached the keychain and was counted, failed or not.
    EXPECT_EQ(kc.reads("existing"), 1);
    EXPECT_EQ(kc.reads("missing"), 1);
    EXPECT_EQ(kc.writes("new"), 1);
    // The single write counted here is the remove: a removal counts as a write as well as a
    // remove.
    EXPECT_EQ(kc.writes("existing"), 1);
    EXPECT_EQ(kc.removes("missing"), 1);
    EXPECT_EQ(kc.status_calls(), 1);
  }
}

TEST(FakeKeychainTest, ModeSwitchesAtRunTime) {
  FakeKeychain kc;
  ASSERT_TRUE(kc.set(ctx(), "store-key-v1", "k").ok());
  kc.set_mode(Mode::Locked);
  EXPECT_EQ(kc.mode(), Mode::Locked);
  EXPECT_EQ(outcome(kc.get(ctx(), "store-key-v1")), std::string(kLocked));
  // Besides being refused, this write must not replace the value; the read after switching back
  // still finds "k".
  EXPECT_EQ(outcome(kc.set(ctx(), "store-key-v1", "other")), std::string(kLocked));
  kc.set_mode(Mode::Available);
  EXPECT_EQ(outcome(kc.get(ctx(), "store-key-v1")), "=k");
}

TEST(FakeKeychainTest, CountersTellWhetherTheKeychainWasTouched) {
  FakeKeychain kc;
  EXPECT_TRUE(kc.untouched());
  // Seeding, inspection and status queries are not item accesses.
  kc.seed("session-v1", "{}");
  EXPECT_EQ(kc.peek("session-v1"), "{}");
  EXPECT_EQ(kc.items().size(), 1u);
  (void)kc.status(ctx());
  EXPECT_TRUE(kc.untouched());
  EXPECT_EQ(kc.status_calls(), 1);

  (void)kc.get(ctx(), "session-v1");
  (void)kc.get(ctx(), "session-v1");
  (void)kc.set(ctx(), "passcode-v1", "1234");
  (void)kc.remove(ctx(), "passcode-v1");
  EXPECT_FALSE(kc.untouched());
  EXPECT_EQ(kc.reads("session-v1"), 2);
  EXPECT_EQ(kc.writes("session-v1"), 0);
  EXPECT_EQ(kc.reads("passcode-v1"), 0);
  // One set plus one remove. The remove is also counted on its own, so total_writes is 2 and not
  // 3.
  EXPECT_EQ(kc.writes("passcode-v1"), 2);
  EXPECT_EQ(kc.removes("passcode-v1"), 1);
  EXPECT_EQ(kc.total_reads(), 2);
  EXPECT_EQ(kc.total_writes(), 2);
  EXPECT_EQ(kc.reads("hw-id-v1"), 0);

  kc.reset_counts();
  EXPECT_TRUE(kc.untouched());
  EXPECT_EQ(kc.status_calls(), 0);
  EXPECT_EQ(kc.peek("session-v1"), "{}");  // items survive a reset of the counters
}

TEST(FakeKeychainTest, StoppedContextFailsWithoutTouching) {
  FakeKeychain kc;
  kc.seed("a", "v");
  auto cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto r = kc.get(cancelled, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  // A timeout of zero has already expired when the call starts, so the Timeout kind is reached
  // without sleeping.
  auto s = kc.set(Context::background().with_timeout(Millis(0)), "a", "w");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Timeout);
  // status() returns a bare enum with no room for an error, so a stopped context shows up as
  // Unavailable.
  EXPECT_EQ(kc.status(cancelled), KeychainStatus::Unavailable);
  EXPECT_TRUE(kc.untouched());
  EXPECT_EQ(kc.peek("a"), "v");
}

TEST(FakeKeychainTest, ReadFilterAndHookShapeWhatCallersSee) {
  FakeKeychain kc;
  kc.seed("canary", "keychain-probe");
  // The filter decides what get() reports, not what is stored. Passing nullopt through keeps a
  // missing item missing instead of inventing a value for it.
  kc.set_read_filter([](std::string_view, std::optional<std::string> stored) -> std::optional<std::string> {
    if (!stored) return std::nullopt;
    return "garbled " + *stored;
  });
  std::vector<std::string> seen;
  kc.set_hook([&](FakeKeychain::Op op, std::string_view account) {
    seen.push_back(std::to_string(static_cast<int>(op)) + ":" + std::string(account));
  });
  EXPECT_EQ(outcome(kc.get(ctx(), "canary")), "=garbled keychain-probe");
  EXPECT_EQ(outcome(kc.get(ctx(), "missing")), "none");
  EXPECT_TRUE(kc.remove(ctx(), "canary").ok());
  // Each entry is the numeric Op and the account, so the numbering of Op matters here: get is 0
  // and remove is 2. The hook also fires for an item that does not exist.
  EXPECT_EQ(seen, (std::vector<std::string>{"0:canary", "0:missing", "2:canary"}));
  // A failing mode wins over the filter.
  kc.set_mode(Mode::Unavailable);
  EXPECT_EQ(outcome(kc.get(ctx(), "canary")), std::string(kUnavailable));
  // The hook captures the local vector by reference, and that vector is destroyed before the
  // keychain. Clearing the hook drops the reference first.
  kc.set_hook({});
  kc.set_read_filter({});
}

TEST(FakeKeychainTest, ConcurrentCallsAreSafe) {
  FakeKeychain kc;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Each thread writes its own account, so it must read back exactly what it just wrote. "shared"
  // is read by all four and written by none; it adds contention without making results depend on
  // timing.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string own = "acc-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        if (!kc.set(ctx(), own, std::to_string(i)).ok()) ++bad;
        auto r = kc.get(ctx(), own);
        if (!r.ok() || r->value_or("") != std::to_string(i)) ++bad;
        (void)kc.get(ctx(), "shared");
        // Setting the mode it already has exercises set_mode against running calls without
        // changing any expected result. It happens at i = 0, 50, 100 and 150.
        if (i % 50 == 0) kc.set_mode(Mode::Available);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Each round makes two reads and one write, so 200 rounds give 400 reads and 200 writes per
  // thread: 1600 and 800 in total. A lost update in the counters would show here.
  EXPECT_EQ(kc.total_reads(), 4 * 400);
  EXPECT_EQ(kc.total_writes(), 4 * 200);
}

}  // namespace
}  // namespace mvx::keychain
