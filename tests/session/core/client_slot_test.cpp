// The client slot and its guards, whoami and auth_status, the ownership probes and the device
// display name.
#include <gtest/gtest.h>

#include "core_support.h"
#include "session/device_name.h"
#include "session/neighbours.h"
#include "session/owner_probe.h"
#include "session/storelock.h"

namespace mvx::session::coretest {
namespace {

// Adds nothing to CoreTest; it only gives these tests a suite name of their own.
class ClientSlotTest : public CoreTest {};

TEST_F(ClientSlotTest, NoncesSessionGuardAndSwapFlag) {
  // The sequence and the swap flag outlive a single test, so nonces are checked relative to this
  // base, and what holds only before the first swap is checked only if the flag is still clear.
  const uint64_t base = CLIENT_NONCE_SEQ.load();
  const bool swapped_before = CLIENT_SWAPPED.load();
  auto a = offline_client(native_session("@a:hs", "DA", "ta"), h->dir / "a");
  auto b = offline_client(native_session("@b:hs", "DB", "tb"), h->dir / "b");

  EXPECT_EQ(client_from(state()).error().message, kNotSignedIn);
  EXPECT_EQ(client_for_session_with_nonce(state(), "1").error().message, kNotSignedIn);
  set_client(state(), a);
  const uint64_t first = base + 1;
  EXPECT_EQ(current_client_nonce(app()), first);
  const std::string n = std::to_string(first);
  EXPECT_TRUE(client_for_session_with_nonce(state(), n).ok());
  testing::internal::CaptureStderr();
  // The guard compares text, not numbers: with nonce 7, "07" is refused although it has the same
  // value.
  for (const std::string& bad : {"0" + n, " " + n, n + " ", n + "0"})
    EXPECT_EQ(client_for_session_with_nonce(state(), bad).error().message, kStaleSession) << bad;
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[send] STALE session=0" + n + " current=" + n), std::string::npos);
  // Until a client has been swapped, a missing or empty session is let through with a line on
  // stderr; afterwards the same call is refused as stale, as checked below.
  if (!swapped_before) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client_for_session_with_nonce(state(), std::nullopt).ok());
    EXPECT_TRUE(client_for_session_with_nonce(state(), "").ok());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("пропускаю"), std::string::npos);
  }

  set_client(state(), nullptr);  // removal draws no nonce
  EXPECT_TRUE(CLIENT_SWAPPED.load());
  EXPECT_EQ(neighbours::UTD_SLOT_NONCE.load(), 0u);
  set_client(state(), b);
  EXPECT_EQ(current_client_nonce(app()), base + 2);
  EXPECT_EQ(neighbours::UTD_SLOT_NONCE.load(), base + 2);
  EXPECT_EQ(client_for_session_with_nonce(state(), std::nullopt).error().message, kStaleSession);
  EXPECT_EQ(client_for_session_with_nonce(state(), n).error().message, kStaleSession);

  // The client stays the same but gets a new nonce, so callers holding the old one no longer
  // match.
  reissue_client_nonce(state());
  EXPECT_EQ(current_client_nonce(app()), base + 3);
  set_client(state(), nullptr);
  reissue_client_nonce(state());  // empty slot: nothing drawn
  EXPECT_EQ(CLIENT_NONCE_SEQ.load(), base + 3);
}

TEST_F(ClientSlotTest, CollectedCausesSurviveOnlyASwapToTheSameUser) {
  auto a1 = offline_client(native_session("@a:hs", "D1", "t"), h->dir / "a1");
  auto a2 = offline_client(native_session("@a:hs", "D2", "t"), h->dir / "a2");
  auto b = offline_client(native_session("@b:hs", "D3", "t"), h->dir / "b");
  // Both lambdas hold the guard only for one expression, so the lock is free again before
  // set_client runs.
  auto add_cause = [] { neighbours::UTD_CAUSES().lock()->causes.push_back({.event_id = "x"}); };
  auto count = [] { return neighbours::UTD_CAUSES().lock()->causes.size(); };
  set_client(state(), a1);
  add_cause();
  // a1 and a2 differ in device but share the user id, and that is what keeps the collected cause.
  set_client(state(), a2);
  EXPECT_EQ(count(), 1u);
  set_client(state(), b);
  EXPECT_EQ(count(), 0u);
  add_cause();
  // An empty slot has no user to match, so removal clears the causes as well.
  set_client(state(), nullptr);
  EXPECT_EQ(count(), 0u);
}

TEST_F(ClientSlotTest, SetClientResetsTheAccountDataMemo) {
  int resets = 0;
  neighbours::KvHooks hooks;
  // The hook captures a local by reference, so it must be replaced before the test returns;
  // otherwise a later set_client would write to a dead variable.
  hooks.account_data_reset = [&] { ++resets; };
  neighbours::set_kv_hooks(hooks);
  set_client(state(), offline_client(native_session("@a:hs", "D1", "t")));
  set_client(state(), nullptr);
  // One reset comes from installing the client and one from removing it.
  EXPECT_EQ(resets, 2);
  hooks.account_data_reset = [] {};
  neighbours::set_kv_hooks(hooks);
}

TEST_F(ClientSlotTest, WhoamiAndAuthStatusThroughTheDispatcher) {
  EXPECT_EQ(call("whoami").error(), kNotSignedIn);
  auto status = call("auth_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value, false);

  // A client whose user id is not known yet: installed, but not signed in.
  auto bare = matrix::Client::build(test_ctx(), matrix_client_config(h->dir / "bare", std::nullopt));
  ASSERT_TRUE(bare.ok());
  set_client(state(), *bare);
  EXPECT_EQ(call("auth_status").value, false);
  auto who = call("whoami");
  ASSERT_TRUE(who.ok);
  // Only an empty slot makes whoami fail; an installed client with no user id answers with an
  // empty string, while auth_status still says false.
  EXPECT_EQ(who.value["userId"], "");

  set_client(state(), offline_client(native_session("@alice:hs", "DEVA", "t")));
  EXPECT_EQ(call("auth_status").value, true);
  who = call("whoami");
  ASSERT_TRUE(who.ok) << who.error();
  EXPECT_EQ(who.value["userId"], "@alice:hs");
  EXPECT_EQ(who.value["deviceId"], "DEVA");
  // The nonce travels as decimal text, the form client_for_session_with_nonce compares against.
  EXPECT_EQ(who.value["sessionNonce"], std::to_string(*current_client_nonce(app())));
}

TEST_F(ClientSlotTest, OwnershipAnswersAreAlwaysTrue) {
  for (const char* cmd : {"store_owned", "store_owned_probe"}) {
    auto a = call(cmd);
    ASSERT_TRUE(a.ok) << cmd;
    EXPECT_EQ(a.value, true) << cmd;
  }
  // store_owned waits out a lock step in progress.
  auto held = std::make_unique<rt::BlockingMutex<storelock::StoreLock>::Guard>(storelock::STATE().lock());
  // Started in the background because a direct call would block this thread, which is the one
  // holding the lock. The guard must be released before get(), or the wait would never end.
  auto pending = h->start("store_owned");
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.reset();
  EXPECT_EQ(pending.get().value, true);
  EXPECT_TRUE(storelock::held_by_us());
}

TEST_F(ClientSlotTest, DeviceDisplayName) {
  struct Case {
    std::optional<std::string> scutil;
    std::optional<std::string> hostname;
    std::string name;
  };
  // Output is trimmed first and counts as missing when nothing is left, so " \n" from scutil falls
  // through to the hostname, and with neither the name is Desktop. The invalid byte FF becomes
  // U+FFFD (EF BF BD), and the trim also removes the Unicode spaces U+3000 and U+00A0.
  const Case cases[] = {
      {"Mac Studio\n", "ignored", "Mac Studio — Morvex"},
      {std::nullopt, "build-host\n", "build-host — Morvex"},
      {" \n", "h", "h — Morvex"},
      {std::nullopt, std::nullopt, "Desktop — Morvex"},
      {"Компьютер\xff\n", std::nullopt, "Компьютер\xEF\xBF\xBD — Morvex"},
      {"\xE3\x80\x80 x \xC2\xA0", std::nullopt, "x — Morvex"},
  };
  for (const auto& c : cases) {
    // The injected runner stands in for real programs; a request for anything but scutil gets the
    // hostname answer.
    auto name = build_device_display_name_with([&](const std::string& program, const std::vector<std::string>& args) {
      if (program == "scutil") {
        EXPECT_EQ(args, (std::vector<std::string>{"--get", "ComputerName"}));
        return c.scutil;
      }
      return c.hostname;
    });
    EXPECT_EQ(name, c.name);
  }
  EXPECT_EQ(run_program("definitely-not-a-program-mvx", {}), std::nullopt);
  // A non-zero exit discards the output even though something was printed.
  EXPECT_EQ(run_program("sh", {"-c", "echo hi; exit 1"}), std::nullopt);
  // The trailing newline is kept here, since trimming is left to the name builder.
  EXPECT_EQ(run_program("sh", {"-c", "echo hi"}), "hi\n");
  auto suggested = call("suggested_device_name");
  ASSERT_TRUE(suggested.ok);
  // The first part depends on the machine running the test, so only the suffix is checked.
  EXPECT_TRUE(suggested.value.get<std::string>().ends_with(" — Morvex"));
}

}  // namespace
}  // namespace mvx::session::coretest
