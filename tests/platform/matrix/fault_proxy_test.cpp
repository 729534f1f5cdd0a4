// Through the shared stack's fault proxy: server errors, rate limits, lost answers and slow
// answers reach the caller as the right kind of error, or are waited out.
#include <gtest/gtest.h>

#include "integration_support.h"
#include "platform/matrix/api_error.h"

namespace mvx::matrix {
namespace {

using namespace tesths;

constexpr std::string_view kWhoami = "/_matrix/client/v3/account/whoami";

class FaultProxyTest : public HomeserverTest {
 protected:
  // HomeserverTest::SetUp fills m_hs, but its ASSERT returns only from that function, so the
  // failure has to be checked here before m_hs is used. Faults are cleared before the sign-in,
  // because one left in the proxy could otherwise hit the login. The client gets the proxy address
  // as its homeserver, which is what routes its requests past the faults.
  void SetUp() override {
    HomeserverTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(m_hs.proxy_url.empty());
    ASSERT_TRUE(clear_faults(test_ctx(), m_hs.proxy_url).ok());
    m_signed_in = sign_in_new_user(m_hs, m_tmp / "store", "proxy", {}, m_hs.proxy_url);
    ASSERT_TRUE(m_signed_in.client);
  }
  // Also runs after a failed test or SetUp, so a fault that was never used up, such as a drop
  // without a count, does not reach the next test.
  void TearDown() override { (void)clear_faults(test_ctx(), m_hs.proxy_url); }

  // Requests to `path` the proxy forwarded or faulted since the last clear.
  size_t seen(std::string_view path) {
    // A log that cannot be read counts as 0 requests, so a caller expecting a positive number
    // fails. Paths are compared whole, while the faults match by prefix.
    auto log = proxy_requests(test_ctx(), m_hs.proxy_url);
    size_t n = 0;
    if (log.ok() && log->contains("requests"))
      for (const auto& r : (*log)["requests"])
        if (r.value("path", "") == path) ++n;
    return n;
  }

  Client& client() { return *m_signed_in.client; }

  SignedIn m_signed_in;
};

TEST_F(FaultProxyTest, ServerErrorsKeepStatusAndOnlyStandardBodiesGiveAnErrcode) {
  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url,
                        {{"kind", "status"}, {"status", 503}, {"path_prefix", kWhoami}, {"count", 1},
                         {"body", {{"detail", "upstream under maintenance"}}}}).ok());
  // The fault covers one request. A client that retried a 503 by itself would reach the real
  // server and succeed, so the failure here also shows that there was no retry.
  auto plain = client().whoami(test_ctx());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind, ErrorKind::Http);
  EXPECT_EQ(plain.error().http_status, 503);
  // The body has only "detail", and the client must not make up an errcode from the status.
  EXPECT_TRUE(plain.error().errcode.empty()) << plain.error().errcode;

  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url,
                        {{"kind", "status"}, {"status", 500}, {"path_prefix", kWhoami}, {"count", 1},
                         {"body", {{"errcode", "M_UNKNOWN"}, {"error", "Internal server error"}}}}).ok());
  auto matrix = client().whoami(test_ctx());
  ASSERT_FALSE(matrix.ok());
  EXPECT_EQ(matrix.error().http_status, 500);
  EXPECT_EQ(matrix.error().errcode, "M_UNKNOWN");
  EXPECT_NE(matrix.error().message.find("Internal server error"), std::string::npos);

  EXPECT_TRUE(client().whoami(test_ctx()).ok());  // the faults were used up
}

TEST_F(FaultProxyTest, RateLimitIsWaitedOutWithinTheDeadline) {
  // Empties the request log so that seen() counts from this point, without the traffic of SetUp.
  ASSERT_TRUE(clear_proxy_requests(test_ctx(), m_hs.proxy_url).ok());
  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url,
                        {{"kind", "rate_limit"}, {"retry_after_ms", 300}, {"path_prefix", kWhoami}, {"count", 2}})
                  .ok());
  auto start = Clock::now();
  auto who = client().whoami(test_ctx());
  auto took = Clock::now() - start;
  ASSERT_TRUE(who.ok()) << who.error().message;
  // Two refusals with a wait of 300 ms each make at least 600 ms, and the third request gets
  // through, hence 3 requests in the log.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_EQ(seen(kWhoami), 3u);
}

TEST_F(FaultProxyTest, RateLimitLongerThanTheDeadlineIsReportedAtOnce) {
  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url,
                        {{"kind", "rate_limit"}, {"retry_after_ms", 20000}, {"path_prefix", kWhoami}, {"count", 1}})
                  .ok());
  auto start = Clock::now();
  auto who = client().whoami(test_ctx(std::chrono::seconds(5)));
  ASSERT_FALSE(who.ok());
  // The asked wait of 20 s cannot fit into the 5 s deadline. The 3 s bound lies below both, so a
  // client that slept until its deadline would fail here too.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(who.error().kind, ErrorKind::Http);
  EXPECT_EQ(who.error().http_status, 429);
  EXPECT_EQ(who.error().errcode, "M_LIMIT_EXCEEDED");
  EXPECT_TRUE(is_rate_limited(who.error()));
}

TEST_F(FaultProxyTest, LostAnswersAndSlowAnswersAreNotHttpErrors) {
  // Every attempt is dropped (curl itself retries once on a kept-alive connection that closes).
  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url,
                        {{"kind", "drop"}, {"phase", "request"}, {"path_prefix", kWhoami}}).ok());
  auto dropped = client().whoami(test_ctx());
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, ErrorKind::Transport) << dropped.error().message;
  // No status line ever arrived, so the status stays 0.
  EXPECT_EQ(dropped.error().http_status, 0);
  // The drop has no count and would go on swallowing the requests below.
  ASSERT_TRUE(clear_faults(test_ctx(), m_hs.proxy_url).ok());

  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url,
                        {{"kind", "delay"}, {"ms", 3000}, {"path_prefix", kWhoami}, {"count", 1}}).ok());
  auto start = Clock::now();
  auto slow = client().whoami(Context::background().with_timeout(std::chrono::milliseconds(500)));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind, ErrorKind::Timeout) << slow.error().message;
  // The answer is held for 3000 ms and the deadline is 500 ms. Returning before 2500 ms shows that
  // the call gave up by itself and did not wait for the late answer.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));

  ASSERT_TRUE(add_fault(test_ctx(), m_hs.proxy_url,
                        {{"kind", "truncate"}, {"bytes", 10}, {"path_prefix", kWhoami}, {"count", 1}}).ok());
  auto cut = client().whoami(test_ctx());
  ASSERT_FALSE(cut.ok());
  // Only Http is ruled out: the answer broke off in transit, so it must not look like a refusal by
  // the server.
  EXPECT_NE(cut.error().kind, ErrorKind::Http);
}

}  // namespace
}  // namespace mvx::matrix
