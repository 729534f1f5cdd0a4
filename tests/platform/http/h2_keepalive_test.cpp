// The keep-alive PINGs of the HTTP/2 path against the test server (tests/infra/h2_server.py):
// sent while idle and during streams, an interval after the last frame read; a connection
// that answers nothing closes within interval + time-out and fails its long polls at once,
// one that is slow but moving (an ACK behind a deep queue of DATA) lives; an ACK with a
// payload no PING carried is no sign of life; idle connections close after the idle time.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http/h2_test_server.h"
#include "platform/http/h2_test_support.h"
#include "platform/http/http.h"

namespace mvx::http {
namespace {

using namespace std::chrono_literals;
using namespace h2test;
using testutil::H2TestServer;

// ---- keep-alive pings -------------------------------------------------------------------------

TEST(Http2KeepAlivePings, SentWhileIdleAndDuringAStream) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  // PINGs go on once the connection carries no stream.
  auto idle_ping = [](const Json& f) { return f["streams"] == 0; };
  auto idle = server.wait_for("PING", 3, 15s, idle_ping);
  ASSERT_GE(idle.size(), 3u);
  for (size_t i = 1; i < idle.size(); ++i)  // one an interval after the last frame (the ACK)
    EXPECT_GE(idle[i]["t"].get<double>() - idle[i - 1]["t"].get<double>(), 0.15) << Json(idle).dump();

  server.command("clear");
  auto streamed = c.stream(ctx, request(server.url(server.h2_port, "/bytes?n=50&chunk=10&delay_ms=250")),
                           [](std::string_view) { return true; });
  ASSERT_TRUE(streamed.ok()) << error_chain(streamed.error());
  size_t during = 0;
  for (auto& f : server.frames("PING")) during += f["streams"] == 1 ? 1 : 0;
  EXPECT_GE(during, 3u);
  EXPECT_TRUE(server.frames("OPEN").empty());  // the same connection carried the stream
  std::map<std::string, int> kinds;
  for (auto& f : server.frames()) ++kinds[f.value("frame", "")];
  std::string seen;
  for (auto& [kind, n] : kinds) seen += fmt::format(" {}×{}", kind, n);
  std::printf("frames the server received during the stream:%s\n", seen.c_str());
}

TEST(Http2KeepAlivePings, NoConnectionOrThreadOutlivesTheClient) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  {
    Client c(options(server, fast_pings()));
    ASSERT_TRUE(c.send(Context::background(), request(server.url(server.h2_port, "/echo"))).ok());
    ASSERT_FALSE(server.wait_for("PING", 1).empty());  // pings are running
    const auto t0 = Clock::now();
    c = Client(ClientOptions{});  // the old client's connections close here
    EXPECT_LT(ms_since(t0), 500);
  }
  auto closed = server.wait_for("CLOSED", 1);
  ASSERT_EQ(closed.size(), 1u);
  // Nothing came after the close: the server logs what it receives in order.
  auto log = server.frames();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value("frame", ""), "CLOSED") << Json(log).dump();
}

TEST(Http2KeepAlivePings, NotSentWhileIdleWhenNotAsked) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Http2KeepAlive ka = fast_pings();
  ka.while_idle = false;
  ka.idle_close = 5 * ka.interval;
  Client c(options(server, ka));
  auto ctx = Context::background();
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  // Idle for five intervals until the client closes the connection: no PING in that time.
  ASSERT_EQ(server.wait_for("CLOSED", 1).size(), 1u);
  EXPECT_EQ(server.frames("GOAWAY").size(), 1u);
  EXPECT_TRUE(server.frames("PING").empty());
  server.command("clear");
  auto streamed = c.stream(ctx, request(server.url(server.h2_port, "/bytes?n=40&chunk=10&delay_ms=250")),
                           [](std::string_view) { return true; });
  ASSERT_TRUE(streamed.ok());
  EXPECT_GE(server.frames("PING").size(), 2u);
}

// A client with fast pings whose connection runs through the relay: warmed up, then stalled.
class Http2KeepAliveStalled : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(c.send(ctx, request(relay + "/echo")).ok());
    server.command("stall");
    t0 = Clock::now();
  }
  H2TestServer server;
  const Http2KeepAlive ka = fast_pings();
  Client c{options(server, ka)};
  Context ctx = Context::background();
  const std::string relay = server.url(server.relay_port, "");
  Clock::time_point t0;
};

TEST_F(Http2KeepAliveStalled, UnansweredPingFailsEveryLongPollOnTheConnectionAtOnce) {
  std::vector<std::future<Result<Response>>> polls;
  for (int i = 0; i < 3; ++i)
    polls.push_back(std::async(std::launch::async, [&] {
      Request r = request(relay + "/hang");
      r.timeout = 60s;
      return c.send(ctx, r);
    }));
  for (auto& p : polls) {
    auto r = p.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Transport);
    EXPECT_NE(error_chain(r.error()).find("connection closed after an unanswered keep-alive ping"), std::string::npos)
        << error_chain(r.error());
  }
  const auto took = ms_since(t0);
  std::printf("long polls on a stalled connection failed after %lld ms (interval %lld ms + time-out %lld ms)\n",
              took, static_cast<long long>(ka.interval.count()), static_cast<long long>(ka.timeout.count()));
  EXPECT_LT(took, ka.interval.count() + ka.timeout.count() + 500);
  server.command("resume");
  auto next = c.send(ctx, request(relay + "/echo"));
  ASSERT_TRUE(next.ok()) << error_chain(next.error());
  EXPECT_EQ(server.opened(), 2u);
}

TEST_F(Http2KeepAliveStalled, IdleConnectionIsClosedAndTheNextRequestOpensANewOne) {
  ASSERT_EQ(server.wait_for("RELAY_EOF", 1).size(), 1u);  // the client closed its side
  EXPECT_LT(ms_since(t0), ka.interval.count() + ka.timeout.count() + 1000);
  server.command("resume");  // had the old connection lived, it would work again now
  auto next = c.send(ctx, request(relay + "/echo"));
  ASSERT_TRUE(next.ok()) << error_chain(next.error());
  EXPECT_EQ(server.opened(), 2u);
  EXPECT_EQ(server.wait_for("CLOSED", 1, 15s, [](const Json& f) { return f["conn"] == 1; }).size(), 1u);
}

TEST(Http2KeepAlivePings, IdleConnectionsAreClosedAfterTheIdleTime) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Http2KeepAlive ka = fast_pings();
  ka.idle_close = 500ms;
  Client c(options(server, ka));
  auto ctx = Context::background();
  const auto t0 = Clock::now();
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  EXPECT_EQ(server.wait_for("CLOSED", 1).size(), 1u);
  EXPECT_GE(ms_since(t0), ka.idle_close.count());
  EXPECT_EQ(server.frames("GOAWAY").size(), 1u);  // the client said goodbye
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  EXPECT_EQ(server.opened(), 2u);
}

// ---- keep-alive on a slow link --------------------------------------------------------------

TEST(Http2SlowLink, TransfersBehindADeepQueueCompleteAndAStallStillEndsThem) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  // A PING's ACK waits behind up to a stream window (1 MiB) of queued DATA: at 2 MB/s about
  // half a second, past the 300 ms a PING has to be answered.
  Http2KeepAlive ka;
  ka.interval = 100ms;
  ka.timeout = 300ms;
  Client c(options(server, ka));
  auto ctx = Context::background();
  const std::string relay = server.url(server.relay_port, "");
  ASSERT_TRUE(c.send(ctx, request(relay + "/echo")).ok());
  server.command("throttle 2000000");
  auto t0 = Clock::now();
  auto download = c.send(ctx, request(relay + "/bytes?n=4000000"));
  ASSERT_TRUE(download.ok()) << error_chain(download.error());
  EXPECT_TRUE(download->body == pattern(4000000));
  std::printf("4 MB at 2 MB/s took %lld ms\n", ms_since(t0));

  Request upload = request(relay + "/status?code=200");
  upload.method = "POST";
  upload.body = std::string(2000000, 'u');
  auto sent = c.send(ctx, upload);
  ASSERT_TRUE(sent.ok()) << error_chain(sent.error());
  EXPECT_EQ(server.opened(), 1u);  // both went over the first connection, which lived throughout

  // A long poll on a connection that goes silent still fails within interval + time-out.
  server.command("throttle 0");
  server.command("stall");
  t0 = Clock::now();
  Request poll = request(relay + "/hang");
  poll.timeout = 60s;
  auto stalled = c.send(ctx, poll);
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(error_chain(stalled.error()).find("connection closed after an unanswered keep-alive ping"),
            std::string::npos)
      << error_chain(stalled.error());
  EXPECT_LT(ms_since(t0), ka.interval.count() + ka.timeout.count() + 1000);
  server.command("resume");
}

TEST(Http2SlowLink, AnAckWithAPayloadNoPingCarriedIsNoSignOfLife) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  const Http2KeepAlive ka = fast_pings();
  Client c(options(server, ka));
  auto ctx = Context::background();
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  server.command("badacks on");
  // Every PING gets an ACK, none with its payload: the idle connection is closed as if none came.
  const auto t0 = Clock::now();
  ASSERT_EQ(server.wait_for("CLOSED", 1).size(), 1u);
  EXPECT_LT(ms_since(t0), ka.interval.count() + ka.timeout.count() + 1000);
  server.command("badacks off");
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  EXPECT_EQ(server.opened(), 2u);
}

}  // namespace
}  // namespace mvx::http
