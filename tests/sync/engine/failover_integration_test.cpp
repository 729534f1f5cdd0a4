// The sync engine's failover, against the shared stack's fault proxy: five bad states of the
// sync service in a row, or five failed builds of it, switch the engine to the raw sliding-sync
// connection, four do not, and the next start_sync tries the sync service again.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/runtime/test_util.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/client_sync.h"
#include "sync/engine.h"

namespace mvx::sync {
namespace {

using namespace std::chrono_literals;
using matrix::tesths::add_fault;
using matrix::tesths::clear_faults;
using matrix::tesths::test_ctx;

constexpr const char* kSlidingSyncPath = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";

bool eventually(const std::function<bool()>& pred) { return rt::testing::eventually(pred, 30s); }

class EngineFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MORVEX_USE_RLS");
    set_engine_timings({.heartbeat_period = 200ms,
                        .health_poll = 300ms,
                        .invite_sweep_period = 1h,
                        .backoff_unit = 100ms,
                        .service_poll_timeout = 1500ms,
                        .raw_poll_timeout = 1500ms,
                        .request_deadline = 20s});
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    ASSERT_FALSE(m_hs.proxy_url.empty());
    ASSERT_TRUE(clear_faults(test_ctx(), m_hs.proxy_url).ok());
    m_alice = matrix::tesths::sign_in_new_user(m_hs, m_dir.path(), "failover", {}, m_hs.proxy_url);
    ASSERT_TRUE(m_alice.client);
    session::set_client(h.state, m_alice.client);
  }

  void TearDown() override {
    (void)clear_faults(test_ctx(), m_hs.proxy_url);
    shutdown_sync(h.state);
    session::set_client(h.state, nullptr);
    if (m_alice.client) forget_client_sync(m_alice.client.get());
  }

  // Every sliding-sync request (the next `count` of them, when given) is refused with an error
  // that is not worth retrying, so each start of the sync service ends in its error state.
  void refuse_sliding_sync(std::optional<int> count = std::nullopt) {
    nlohmann::json rule = {{"kind", "status"},
                           {"status", 400},
                           {"path_prefix", kSlidingSyncPath},
                           {"body", {{"errcode", "M_BAD_JSON"}, {"error", "refused by the test"}}}};
    if (count) rule["count"] = *count;
    ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url, rule).ok());
  }

  void start() {
    auto a = h.call("start_sync");
    ASSERT_TRUE(a.ok) << a.error();
  }

  size_t count(std::string_view name) {
    size_t n = 0;
    for (const auto& e : h.shell.events())
      if (e.event == name) ++n;
    return n;
  }

  testutil::DispatchHarness h;
  matrix::tesths::Homeserver m_hs;
  testutil::TempDir m_dir;
  matrix::tesths::SignedIn m_alice;
};

TEST_F(EngineFailover, FiveBadStatesSwitchToRawAndTheNextStartTriesTheServiceAgain) {
  refuse_sliding_sync();
  testing::internal::CaptureStderr();
  start();
  const bool failed_over = eventually([] { return RLS_FAILED_OVER.load(); });
  // The raw engine takes over once the homeserver answers again; only it sends "synced-rooms".
  ASSERT_TRUE(clear_faults(test_ctx(), m_hs.proxy_url).ok());
  const bool raw_synced = eventually([&] { return count("synced-rooms") > 0; });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed_over) << log;
  EXPECT_TRUE(raw_synced) << log;
  EXPECT_THAT(log, testing::HasSubstr("(4/5) → restart"));
  EXPECT_THAT(log, testing::HasSubstr("(5/5) → raw engine"));
  EXPECT_THAT(log, testing::HasSubstr("[sync] RLS → переключаюсь на raw-движок (fallback)"));

  // Stopped and started again: the switch is cleared and the sync service runs.
  shutdown_sync(h.state);
  const size_t raw_rounds = count("synced-rooms");
  const size_t synced = count("synced");
  start();
  EXPECT_FALSE(RLS_FAILED_OVER.load());
  EXPECT_TRUE(eventually([&] { return count("synced") >= synced + 3; }));
  EXPECT_FALSE(RLS_FAILED_OVER.load());
  EXPECT_EQ(count("synced-rooms"), raw_rounds) << "the raw engine ran after the new start";
}

// The homeserver's versions refused: every build of the sync service fails; the fifth switches
// to the raw engine, which needs none of it. Four failures and then a build that works stay.
TEST_F(EngineFailover, FiveFailedBuildsSwitchToRawFourDoNot) {
  const nlohmann::json refuse_versions = {{"kind", "status"}, {"status", 502}, {"path_prefix", "/_matrix/client/versions"}};
  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url, refuse_versions).ok());
  testing::internal::CaptureStderr();
  start();
  const bool failed_over = eventually([] { return RLS_FAILED_OVER.load(); });
  const bool raw_synced = eventually([&] { return count("synced-rooms") > 0; });
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed_over) << log;
  EXPECT_TRUE(raw_synced) << log;
  EXPECT_THAT(log, testing::HasSubstr("build failed (4/5)"));
  EXPECT_THAT(log, testing::HasSubstr("build failed (5/5)"));
  EXPECT_THAT(log, testing::HasSubstr("→ raw engine"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("sync service started")));

  shutdown_sync(h.state);
  ASSERT_TRUE(clear_faults(test_ctx(), m_hs.proxy_url).ok());
  nlohmann::json four = refuse_versions;
  four["count"] = 4;
  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url, four).ok());
  const size_t raw_rounds = count("synced-rooms");
  const size_t synced = count("synced");
  testing::internal::CaptureStderr();
  start();
  const bool service_synced = eventually([&] { return count("synced") >= synced + 3; });
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(service_synced) << log;
  EXPECT_THAT(log, testing::HasSubstr("build failed (4/5)"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("build failed (5/5)")));
  EXPECT_THAT(log, testing::HasSubstr("sync service started"));
  EXPECT_FALSE(RLS_FAILED_OVER.load());
  EXPECT_EQ(count("synced-rooms"), raw_rounds) << "the raw engine ran after the new start";
}

// A proxy in front of the homeserver that answers its versions 404: the homeserver behind it
// works, so the sync service starts at once. With the product's timings the first "synced"
// comes within seconds, not after the back-off ladder's half a minute.
TEST_F(EngineFailover, AVersionsPathAnswered404IsNoReasonToWait) {
  set_engine_timings(EngineTimings{});
  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url,
                        {{"kind", "status"}, {"status", 404}, {"path_prefix", "/_matrix/client/versions"}})
                  .ok());
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  start();
  const bool synced = rt::testing::eventually([&] { return count("synced") > 0; }, 15s);
  const auto took = std::chrono::steady_clock::now() - started;
  const bool answers = eventually([&] { return count("synced") >= 2; });  // an answer of the service
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(synced) << log;
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(answers) << log;
  EXPECT_THAT(log, testing::HasSubstr("sync service started"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("build failed")));
  EXPECT_FALSE(RLS_FAILED_OVER.load());
}

TEST_F(EngineFailover, FourBadStatesThenAHealthyOneStayWithTheService) {
  refuse_sliding_sync(4);
  testing::internal::CaptureStderr();
  start();
  // Health is polled every 300 ms here: well past the fifth poll, the service is still in use.
  const bool recovered = eventually([&] { return count("synced") >= 6; });
  std::this_thread::sleep_for(2s);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(recovered) << log;
  EXPECT_THAT(log, testing::HasSubstr("(4/5) → restart"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("→ raw engine")));
  EXPECT_FALSE(RLS_FAILED_OVER.load());
  EXPECT_EQ(count("synced-rooms"), 0u);
}

}  // namespace
}  // namespace mvx::sync
