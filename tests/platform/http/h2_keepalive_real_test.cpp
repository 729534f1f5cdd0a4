// The Matrix client's keep-alive values (PING every 15 s, 20 s to answer) against a stalled
// HTTP/2 connection: a long poll with a 60 s time-out fails within 35 s.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/http/h2_test_server.h"
#include "platform/http/http.h"

namespace mvx::http {
namespace {

using namespace std::chrono_literals;

TEST(Http2KeepAliveRealValues, StalledLongPollFailsWithinIntervalPlusTimeout) {
  testutil::H2TestServer server;
  ASSERT_TRUE(server.ok());
  ClientOptions o;
  o.ca_file = server.ca_file;
  o.http2_keepalive = Http2KeepAlive{};  // 15 s, 20 s, also while idle
  ASSERT_EQ(o.http2_keepalive->interval, 15s);
  ASSERT_EQ(o.http2_keepalive->timeout, 20s);
  Client c(o);
  auto ctx = Context::background();
  const std::string relay = server.url(server.relay_port, "");
  Request warm;
  warm.url = relay + "/echo";
  const auto opened_at = Clock::now();
  ASSERT_TRUE(c.send(ctx, warm).ok());
  server.command("stall");
  Request poll;
  poll.url = relay + "/hang";
  poll.timeout = 60s;
  auto r = c.send(ctx, poll);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened_at).count();
  std::printf("the 60 s long poll failed %lld ms after the connection opened\n", static_cast<long long>(took));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Transport);
  EXPECT_NE(r.error().cause->message.find("unanswered keep-alive ping"), std::string::npos) << r.error().cause->message;
  EXPECT_GE(took, 35000 - 100);
  EXPECT_LT(took, 37000);
  server.command("resume");
  EXPECT_TRUE(c.send(ctx, warm).ok());
}

}  // namespace
}  // namespace mvx::http
