#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <zlib.h>

#include "platform/http/http.h"
#include "platform/http/test_server.h"

namespace mvx::http {
namespace {

using namespace std::chrono_literals;
using testutil::Reply;
using testutil::ReceivedRequest;
using testutil::RefusingPort;
using testutil::TestServer;

// The error's text followed by its causes, the way the application renders it.
std::string chain(const Error& e) {
  std::string out = e.message;
  for (auto c = e.cause; c; c = c->cause) out += " ← " + c->message;
  return out;
}

Reply json_reply(int status, const Json& body) {
  return Reply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// Echoes method, target, body and the content type back as JSON.
Reply echo(const ReceivedRequest& r) {
  auto ct = r.headers.find("content-type");
  return json_reply(200, {{"method", r.method},
                          {"target", r.target},
                          {"body", r.body},
                          {"content_type", ct == r.headers.end() ? "" : ct->second}});
}

Reply hang(const ReceivedRequest&) {
  Reply r;
  r.mode = Reply::Mode::Hang;
  return r;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClientTest, JsonGetAndPostRoundTrip) {
  TestServer server(echo);
  Client client;
  auto ctx = Context::background();

  auto got = client.get_json(ctx, server.url("/a/b?x=1"));
  ASSERT_TRUE(got.ok()) << chain(got.error());
  EXPECT_EQ((*got)["method"], "GET");
  EXPECT_EQ((*got)["target"], "/a/b?x=1");
  EXPECT_EQ((*got)["body"], "");

  Json payload = {{"msgtype", "m.text"}, {"body", "привет ✓"}, {"n", 3}};
  auto posted = client.post_json(ctx, server.url("/send"), payload);
  ASSERT_TRUE(posted.ok()) << chain(posted.error());
  EXPECT_EQ((*posted)["method"], "POST");
  EXPECT_EQ((*posted)["content_type"], "application/json");
  EXPECT_EQ(Json::parse((*posted)["body"].get<std::string>()), payload);
}

TEST(HttpClientTest, SendCarriesMethodHeadersAndExposesResponseHeaders) {
  TestServer server([](const ReceivedRequest& r) {
    Reply reply = echo(r);
    reply.headers.emplace_back("X-Custom-Thing", "  value 1 ");
    return reply;
  });
  Client client;
  Request req;
  req.method = "PUT";
  req.url = server.url("/put");
  req.body = "raw";
  req.headers = {{"Content-Type", "text/plain"}, {"X-Trace", "abc"}};
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << chain(resp.error());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("x-custom-thing"), "value 1");
  EXPECT_EQ(resp->header("X-CUSTOM-THING"), "value 1");
  EXPECT_EQ(resp->header("content-type"), "application/json");
  EXPECT_FALSE(resp->header("x-missing"));
  bool has_lowered = false;
  for (const auto& [name, value] : resp->headers) {
    EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name;
    has_lowered = has_lowered || name == "x-custom-thing";
  }
  EXPECT_TRUE(has_lowered);
  auto body = resp->json();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["method"], "PUT");
  EXPECT_EQ((*body)["body"], "raw");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.at("x-trace"), "abc");
  EXPECT_EQ(server.requests()[0].headers.count("expect"), 0u);
}

TEST(HttpClientTest, ConnectionsAreReusedAcrossRequests) {
  TestServer server(echo);
  Client client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.get_json(Context::background(), server.url("/r")).ok());
  EXPECT_EQ(server.connections(), 1u);
}

struct StatusCase {
  int status;
  std::string body;
  std::string message;
  std::string errcode;
};

TEST(HttpClientTest, AnswersOutsideTwoHundredAreHttpErrors) {
  const std::string long_body(5000, 'x');
  const std::vector<StatusCase> cases = {
      {404, R"({"errcode":"M_NOT_FOUND","error":"Room not found"})", "HTTP 404: Room not found", "M_NOT_FOUND"},
      {429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":10})", "HTTP 429: M_LIMIT_EXCEEDED", "M_LIMIT_EXCEEDED"},
      {400, R"({"errcode":5,"error":"odd"})", "HTTP 400: odd", ""},
      {500, "  <html>\n  oops\r\n</html>\n", "HTTP 500: <html> oops </html>", ""},
      {403, "", "HTTP 403: Forbidden", ""},
      {302, "", "HTTP 302: Found", ""},
  };
  std::map<std::string, StatusCase> by_path;
  for (size_t i = 0; i < cases.size(); ++i) by_path["/" + std::to_string(i)] = cases[i];
  by_path["/long"] = {500, long_body, "", ""};
  TestServer server([&](const ReceivedRequest& r) {
    const auto& c = by_path.at(r.target);
    return Reply{c.status, {}, c.body};
  });
  Client client;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].message);
    auto r = client.get_json(Context::background(), server.url("/" + std::to_string(i)));
    ASSERT_FALSE(r.ok());
    const Error& e = r.error();
    EXPECT_EQ(e.kind, ErrorKind::Http);
    EXPECT_EQ(e.http_status, cases[i].status);
    EXPECT_EQ(e.message, cases[i].message);
    EXPECT_EQ(e.errcode, cases[i].errcode);
    EXPECT_EQ(e.body, cases[i].body);
  }

  auto r = client.get_json(Context::background(), server.url("/long"));
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().message.size(), 400u);
  EXPECT_TRUE(r.error().message.starts_with("HTTP 500: xxx"));
  EXPECT_EQ(r.error().body, long_body);

  // With fail_on_status off the answer comes back as it is.
  Request req;
  req.url = server.url("/0");
  req.fail_on_status = false;
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, cases[0].body);
}

TEST(HttpClientTest, BodyThatIsNotJsonIsAParseError) {
  TestServer server([](const ReceivedRequest&) { return Reply{200, {}, "<html>not json"}; });
  auto r = Client().get_json(Context::background(), server.url("/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Parse);
  EXPECT_EQ(chain(r.error()).find("<html>"), std::string::npos) << chain(r.error());
}

TEST(HttpClientTest, ConnectionRefusedIsTransportWithCause) {
  RefusingPort refusing;
  const std::string base = "http://127.0.0.1:" + std::to_string(refusing.port());
  auto r = Client().get_json(Context::background(), base + "/x?access_token=s3cret#frag");
  ASSERT_FALSE(r.ok());
  const Error& e = r.error();
  EXPECT_EQ(e.kind, ErrorKind::Transport);
  EXPECT_EQ(e.message, "error sending request for url (" + base + "/x)");
  ASSERT_TRUE(e.cause);
  EXPECT_NE(e.cause->message.find("Couldn't connect to server"), std::string::npos) << chain(e);
  EXPECT_EQ(chain(e).find("s3cret"), std::string::npos) << "the query is never shown";
}

TEST(HttpClientTest, UnsupportedSchemeIsRefused) {
  auto r = Client().send(Context::background(), get("file:///etc/hostname"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Generic) << chain(r.error());
}

TEST(HttpClientTest, RequestTimeoutOnServerThatNeverAnswers) {
  TestServer server(hang);
  Request req;
  req.url = server.url("/hang");
  req.timeout = 150ms;
  auto start = Clock::now();
  auto r = Client().send(Context::background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << chain(r.error());
  EXPECT_TRUE(r.error().message.starts_with("timeout: ")) << r.error().message;
  ASSERT_TRUE(r.error().cause);
  EXPECT_NE(r.error().cause->message.find(server.url("/hang")), std::string::npos);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(HttpClientTest, ContextDeadlineBoundsALongerRequestTimeout) {
  TestServer server(hang);
  Request req;
  req.url = server.url("/hang");
  req.timeout = 60s;
  auto start = Clock::now();
  auto r = Client().send(Context::background().with_timeout(150ms), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << chain(r.error());
  EXPECT_TRUE(r.error().message.starts_with("timeout: "));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(HttpClientTest, StallTimeoutEndsABodyThatStopsArriving) {
  TestServer server([](const ReceivedRequest&) {
    return Reply{200, {}, std::string(10000, 'a'), Reply::Mode::Stall};
  });
  Request req;
  req.url = server.url("/stall");
  req.stall_timeout = 150ms;
  auto r = Client().send(Context::background().with_timeout(30s), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << chain(r.error());
  EXPECT_NE(chain(r.error()).find("error reading response from url"), std::string::npos) << chain(r.error());
}

TEST(HttpClientTest, PassedDeadlineOrCancelledContextSendsNothing) {
  TestServer server(echo);
  Client client;
  auto cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto r1 = client.get_json(cancelled, server.url("/"));
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(r1.error().message.starts_with("cancelled: "));

  auto expired = Context::background().with_timeout(0ms);
  auto r2 = client.get_json(expired, server.url("/"));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind, ErrorKind::Timeout);

  Request zero = get(server.url("/"));
  zero.timeout = 0ms;
  auto r3 = client.send(Context::background(), zero);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().kind, ErrorKind::Timeout);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, CancelFromAnotherThreadAbortsAnIdleTransferAtOnce) {
  TestServer server(hang);
  Client client;
  auto ctx = Context::background().with_cancel();
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(1ms);
    // Past curl's connect-phase timers: the transfer now sits idle, waiting for an answer.
    std::this_thread::sleep_for(300ms);
    cancelled_at = Clock::now();
    ctx.cancel();
  });
  auto r = client.get_json(ctx, server.url("/hang"));
  auto returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled) << chain(r.error());
  EXPECT_TRUE(r.error().message.starts_with("cancelled: "));
  // Without a wake-up the poll would sleep for seconds; a prompt abort takes milliseconds.
  EXPECT_LT(returned_at - cancelled_at, 1s);

  // The client stays usable after an aborted transfer.
  TestServer other(echo);
  EXPECT_TRUE(client.get_json(Context::background(), other.url("/")).ok());
}

TEST(HttpClientTest, BearerIsSentButNeverShownInErrors) {
  const std::string token = "syt_VERYSECRETTOKEN_123";
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/ok") return json_reply(200, {{"auth", r.headers.at("authorization")}});
    return json_reply(401, {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Invalid access token passed."}});
  });
  Client client;
  auto ok = client.get_json(Context::background(), server.url("/ok"), token);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["auth"], "Bearer " + token);

  auto denied = client.post_json(Context::background(), server.url("/no"), Json::object(), token);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().errcode, "M_UNKNOWN_TOKEN");
  EXPECT_EQ(chain(denied.error()).find(token), std::string::npos);

  RefusingPort refusing;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  req.bearer = token;
  req.headers = {{"Authorization", "Bearer other-" + token}};
  auto failed = client.send(Context::background(), req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(chain(failed.error()).find(token), std::string::npos) << chain(failed.error());

  req.bearer = "bad\r\nX-Injected: 1";
  auto bad = client.send(Context::background(), req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid bearer token");
}

TEST(HttpClientTest, HeadersWithLineBreaksAreRejectedBeforeSending) {
  TestServer server(echo);
  Request req;
  req.url = server.url("/");
  req.headers = {{"X-A", "ok\r\nX-Injected: yes"}};
  auto r = Client().send(Context::background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Generic);
  EXPECT_EQ(r.error().message.find("Injected"), std::string::npos);
  req.headers = {{"Bad Name", "v"}};
  EXPECT_FALSE(Client().send(Context::background(), req).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, PostFormSendsUrlEncodedBody) {
  TestServer server(echo);
  auto r = Client().post_form(Context::background(), server.url("/token"),
                              {{"grant_type", "authorization_code"}, {"code", "a b&c=d/é"}});
  ASSERT_TRUE(r.ok()) << chain(r.error());
  auto body = r->json();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ((*body)["body"], "grant_type=authorization_code&code=a+b%26c%3Dd%2F%C3%A9");
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/old") return Reply{302, {{"Location", "/new"}}, ""};
    return echo(r);
  });
  Client client;
  Request req;
  req.url = server.url("/old");
  auto r = client.send(Context::background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().http_status, 302);

  req.follow_redirects = true;
  auto followed = client.send(Context::background(), req);
  ASSERT_TRUE(followed.ok()) << chain(followed.error());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ((*followed->json())["target"], "/new");
  EXPECT_FALSE(followed->header("location")) << "headers are the final answer's";
}

TEST(HttpClientTest, ConcurrentSendsFromManyThreads) {
  TestServer server(echo);
  Client client;
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto r = client.post_json(Context::background(), server.url("/c"), Json{{"v", body}});
        if (r.ok() && Json::parse((*r)["body"].get<std::string>())["v"] == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

std::string gzip(const std::string& plain) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The bound counts decoded bytes: 8 MiB of JSON gzip-compress to a few kilobytes, and the
// transfer must stop at the bound, not after inflating everything.
// A body of announced length is read into room made for it once, with spare bytes after it
// (the sync answer is parsed where it lies); a coded body is decoded as before.
TEST(HttpClientTest, AnnouncedBodiesArriveWholeWithRoomAfterThem) {
  const std::string big(4 * 1024 * 1024 - 10, 'b');  // growing by doubling would leave 10 spare
  TestServer server([&](const ReceivedRequest& r) {
    if (r.target == "/coded") return Reply{200, {{"Content-Encoding", "gzip"}}, gzip(big)};
    return Reply{200, {}, big};
  });
  Client client;
  for (const char* target : {"/plain", "/coded"}) {
    auto r = client.send(Context::background(), get(server.url(target)));
    ASSERT_TRUE(r.ok()) << chain(r.error());
    EXPECT_EQ(r->body, big) << target;
    if (std::string_view(target) == "/plain") {
      EXPECT_GE(r->body.capacity(), big.size() + 64);
    }
  }
}

TEST(HttpClientTest, BodyBoundCountsDecodedBytes) {
  const std::string big = "[\"" + std::string(8 * 1024 * 1024, 'a') + "\"]";
  const std::string packed = gzip(big);
  ASSERT_LT(packed.size(), 64u * 1024);
  TestServer server([&](const ReceivedRequest& r) {
    if (r.target == "/exact") return Reply{200, {}, std::string(1000, 'x')};
    if (r.target == "/over") return Reply{200, {}, std::string(1001, 'x')};
    if (r.target == "/error") return Reply{500, {}, std::string(1001, 'x')};
    return Reply{200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, packed};
  });
  auto ctx = Context::background();

  Client bounded(ClientOptions{.max_body_bytes = 1000});
  // The plain bodies announce their length, which alone ends the read; the coded one is counted.
  struct Case {
    const char* target;
    std::optional<uint64_t> bound;
    bool ok;
    long status = 0;                    // of a refused body
    std::optional<uint64_t> announced;  // the length that refused it before reading
  } cases[] = {
      {"/exact", std::nullopt, true, 0, std::nullopt},  // the client's bound, reached exactly
      {"/over", std::nullopt, false, 200, 1001},     // one byte past it
      {"/over", 1001, true, 0, std::nullopt},  // the request's own bound overrides the client's
      {"/exact", 999, false, 200, 1000},
      {"/error", std::nullopt, false, 500, 1001},    // error answers are bounded too
      {"/bomb", 8 * 1024 * 1024, false, 200, std::nullopt},
      {"/bomb", 9 * 1024 * 1024, true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Request req = get(server.url(c.target));
    req.max_body_bytes = c.bound;
    req.fail_on_status = false;
    auto r = bounded.send(ctx, req);
    EXPECT_EQ(r.ok(), c.ok) << c.target << " bound " << c.bound.value_or(0);
    if (!r.ok()) {
      EXPECT_NE(chain(r.error()).find("response body too large"), std::string::npos) << chain(r.error());
      auto over = body_too_large(r.error());
      ASSERT_TRUE(over.has_value()) << chain(r.error());
      EXPECT_EQ(over->status, c.status) << c.target;
      EXPECT_EQ(over->limit, c.bound.value_or(1000)) << c.target;
      EXPECT_EQ(over->announced, c.announced) << c.target;
    } else if (std::string_view(c.target) == "/bomb") {
      EXPECT_EQ(r->body, big);
    }
  }

  // The default bound of a default client is finite, and the JSON helpers honour theirs.
  EXPECT_EQ(ClientOptions{}.max_body_bytes, kDefaultMaxBodyBytes);
  Client plain;
  auto json = plain.get_json(ctx, server.url("/bomb"), std::nullopt, 1024 * 1024);
  ASSERT_FALSE(json.ok());
  EXPECT_NE(chain(json.error()).find("more than 1048576 bytes"), std::string::npos) << chain(json.error());
  EXPECT_FALSE(body_too_large(Error(ErrorKind::Generic, "response body too large: in the message only")));
  EXPECT_TRUE(plain.get_json(ctx, server.url("/bomb")).ok());
}

}  // namespace
}  // namespace mvx::http
