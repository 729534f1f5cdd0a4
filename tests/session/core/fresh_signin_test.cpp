// The fresh sign-in preparation that the sign-in flows run, its build loop, commit_signin, and
// the store demotion sequence.
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "core_support.h"
#include "app/instance_marks.h"
#include "platform/runtime/task.h"
#include "session/demotion_watch.h"
#include "session/fresh_signin.h"
#include "session/neighbours.h"
#include "app/store_flags.h"
#include "session/session_types.h"

namespace mvx::session::coretest {
namespace {

namespace nb = neighbours;
using Mode = keychain::FakeKeychain::Mode;

// Checks how a sign-in replaces whatever session came before it. Most cases put a signed-in state
// in place with previous_session, run the preparation, the build loop, the commit or the store
// watch, then look at AppState, the fake keychain and the data folder. The auth epoch links the
// steps: preparing and demoting move it, and the build loop and the commit answer kSigninRestarted
// when handed an epoch that is no longer current. Some of the flags and generation counters are
// process-wide, so counters are compared with values read just before.
class FreshSigninTest : public CoreTest {
 protected:
  // A previous session as restore leaves it: installed client with persister, stored session,
  // keyed store and the user's mail cache.
  void previous_session(const std::string& user = "@old:hs") {
    // build_client puts the store where store() points and gives it a key. offline_client would by
    // default use another folder without a key, and the later checks on store() would find
    // nothing.
    auto c = build_client(test_ctx(), app(), BuildPurpose::SignIn);
    ASSERT_TRUE(c.ok()) << c.error().message;
    ASSERT_TRUE((*c)->restore_session(test_ctx(), native_session(user, "OLDDEV", "old-token")).ok());
    // The epoch is moved before the session is stored, because persist_session refuses an epoch
    // that is not current; the persister then runs under the same value.
    const uint64_t epoch = bump_auth_epoch();
    ASSERT_TRUE(persist_session(app(), **c, epoch).ok());
    spawn_token_persister(app(), *c, epoch);
    set_client(state(), *c);
    testutil::write_file(nb::mail_cache_path(data(), user), "mail");
  }
};

TEST_F(FreshSigninTest, TearsDownThePreviousSessionAndBuildsOnAnEmptyStore) {
  previous_session();
  {
    // The inner block drops the guard before the preparation runs, which has to reach the same
    // slot to empty it.
    auto g = state().pending_oauth.lock();
    PendingOauth pending;
    pending.auth_epoch = current_auth_epoch();  // older than the attempt below
    *g = std::move(pending);
  }
  *state().pending_qr.lock() = PendingQr{};
  *state().sync_running.lock() = true;
  state().mail_session_swept.store(true);
  // Both counters live as long as the process, so the checks below are relative: the mini-app one
  // rises by exactly one, the timeline one by at least one.
  const uint64_t timeline_gen = nb::TIMELINE_SUBSCRIBE_GEN.load();
  const uint64_t miniapp_gen = nb::MINIAPP_GEN.load();

  auto prep = prepare_fresh_signin(test_ctx(), app());
  ASSERT_TRUE(prep.ok()) << prep.error().message;
  EXPECT_EQ(prep->epoch, current_auth_epoch());
  EXPECT_EQ(prep->previous_user, "@old:hs");
  // The result carries the auth lock with it, so the lock stays held through commit_signin until
  // prep goes out of scope.
  EXPECT_TRUE(prep->auth.owns_lock());
  EXPECT_TRUE(state().auth_lock.is_locked());
  EXPECT_TRUE(nb::MINIAPP_BLOCKED.load());
  EXPECT_EQ(nb::MINIAPP_GEN.load(), miniapp_gen + 1);
  EXPECT_GT(nb::TIMELINE_SUBSCRIBE_GEN.load(), timeline_gen);
  EXPECT_FALSE(client_from(state()).ok());
  EXPECT_FALSE(*state().sync_running.lock());
  EXPECT_FALSE(state().pending_qr.lock()->has_value());
  EXPECT_FALSE(state().pending_oauth.lock()->has_value());
  EXPECT_FALSE(state().token_persister.lock()->has_value());
  EXPECT_FALSE(state().mail_session_swept.load());
  // An empty string is a tombstone, an item that is present but blank. A missing item would be
  // nullopt and would fail this comparison.
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "");
  EXPECT_FALSE(exists_now(nb::mail_cache_path(data(), "@old:hs")));
  ASSERT_TRUE(prep->client);
  EXPECT_FALSE(prep->client->logged_in());
  EXPECT_EQ(storecrypto::matrix_state_store_encrypted(store()), matrix::StoreCipherState::Encrypted);
  EXPECT_TRUE(exists_now(matrix_marker_path(data())));

  // commit_signin persists, starts the persister, unblocks mini-apps and installs.
  ASSERT_TRUE(prep->client->restore_session(test_ctx(), native_session("@new:hs", "NEWDEV", "new-token")).ok());
  ASSERT_TRUE(commit_signin(test_ctx(), app(), prep->client, prep->epoch).ok());
  EXPECT_NE(kc->peek(storecrypto::kSessionAccount)->find("new-token"), std::string::npos);
  EXPECT_FALSE(nb::MINIAPP_BLOCKED.load());
  EXPECT_EQ(current_user_id(state()), "@new:hs");
  EXPECT_EQ(state().token_persister.lock()->value().first, prep->epoch);
}

// Blocks both ways of dropping the old session, the keychain write and the logout marker. The
// preparation must then fail before it touches the store, and must let go of the auth lock.
TEST_F(FreshSigninTest, ASessionThatCannotBeDroppedStopsThePreparation) {
  previous_session();
  kc->set_mode(Mode::Locked);
  // Installing the same fake again makes storecrypto forget the key and the good probe it kept
  // from previous_session.
  storecrypto::set_keychain(kc);
  make_dirs(logout_marker_path(data()) / "x");  // the marker cannot be written either
  testing::internal::CaptureStderr();
  auto prep = prepare_fresh_signin(test_ctx(), app());
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(prep.ok());
  EXPECT_EQ(prep.error().message, kPreviousSessionNotCleared);
  EXPECT_TRUE(dir_has_sqlite(store())) << "the store of the session that may still be restored stays";
  EXPECT_FALSE(state().auth_lock.is_locked());
}

// Here the marker path is free, so the teardown goes through even with the keychain locked. The
// preparation still ends in an error, but a later one: the missing store key.
TEST_F(FreshSigninTest, ALockedKeychainWithTheMarkerWrittenStillPrepares) {
  previous_session();
  kc->set_mode(Mode::Locked);
  storecrypto::set_keychain(kc);
  testing::internal::CaptureStderr();
  auto prep = prepare_fresh_signin(test_ctx(), app());
  testing::internal::GetCapturedStderr();
  // The marker makes the next start drop the session, so the old store goes; but the store key
  // cannot be had now, so no new plaintext store is made (at once, without retries).
  EXPECT_TRUE(exists_now(logout_marker_path(data())));
  EXPECT_FALSE(dir_has_sqlite(store()));
  ASSERT_FALSE(prep.ok());
  EXPECT_TRUE(prep.error().message.starts_with(kPlainStoreRefused)) << prep.error().message;
}

TEST_F(FreshSigninTest, BuildLoopRetriesWhileTheStoreIsLocked) {
  auto holder = build_client(test_ctx(), app(), BuildPurpose::SignIn);  // holds the store lock
  ASSERT_TRUE(holder.ok());
  const uint64_t epoch = bump_auth_epoch();
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  // Three attempts have two pauses between them, so the call lasts at least 2 x 20 = 40 ms, which
  // is the bound checked below.
  auto failed = build_client_loop(test_ctx(), app(), epoch,
                                  {.log_tag = "qr", .wipe_before_each = false, .attempts = 3,
                                   .delay = std::chrono::milliseconds(20)});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("lock"), std::string::npos);
  EXPECT_NE(err.find("[qr] store busy ("), std::string::npos);
  EXPECT_NE(err.find(") attempt 2 → retry"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));

  // The lock is released while the loop waits: the next attempt succeeds.
  auto release = std::thread([&] {
    // The lock goes after about 60 ms, while twelve attempts 40 ms apart span up to 440 ms of
    // pauses, so several attempts remain once the store is free.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    holder->reset();
  });
  testing::internal::CaptureStderr();
  auto built = build_client_loop(test_ctx(), app(), epoch,
                                 {.log_tag = "phone", .wipe_before_each = true, .attempts = 12,
                                  .delay = std::chrono::milliseconds(40)});
  // The thread uses holder by reference and must be joined before either is destroyed; a joinable
  // std::thread would end the process in its destructor.
  release.join();
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(built.ok()) << built.error().message;

  // A moved epoch stops the loop.
  built->reset();
  // The client built above has already been released, so the refusal comes from the epoch and not
  // from a busy store.
  bump_auth_epoch();
  EXPECT_EQ(build_client_loop(test_ctx(), app(), epoch, {}).error().message, kSigninRestarted);
}

TEST_F(FreshSigninTest, CommitReportsAFailedPersistAndInstallsNothing) {
  auto c = offline_client(native_session("@n:hs", "N", "t"));
  const uint64_t epoch = bump_auth_epoch();
  kc->set_mode(Mode::Locked);
  testing::internal::CaptureStderr();
  auto s = commit_signin(test_ctx(), app(), c, epoch);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, storecrypto::kSessionSaveRefused);
  // Storing the session comes first in the commit, so its failure leaves neither a client in the
  // slot nor a running persister.
  EXPECT_FALSE(client_from(state()).ok());
  EXPECT_FALSE(state().token_persister.lock()->has_value());
  bump_auth_epoch();
  // The keychain is still locked here, yet the answer is about the epoch: a stale epoch takes
  // precedence over the keychain failure.
  EXPECT_EQ(commit_signin(test_ctx(), app(), c, epoch).error().message, kSigninRestarted);
}

TEST_F(FreshSigninTest, AbortMscTaskStopsTheRunningTask) {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  *state().msc_task.lock() = rt::spawn([&](const Context& ctx) {
    started = true;
    (void)ctx.sleep_for(std::chrono::seconds(30));
    ended = true;
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  // The abort has to cancel the 30 s sleep and also wait for the body to finish. The 5 s bound
  // shows the first, and the ended flag, set after the sleep, shows the second.
  abort_msc_task(state());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(state().msc_task.lock()->has_value());
  abort_msc_task(state());  // nothing running: returns
}

TEST_F(FreshSigninTest, DemotionSequenceStopsTheSessionAndKeepsTheData) {
  previous_session();
  const uint64_t epoch = current_auth_epoch();
  testing::internal::CaptureStdout();
  // The probe answers not held and not keep watching, so the first round runs the demotion on this
  // thread and the loop returns.
  store_watch_loop(test_ctx(), app(), [](const std::filesystem::path&) { return storelock::Probe{false, false}; },
                   std::chrono::milliseconds(10));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[storelock] стор забрал другой экземпляр Morvex"), std::string::npos);
  EXPECT_TRUE(app::STORE_YIELDED.load());
  EXPECT_EQ(current_auth_epoch(), epoch + 1);
  EXPECT_FALSE(client_from(state()).ok());
  EXPECT_FALSE(state().token_persister.lock()->has_value());
  EXPECT_TRUE(h->shell.wait_event("store-busy", std::chrono::milliseconds(100)).has_value());
  EXPECT_NE(kc->peek(storecrypto::kSessionAccount), "") << "the stored session stays";
  EXPECT_TRUE(dir_has_sqlite(store()));
  EXPECT_NE(testutil::read_file(data() / app::instancemarks::kMarksFile).find("\"demoted\""), std::string::npos);

  // Held and keep watching waits again; held without it ends with nothing logged.
  int probes = 0;
  testing::internal::CaptureStdout();
  // The counter is raised before the comparison: probes 1 and 2 ask to keep watching, probe 3 does
  // not, so the loop ends after exactly three.
  store_watch_loop(test_ctx(), app(),
                   [&](const std::filesystem::path&) { return storelock::Probe{true, ++probes < 3}; },
                   std::chrono::milliseconds(5));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(probes, 3);
  // A notice ends the wait at once.
  storelock::DEMOTED().notify_one();
  auto t0 = std::chrono::steady_clock::now();
  // The notice was sent before this loop began, so it must be kept until the wait starts. Without
  // it the loop would sit out the full 15 s.
  store_watch_loop(test_ctx(), app(), [](const std::filesystem::path&) { return storelock::Probe{true, false}; },
                   std::chrono::seconds(15));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(FreshSigninTest, TheWatchStartsOncePerProcess) {
  const bool was = app::STORE_WATCH_STARTED.load();
  spawn_store_demotion_watch(app());
  spawn_store_demotion_watch(app());
  EXPECT_TRUE(app::STORE_WATCH_STARTED.load());
  // The started flag outlives a single test, so a watch is ended here only if this test started
  // it. Otherwise the notice could be left over for a later wait.
  if (!was) {
    // The real probe answers held and not keep watching: the watch ends after its first wait.
    storelock::DEMOTED().notify_one();
    // Gives the watch time to leave before TearDown destroys the harness behind app().
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace mvx::session::coretest
