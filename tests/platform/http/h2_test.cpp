// The HTTP/2 path of the client against a real HTTP/2 TLS server (tests/infra/h2_server.py):
// the same requests on the curl path and the HTTP/2 path answer the same, origins that pick
// HTTP/1.1 and requests the HTTP/2 path does not take go through curl, dropped connections,
// host name lookups and connections shared by many requests (the keep-alive pings are in
// h2_keepalive_test.cpp).
#include <gtest/gtest.h>

#include <netdb.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/http/h2_test_server.h"
#include "platform/http/h2_test_support.h"
#include "platform/http/tls_socket.h"
#include "platform/http/http.h"
#include "platform/http/test_server.h"

namespace mvx::http {
namespace {

using namespace std::chrono_literals;
using namespace h2test;
using testutil::H2TestServer;

// ---- the same cases on both paths --------------------------------------------------------

class BothPaths : public BothPathsFixture {};

// The server's /echo answers with the request it received as JSON, so these checks read what
// arrived there and not what the client meant to send. The test is instantiated for both paths,
// and h2() picks the expected value where the two differ.
TEST_P(BothPaths, RequestsCarryMethodHeadersBodyAndBearer) {
  Client c = client();
  auto ctx = Context::background();
  Request r = request(url("/echo?x=1&y=%20"));
  r.headers = {{"X-Custom", "v"}, {"Accept", "application/json"}};
  r.bearer = "secret-token";
  auto resp = c.send(ctx, r);
  ASSERT_TRUE(resp.ok()) << error_chain(resp.error());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("content-type"), "application/json");
  // Response header names must equal their own lower-cased form on both paths. HTTP/2 carries
  // field names in lower case while HTTP/1.1 leaves the case to the server, so code that compares
  // names need not know which path served it. The cast to unsigned char is needed because tolower
  // is undefined for negative char values.
  for (const auto& [name, value] : resp->headers) EXPECT_EQ(name, [&] {
      std::string l = name;
      for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return l;
    }());
  auto echo = resp->json();
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ((*echo)["method"], "GET");
  EXPECT_EQ((*echo)["path"], "/echo?x=1&y=%20");
  EXPECT_EQ((*echo)["headers"]["user-agent"], "Morvex-test");
  EXPECT_EQ((*echo)["headers"]["x-custom"], "v");
  EXPECT_EQ((*echo)["headers"]["accept"], "application/json");
  EXPECT_EQ((*echo)["headers"]["authorization"], "Bearer secret-token");
  EXPECT_FALSE((*echo)["headers"].contains("content-type"));
  // The one difference: curl also offers zstd, which the HTTP/2 path does not decode.
  EXPECT_EQ((*echo)["headers"]["accept-encoding"], h2() ? "deflate, gzip, br" : "deflate, gzip, br, zstd");

  // post_json hands back the parsed answer itself, so its fields are read without a json() call.
  // The body {"a":1} is serialised without spaces, which makes 7 bytes, the content-length
  // expected below.
  auto posted = c.post_json(ctx, url("/echo"), Json{{"a", 1}}, "tok");
  ASSERT_TRUE(posted.ok()) << error_chain(posted.error());
  EXPECT_EQ((*posted)["method"], "POST");
  EXPECT_EQ((*posted)["body"], R"({"a":1})");
  EXPECT_EQ((*posted)["headers"]["content-type"], "application/json");
  EXPECT_EQ((*posted)["headers"]["content-length"], "7");

  for (std::string method : {"PUT", "DELETE", "PATCH"}) {
    Request m = request(url("/echo"));
    m.method = method;
    // DELETE goes out with no body and the echo must show an empty one, so the method alone must
    // not make the client invent a payload.
    if (method != "DELETE") m.body = "payload";
    auto got = c.send(ctx, m);
    ASSERT_TRUE(got.ok()) << method << ": " << error_chain(got.error());
    auto j = *got->json();
    EXPECT_EQ(j["method"], method);
    EXPECT_EQ(j["body"], method == "DELETE" ? "" : "payload");
  }
  // An answer to HEAD has no body, whatever the same target gives to a GET, so the client has to
  // finish on the headers and not wait for the 10 bytes the query names.
  Request head = request(url("/bytes?n=10"));
  head.method = "HEAD";
  auto headed = c.send(ctx, head);
  ASSERT_TRUE(headed.ok()) << error_chain(headed.error());
  EXPECT_EQ(headed->status, 200);
  EXPECT_EQ(headed->body, "");

  // Form encoding turns the space into a plus sign, so the pair a, "b c" arrives as a=b+c.
  auto form = c.post_form(ctx, url("/echo"), {{"a", "b c"}});
  ASSERT_TRUE(form.ok());
  EXPECT_EQ((*form->json())["body"], "a=b+c");
}

// The error text after "HTTP <status>: " comes from one of three places, tried here in turn: the
// plain body, the error field of a JSON body, and the standard phrase when the body is empty.
TEST_P(BothPaths, AnswersOutsideTwoHundredAndBodyBounds) {
  Client c = client();
  auto ctx = Context::background();
  auto missing = c.send(ctx, request(url("/status?code=404&body=nope")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Http);
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_EQ(missing.error().message, "HTTP 404: nope");

  // The query decodes to {"errcode":"M_FORBIDDEN","error":"no"}. The errcode member lands in the
  // error's own field, and the error member takes the place of the raw JSON in the message.
  auto matrix = c.send(ctx, request(url("/status?code=403&body=%7B%22errcode%22%3A%22M_FORBIDDEN%22%2C%22error%22%3A%22no%22%7D")));
  ASSERT_FALSE(matrix.ok());
  EXPECT_EQ(matrix.error().errcode, "M_FORBIDDEN");
  EXPECT_EQ(matrix.error().message, "HTTP 403: no");

  // HTTP/2 sends no reason phrase, so on that path "Service Unavailable" has to be derived from
  // the number 503. Both paths must give the same text.
  auto empty = c.send(ctx, request(url("/status?code=503")));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "HTTP 503: Service Unavailable");

  Request lenient = request(url("/status?code=404&body=nope"));
  lenient.fail_on_status = false;
  auto kept = c.send(ctx, lenient);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 404);
  EXPECT_EQ(kept->body, "nope");

  struct Case {
    std::string target;
    std::optional<uint64_t> announced;
  };
  // The same 1000 bytes meet a limit of 100 twice: once with the length announced, which the error
  // must report as 1000, and once without it, where the error has nothing to report.
  for (const Case& k : {Case{"/bytes?n=1000", 1000}, Case{"/bytes?n=1000&nolen=1", std::nullopt}}) {
    Request r = request(url(k.target));
    r.max_body_bytes = 100;
    auto big = c.send(ctx, r);
    ASSERT_FALSE(big.ok()) << k.target;
    auto tl = body_too_large(big.error());
    ASSERT_TRUE(tl) << error_chain(big.error());
    EXPECT_EQ(tl->status, 200);
    EXPECT_EQ(tl->limit, 100u);
    EXPECT_EQ(tl->announced, k.announced);
    // The message names the URL without its query: the request went to /bytes?n=1000 or
    // /bytes?n=1000&nolen=1, and the text ends at /bytes.
    EXPECT_EQ(big.error().message, "error reading response from url (" + url("/bytes") + ")");
  }
  // The limit is inclusive: 100 bytes against a limit of 100 pass, so a body is too large from
  // byte 101 on.
  Request exact = request(url("/bytes?n=100"));
  exact.max_body_bytes = 100;
  auto fits = c.send(ctx, exact);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body, pattern(100));

  auto large = c.send(ctx, request(url("/bytes?n=3000000")));  // past every flow-control window
  ASSERT_TRUE(large.ok()) << error_chain(large.error());
  EXPECT_EQ(large->body, pattern(3000000));
}

// A body whose length is announced is read into room made for it once, with the spare bytes
// after it that let the sync answer be parsed where it lies.
TEST_P(BothPaths, AnnouncedBodiesArriveWithRoomAfterThem) {
  Client c = client();
  const size_t n = 4 * 1024 * 1024 - 10;  // growing by doubling would leave 10 spare
  auto r = c.send(Context::background(), request(url("/bytes?n=" + std::to_string(n))));
  ASSERT_TRUE(r.ok()) << error_chain(r.error());
  EXPECT_EQ(r->body, pattern(n));
  // With n = 4194294 this asks for a capacity of at least 4194358, which is past 4 MiB (4194304).
  // A buffer that grew by doubling to 4 MiB would hold the body and still fail here, so the check
  // tells room reserved on purpose from room left by chance.
  EXPECT_GE(r->body.capacity(), n + 64);
}

TEST_P(BothPaths, CodedBodiesAreDecodedAndBoundedAfterDecoding) {
  Client c = client();
  auto ctx = Context::background();
  enum Outcome { Decoded, TooLarge, Corrupt };
  struct Case {
    std::string query;
    size_t n;
    std::optional<uint64_t> bound;
    Outcome outcome;
    // The default lets the rows for the other outcomes stop at four values; the text is looked at
    // in the Corrupt branch alone.
    std::string failure = {};  // the start of a corrupt body's error text
  };
  const std::string zlib_failure = "Error while processing content unencoding: ";
  const Case cases[] = {
      {"coding=gzip", 300000, std::nullopt, Decoded},
      {"coding=deflate", 300000, std::nullopt, Decoded},
      {"coding=raw-deflate", 300000, std::nullopt, Decoded},
      {"coding=br", 300000, std::nullopt, Decoded},
      {"coding=identity", 3000, std::nullopt, Decoded},
      {"coding=gzip&nolen=1&chunk=500", 300000, std::nullopt, Decoded},
      {"coding=gzip", 100000, 100000, Decoded},  // the bound reached exactly
      // Small coded answers that swell past the bound: the announced (coded) length fits.
      {"coding=gzip", 4000000, 1000000, TooLarge},
      {"coding=br", 4000000, 1000000, TooLarge},
      {"coding=deflate", 100001, 100000, TooLarge},
      {"coding=gzip&corrupt=1", 300000, std::nullopt, Corrupt, zlib_failure},
      {"coding=deflate&corrupt=1", 300000, std::nullopt, Corrupt, zlib_failure},
      {"coding=br&corrupt=1", 300000, std::nullopt, Corrupt, "Unrecognized or bad HTTP Content or Transfer-Encoding"},
      {"coding=compress", 3000, std::nullopt, Corrupt, "Unrecognized content encoding type"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query + " n=" + std::to_string(k.n));
    Request r = request(url(fmt::format("/bytes?n={}&{}", k.n, k.query)));
    // A row with no bound sets max_body_bytes to nullopt, so the large decoded sizes in those rows
    // run against no limit.
    r.max_body_bytes = k.bound;
    auto got = c.send(ctx, r);
    switch (k.outcome) {
      case Decoded:
        ASSERT_TRUE(got.ok()) << error_chain(got.error());
        EXPECT_EQ(got->body.size(), k.n);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of up to 300000
        // bytes; the size check before it gives the useful number.
        EXPECT_TRUE(got->body == pattern(k.n));
        break;
      case TooLarge: {
        ASSERT_FALSE(got.ok());
        auto tl = body_too_large(got.error());
        ASSERT_TRUE(tl) << error_chain(got.error());
        EXPECT_EQ(tl->status, 200);
        EXPECT_EQ(tl->limit, *k.bound);
        // These rows do not ask the server to leave the length out, yet the error must report
        // none. The length on the wire counts coded bytes and the limit counts decoded ones, so
        // passing it on would set two different measures side by side.
        EXPECT_EQ(tl->announced, std::nullopt);
        break;
      }
      case Corrupt:
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind, ErrorKind::Transport) << error_chain(got.error());
        EXPECT_EQ(got.error().message, "error reading response from url (" + url("/bytes") + ")");
        ASSERT_TRUE(got.error().cause);
        // The outer message is the same for all corrupt rows, so what tells them apart is the
        // cause. It is matched by its start, which leaves the detail after the prefix free to
        // vary.
        EXPECT_TRUE(got.error().cause->message.starts_with(k.failure)) << got.error().cause->message;
        EXPECT_FALSE(body_too_large(got.error()));
        break;
    }
  }

  // An error answer read into memory is decoded too.
  Request failing = request(url("/bytes?n=5000&status=500&coding=gzip"));
  // Without this the 500 would come back as an error and there would be no response body to
  // compare with the pattern.
  failing.fail_on_status = false;
  auto error_body = c.send(ctx, failing);
  ASSERT_TRUE(error_body.ok()) << error_chain(error_body.error());
  EXPECT_EQ(error_body->status, 500);
  EXPECT_TRUE(error_body->body == pattern(5000));

  // A caller's own Accept-Encoding goes as given.
  Request own = request(url("/echo"));
  own.headers = {{"Accept-Encoding", "identity"}};
  auto echoed = c.send(ctx, own);
  ASSERT_TRUE(echoed.ok()) << error_chain(echoed.error());
  EXPECT_EQ((*echoed->json())["headers"]["accept-encoding"], "identity");

  // Streams ask for no coding and hand over the bytes as they come.
  std::string streamed;
  // Returning true keeps the stream going. Both streams below append to the same string, which is
  // why it is cleared between them.
  auto collect = [&](std::string_view d) {
    streamed += d;
    return true;
  };
  ASSERT_TRUE(c.stream(ctx, request(url("/echo")), collect).ok());
  EXPECT_FALSE(Json::parse(streamed)["headers"].contains("accept-encoding")) << streamed;
  streamed.clear();
  auto coded = c.stream(ctx, request(url("/bytes?n=300000&coding=gzip")), collect);
  ASSERT_TRUE(coded.ok()) << error_chain(coded.error());
  EXPECT_EQ(coded->header("content-encoding"), "gzip");
  // The callback got the gzip bytes themselves: they begin with the gzip signature and are fewer
  // than the 300000 bytes they decode to. A caller of stream() that asks for a coding has to
  // decode it.
  EXPECT_TRUE(streamed.starts_with("\x1f\x8b"));
  EXPECT_LT(streamed.size(), 300000u);
}

TEST_P(BothPaths, StreamsHandTheBodyOverInOrder) {
  Client c = client();
  auto ctx = Context::background();
  std::string got;
  size_t pieces = 0;
  auto all = c.stream(ctx, request(url("/bytes?n=300000&chunk=7000&delay_ms=3")), [&](std::string_view d) {
    got += d;
    ++pieces;
    return true;
  });
  ASSERT_TRUE(all.ok()) << error_chain(all.error());
  EXPECT_EQ(got, pattern(300000));
  // More than one piece shows that the body is handed over while it arrives. A client that
  // gathered the whole answer first would pass the content check and fail this one.
  EXPECT_GT(pieces, 1u);

  got.clear();
  auto first = c.stream(ctx, request(url("/bytes?n=300000&chunk=1000&delay_ms=5")), [&](std::string_view d) {
    got += d;
    // Returning false ends the transfer early by the caller's choice. That counts as success: the
    // result holds the response with its status, and got holds just the part delivered so far.
    return false;
  });
  ASSERT_TRUE(first.ok()) << error_chain(first.error());
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), 300000u);

  bool called = false;
  Request lenient = request(url("/bytes?n=100&status=404"));
  lenient.fail_on_status = false;
  // The callback is kept for bodies of successful answers. With fail_on_status off the 404 comes
  // back as a response, and with it on the 500 below comes back as an error; neither may reach the
  // callback, which would otherwise write an error page into the caller's data.
  auto not_found = c.stream(ctx, lenient, [&](std::string_view) { return called = true; });
  ASSERT_TRUE(not_found.ok()) << error_chain(not_found.error());
  EXPECT_EQ(not_found->status, 404);
  EXPECT_FALSE(called);
  auto failing = c.stream(ctx, request(url("/bytes?n=100&status=500")), [&](std::string_view) { return called = true; });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().kind, ErrorKind::Http);
  EXPECT_FALSE(called);

  Request bounded = request(url("/bytes?n=5000"));
  // The limit holds for streams as well, although the client keeps nothing in memory for them:
  // 5000 bytes against 1000 end in the same error as for send().
  bounded.max_body_bytes = 1000;
  auto big = c.stream(ctx, bounded, [](std::string_view) { return true; });
  ASSERT_FALSE(big.ok());
  ASSERT_TRUE(body_too_large(big.error()));
  EXPECT_EQ(body_too_large(big.error())->limit, 1000u);

  // An exception thrown in the callback must come back as an error result and not leave stream().
  // The lambda needs its explicit bool because a body that only throws would be deduced as
  // returning void.
  auto thrown = c.stream(ctx, request(url("/bytes?n=100")), [](std::string_view) -> bool { throw std::runtime_error("x"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "download aborted by its data callback");
}

TEST_P(BothPaths, FilesAreWrittenWholeOrNotAtAll) {
  Client c = client();
  auto ctx = Context::background();
  namespace fs = std::filesystem;
  // The directory name carries the path's number, so the two instances of this test can run side
  // by side without counting or deleting the other's files. Leftovers of an earlier run are
  // removed first, since the count at the end expects exactly one file.
  const fs::path dir = fs::path(testing::TempDir()) / ("h2files-" + std::to_string(static_cast<int>(GetParam())));
  fs::remove_all(dir);
  fs::create_directories(dir);
  uint64_t last_now = 0, last_total = 0;
  auto done = c.stream_to_file(ctx, request(url("/bytes?n=200000&chunk=5000")), dir / "a.bin", [&](uint64_t now, uint64_t total) {
    last_now = now;
    last_total = total;
  });
  ASSERT_TRUE(done.ok()) << error_chain(done.error());
  EXPECT_EQ(done->status, 200);
  std::ifstream in(dir / "a.bin", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, pattern(200000));
  // The last progress call has to report the finished state, with now and total both at 200000; a
  // caller showing progress would otherwise stop short of the end.
  EXPECT_EQ(last_now, 200000u);
  EXPECT_EQ(last_total, 200000u);

  Request bounded = request(url("/bytes?n=5000"));
  bounded.max_body_bytes = 1000;
  auto big = c.stream_to_file(ctx, bounded, dir / "b.bin");
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(body_too_large(big.error()));
  auto missing = c.stream_to_file(ctx, request(url("/status?code=404&body=gone")), dir / "c.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "HTTP 404: gone");
  // All directory entries are counted, whatever their names, so a temporary file left by the
  // failed downloads of b.bin or c.bin would show up just as a partial target would. Only a.bin
  // may remain.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);  // no partial files left behind
  fs::remove_all(dir);
}

// Three different limits of 300 ms run out here and must end in the same error kind, Timeout: the
// request's own time-out, the context's deadline and the stall time-out. The bound of 2000 ms
// leaves room for a slow machine. Cancellation comes last and has its own kind.
TEST_P(BothPaths, TimeOutsStallsAndCancellation) {
  Client c = client();
  auto ctx = Context::background();
  ASSERT_TRUE(c.send(ctx, request(url("/echo"))).ok());  // the connection is up: only the answer is waited for

  Request slow = request(url("/hang"));
  slow.timeout = 300ms;
  auto t0 = Clock::now();
  auto timed = c.send(ctx, slow);
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().kind, ErrorKind::Timeout);
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_NE(error_chain(timed.error()).find("error sending request for url (" + url("/hang") + ")"), std::string::npos)
      << error_chain(timed.error());

  t0 = Clock::now();
  auto deadline = c.send(ctx.with_timeout(300ms), request(url("/hang")));
  ASSERT_FALSE(deadline.ok());
  EXPECT_EQ(deadline.error().kind, ErrorKind::Timeout);
  EXPECT_LT(ms_since(t0), 2000);

  // The request's overall time-out is not shortened here, just the one for a transfer that stops
  // moving, so an end within 2 s has to come from stall_timeout.
  Request stalled = request(url("/stall?n=2000"));
  stalled.stall_timeout = 300ms;
  t0 = Clock::now();
  auto stall = c.send(ctx, stalled);
  ASSERT_FALSE(stall.ok());
  EXPECT_EQ(stall.error().kind, ErrorKind::Timeout);
  EXPECT_LT(ms_since(t0), 2000);

  if (h2()) {  // the resets of the three requests above reach the server before the log is cleared
    // Giving up a request on a shared connection resets its stream, hence three resets. One that
    // arrived after the clear would be counted along with the cancelled request's, and the check
    // below for exactly one would fail.
    ASSERT_GE(server().wait_for("RST_STREAM", 3).size(), 3u) << server().command("log").dump();
  }
  server().command("clear");
  auto cancel_ctx = ctx.with_cancel();
  // Written by the canceller thread before it calls cancel() and read here after join(), so it
  // needs no lock. Reading it before the join would be a data race.
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Cancelled while the server holds the request.
    server().wait_for("HEADERS", 1, 15s, [](const Json& f) { return f.value("path", "") == "/hang"; });
    cancelled_at = Clock::now();
    cancel_ctx.cancel();
  });
  auto aborted = c.send(cancel_ctx, request(url("/hang")));
  // Taken before the join, so the time the canceller thread needs to end is not charged to the
  // client. The 200 ms are measured from the cancel and not from the start of the request.
  const auto ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at).count(), 200);
  // Equal first and last positions mean that the URL's path does not occur twice: the layers of
  // the error chain must not repeat the URL as they wrap one another.
  EXPECT_EQ(error_chain(aborted.error()).find("/hang"), error_chain(aborted.error()).rfind("/hang"));
  if (h2()) {  // the stream was ended on the wire with RST_STREAM (CANCEL)
    auto resets = server().wait_for("RST_STREAM", 1);
    ASSERT_EQ(resets.size(), 1u) << nlohmann::json(resets).dump();
    EXPECT_EQ(resets[0]["code"], 8);
  }

  // The connection is still good for the next request after all of these.
  auto after = c.send(ctx, request(url("/echo")));
  EXPECT_TRUE(after.ok()) << error_chain(after.error());
}

// Runs the whole BothPaths suite once per path. A test added to it has to hold on both, or branch
// on h2() where they differ by design.
INSTANTIATE_TEST_SUITE_P(Http, BothPaths, testing::Values(Path::Curl, Path::Http2), path_name);

// ---- what goes through curl -----------------------------------------------------------------

TEST(Http2Fallback, OriginThatPicksHttp1IsServedByCurl) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  // The second round repeats the request after the client has already met this origin's choice of
  // HTTP/1.1, so both the first contact and the repeat must end up on curl.
  for (int i = 0; i < 2; ++i) {
    auto resp = c.send(ctx, request(server.url(server.h1_port, "/x")));
    ASSERT_TRUE(resp.ok()) << error_chain(resp.error());
    EXPECT_EQ(resp->header("x-proto"), "http/1.1");
  }
  // Redirect-following requests take curl too (curl asks for content coding: the marker).
  Request follow = request(server.url(server.h2_port, "/echo"));
  follow.follow_redirects = true;
  auto resp = c.send(ctx, follow);
  ASSERT_TRUE(resp.ok()) << error_chain(resp.error());
  EXPECT_TRUE((*resp->json())["headers"].contains("accept-encoding"));
  EXPECT_EQ(server.frames("PING").size(), 0u);
}

TEST(Http2Fallback, PlainHttpGoesThroughCurl) {
  testutil::TestServer plain([](const testutil::ReceivedRequest& r) {
    testutil::Reply reply;
    reply.body = r.method + " " + r.target;
    return reply;
  });
  ClientOptions o;
  o.http2_keepalive = fast_pings();
  Client c(o);
  auto resp = c.send(Context::background(), request(plain.url("/a?b=1")));
  ASSERT_TRUE(resp.ok()) << error_chain(resp.error());
  EXPECT_EQ(resp->body, "GET /a?b=1");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].headers.count("accept-encoding"), 1u);  // curl's
}

TEST(Http2Fallback, ConfiguredProxyTakesTheCurlPath) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  testutil::RefusingPort proxy;
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // The variable is set before the client is made and stays set until the request is over, so it
  // holds whether the proxy is looked up at construction or at sending.
  Client c(options(server, fast_pings()));
  auto resp = c.send(Context::background(), request(server.url(server.h2_port, "/echo")));
  ::unsetenv("https_proxy");
  // The variable is unset before this check because a failing ASSERT returns from the test, and a
  // proxy left in the environment would break later tests in the same process.
  ASSERT_FALSE(resp.ok());  // curl went to the (refusing) proxy
  EXPECT_EQ(resp.error().kind, ErrorKind::Transport);
  // The origin must not have been contacted at all: going to it directly, even just to ask which
  // protocol it picks, would bypass the configured proxy.
  EXPECT_EQ(server.opened(), 0u);
}

TEST(Http2Fallback, UntrustedCertificateFailsLikeCurl) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  ClientOptions o;
  o.http2_keepalive = fast_pings();  // the system store does not hold the test CA
  Client c(o);
  auto resp = c.send(Context::background(), request(server.url(server.h2_port, "/echo")));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind, ErrorKind::Transport);
  EXPECT_NE(error_chain(resp.error()).find("SSL certificate problem"), std::string::npos) << error_chain(resp.error());
  // A Client made without http2_keepalive is the curl side of the comparison. It has no test CA
  // either, so both meet the same certificate problem.
  auto by_curl = Client().send(Context::background(), request(server.url(server.h2_port, "/echo")));
  ASSERT_FALSE(by_curl.ok());
  EXPECT_EQ(error_chain(resp.error()), error_chain(by_curl.error()));  // the same text, word for word
  // The host name is checked: "localhost" is in the certificate, another name for 127.0.0.1 is not.
  Client trusting(options(server, fast_pings()));
  auto by_name = trusting.send(Context::background(), request("https://localhost:" + std::to_string(server.h2_port) + "/echo"));
  EXPECT_TRUE(by_name.ok()) << error_chain(by_name.error());
  auto wrong = trusting.send(Context::background(), request("https://127.0.0.2:" + std::to_string(server.h2_port) + "/echo"));
  EXPECT_FALSE(wrong.ok());
}

// ---- failures of the connection ----------------------------------------------------------------

TEST(Http2Failures, ADroppedConnectionFailsItsStreamsAndTheNextRequestReconnects) {
  // All requests go through the relay, so the test can cut the connection under them. The first
  // echo sets the connection up, so that the upload and the poll have one ready to share.
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  const std::string relay = server.url(server.relay_port, "");
  ASSERT_TRUE(c.send(ctx, request(relay + "/echo")).ok());
  auto upload = std::async(std::launch::async, [&] {
    Request r = request(relay + "/echo");
    r.method = "POST";
    // 64 << 20 is 67108864 bytes, enough for the upload to be still running when both conditions
    // of under_way are met.
    r.body = std::string(64 << 20, 'u');  // still being sent when the connection drops
    return c.send(ctx, r);
  });
  auto poll = std::async(std::launch::async, [&] {
    Request r = request(relay + "/hang");
    // Far longer than the test should take, so the poll ends through the drop; the check for
    // Transport below would catch a plain time-out.
    r.timeout = 60s;
    return c.send(ctx, r);
  });
  // Dropped once both streams are under way: the poll's request is in and the upload's body
  // has begun to arrive (dropped before that, the upload would go round again and run whole).
  auto under_way = [&] {
    // The server's log is read afresh on each call and both flags are collected in any order,
    // since the two requests run on threads of their own. After 20 s the wait gives up and the
    // drop goes ahead, leaving the verdict to the checks that follow.
    bool hang = false;
    bool data = false;
    for (auto& f : server.frames()) {
      hang = hang || (f.value("frame", "") == "HEADERS" && f.value("path", "") == "/hang");
      data = data || f.value("frame", "") == "DATA";
    }
    return hang && data;
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!under_way() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  server.command("drop");
  for (auto* f : {&upload, &poll}) {
    auto r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Transport) << error_chain(r.error());
    EXPECT_NE(error_chain(r.error()).find("connection closed"), std::string::npos) << error_chain(r.error());
  }
  auto next = c.send(ctx, request(relay + "/echo"));
  EXPECT_TRUE(next.ok()) << error_chain(next.error());
}

TEST(Http2Failures, RefusedConnectionReadsAsOnTheCurlPath) {
  testutil::RefusingPort port;
  const std::string url = "https://127.0.0.1:" + std::to_string(port.port()) + "/x";
  ClientOptions o;
  o.http2_keepalive = fast_pings();
  auto h2 = Client(o).send(Context::background(), request(url));
  auto curl = Client().send(Context::background(), request(url));
  ASSERT_FALSE(h2.ok());
  ASSERT_FALSE(curl.ok());
  EXPECT_EQ(h2.error().kind, curl.error().kind);
  EXPECT_EQ(h2.error().message, curl.error().message);
  // Only the start of the cause is compared, because the text goes on with the elapsed time, which
  // differs between the two attempts. Kind and outer message have to match exactly.
  const std::string expected = "Failed to connect to 127.0.0.1 port " + std::to_string(port.port()) + " after ";
  EXPECT_TRUE(h2.error().cause->message.starts_with(expected)) << h2.error().cause->message;
  EXPECT_TRUE(curl.error().cause->message.starts_with(expected)) << curl.error().cause->message;
}

// ---- the host name lookup ----------------------------------------------------------------------

// A lookup that answers only once the test lets it (then as getaddrinfo does).
struct StuckLookup {
  // The state is static because the lookup is installed as a plain function pointer and can
  // capture nothing. It also stays valid for lookup threads that outlast the object. The price is
  // that just one StuckLookup may exist at a time. mu guards the flag and both counters, and cv
  // announces changes to them.
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool released = false;
  static inline int started = 0;
  static inline int finished = 0;
  static int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
    {
      std::unique_lock lk(mu);
      // Counted before the wait, so wait_started() returns while the caller is held inside the
      // lookup, which is the moment the test wants to cancel at.
      ++started;
      cv.notify_all();
      cv.wait_for(lk, 3s, [] { return released; });  // a lookup that blocks its caller fails the timings, not the run
    }
    // The lock is dropped by now, so several lookups can run at once and the test can still call
    // release() or wait while the real resolver works.
    int rc = ::getaddrinfo(host, service, hints, out);
    std::lock_guard g(mu);
    ++finished;
    cv.notify_all();
    return rc;
  }
  StuckLookup() {
    {
      // Reset before the hook is installed, so that no lookup of this test is counted and then
      // wiped.
      std::lock_guard g(mu);
      released = false;
      started = 0;
      finished = 0;
    }
    detail::set_lookup_for_tests(&lookup);
  }
  ~StuckLookup() {
    // Opens the gate for lookups still waiting, which would otherwise sit out their 3 s, and then
    // puts the normal lookup back.
    release();
    detail::set_lookup_for_tests(nullptr);
  }
  void release() {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [n] { return started >= n; });
  }
  bool wait_finished(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [n] { return finished >= n; });
  }
};

TEST(Http2Lookup, CancelDeadlineAndConnectTimeOutEndALookupThatDoesNotAnswer) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  StuckLookup stuck;
  // The URL uses a host name, so that there is something to look up. The port is the HTTP/2 one,
  // so the last request can show by x-proto that it took that path.
  const std::string url = "https://localhost:" + std::to_string(server.h2_port) + "/echo";
  ClientOptions o = options(server, fast_pings());
  Client c(o);

  auto cancel_ctx = Context::background().with_cancel();
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    stuck.wait_started(1);  // the request is inside the lookup
    cancelled_at = Clock::now();
    cancel_ctx.cancel();
  });
  auto aborted = c.send(cancel_ctx, request(url));
  const auto ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().kind, ErrorKind::Cancelled) << error_chain(aborted.error());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at).count(), 200);

  auto t0 = Clock::now();
  auto deadline = c.send(Context::background().with_timeout(300ms), request(url));
  ASSERT_FALSE(deadline.ok());
  EXPECT_EQ(deadline.error().kind, ErrorKind::Timeout) << error_chain(deadline.error());
  // The bound lies between the 300 ms deadline and the 3 s for which the stuck lookup holds its
  // caller. A client that ran the lookup on the calling thread would need about 3 s and fail here;
  // the same reasoning applies to the connect time-out below.
  EXPECT_LT(ms_since(t0), 1500);

  o.connect_timeout = 300ms;
  // A second client is needed because the shorter connect time-out is set in the options after c
  // was made. The context has no deadline here, so the connect time-out is what ends the request.
  Client short_connect(o);
  t0 = Clock::now();
  auto connect = short_connect.send(Context::background(), request(url));
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error().kind, ErrorKind::Timeout) << error_chain(connect.error());
  EXPECT_LT(ms_since(t0), 1500);
  EXPECT_NE(error_chain(connect.error()).find("error sending request for url (" + url + ") ← Resolving timed out after "),
            std::string::npos)
      << error_chain(connect.error());

  // The abandoned lookups end on their own threads once the resolver answers, and the next
  // request resolves as usual.
  stuck.release();
  // The counters run over the whole test: the cancelled, the expired and the timed-out request
  // left one lookup each, which makes three.
  ASSERT_TRUE(stuck.wait_finished(3));
  auto after = c.send(Context::background(), request(url));
  ASSERT_TRUE(after.ok()) << error_chain(after.error());
  EXPECT_EQ(after->header("x-proto"), "h2");
}

// ---- sharing connections ----------------------------------------------------------------------

TEST(Http2Sharing, ManyThreadsShareOneConnection) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  // Declared after the server, the client and the context the calls refer to. A future from
  // std::async waits for its task when destroyed, so if an ASSERT returns early the calls end
  // before the objects they use are gone.
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return c.send(ctx, request(server.url(server.h2_port, "/bytes?n=100000&chunk=10000&delay_ms=20")));
    }));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << error_chain(r.error());
    EXPECT_EQ(r->body, pattern(100000));
  }
  // No request warmed the connection up, so the eight calls start with none open. Those that come
  // while the first is being set up must wait for it and not open their own.
  EXPECT_EQ(server.opened(), 1u);
}

// A caller waits for its own stream and is woken as pieces of it arrive, with another stream
// on the connection: each answer is larger than a stream's window, so the server waits for
// the caller to take what came, and a caller left to its periodic look (every 5 s) would see
// its deadline pass first.
TEST(Http2Sharing, EachCallerIsWokenAsItsStreamChanges) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  // With a stream window of 1 MiB (1048576 bytes), the first window and one full refill cover
  // 2097152 bytes, less than 2500000. The window has to be reopened at least twice, so one lucky
  // wake-up is not enough.
  const size_t n = 2500000;
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      Request r = request(server.url(server.h2_port, "/bytes?n=" + std::to_string(n)));
      r.timeout = std::chrono::seconds(4);
      return c.send(ctx, r);
    }));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << error_chain(r.error());
    EXPECT_EQ(r->body, pattern(n));
  }
  EXPECT_EQ(server.opened(), 1u);
}

TEST(Http2Sharing, ThePeersStreamLimitOpensAnotherConnection) {
  // The argument is the number of streams the server allows on a connection at once. Four
  // overlapping calls against a limit of 2 cannot all fit on the warmed-up connection.
  H2TestServer server(2);
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());  // learns the limit
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return c.send(ctx, request(server.url(server.h2_port, "/bytes?n=1000&chunk=100&delay_ms=50")));
    }));
  for (auto& f : calls) {
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << error_chain(r.error());
  }
  // A lower bound, since how the calls spread depends on their timing. What matters is that the
  // extra calls succeeded elsewhere and were not refused.
  EXPECT_GE(server.opened(), 2u);
}

TEST(Http2Sharing, ASlowReaderDoesNotHoldBackTheOtherStreams) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  // Two promises steer the order: reading tells the test that the slow stream has its first data,
  // and release lets its callback go on. The callback waits on a shared future because it is
  // called again for later pieces.
  std::promise<void> release;
  auto released = release.get_future().share();
  size_t slow_bytes = 0;
  std::promise<void> reading;
  bool first = true;
  auto slow = std::async(std::launch::async, [&] {
    return c.stream(ctx, request(server.url(server.h2_port, "/bytes?n=8000000")), [&](std::string_view d) {
      // A promise can be set once and a second set_value throws, so exchange lets just the first
      // piece signal.
      if (std::exchange(first, false)) reading.set_value();
      slow_bytes += d.size();
      released.wait();  // the reader stops taking data
      return true;
    });
  });
  // The slow stream holds its first data unread before the other request starts.
  const bool holding = reading.get_future().wait_for(60s) == std::future_status::ready;
  // If no data came, the callback must still be let go before the ASSERT below returns: the
  // destructor of slow waits for its task, and a late first piece would block that task for good.
  if (!holding) release.set_value();
  ASSERT_TRUE(holding) << "the slow stream got no data";
  // The slow stream's unread data must not use up the flow-control window of the whole connection,
  // or these 4000000 bytes would never get through while the callback is blocked.
  auto fast = c.send(ctx, request(server.url(server.h2_port, "/bytes?n=4000000")));
  ASSERT_TRUE(fast.ok()) << error_chain(fast.error());
  EXPECT_EQ(fast->body.size(), 4000000u);
  release.set_value();
  auto s = slow.get();
  ASSERT_TRUE(s.ok()) << error_chain(s.error());
  // Read after slow.get(), so the callback has finished with it. The full count shows that the
  // paused stream took up again where it stopped and lost nothing.
  EXPECT_EQ(slow_bytes, 8000000u);
  EXPECT_EQ(server.opened(), 1u);
}

TEST(Http2Sharing, GoawayMovesNewRequestsToANewConnection) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  // The GOAWAY names the stream before this request's: it goes again on a new connection.
  auto refused = c.send(ctx, request(server.url(server.h2_port, "/refuse?key=goaway-moves&times=1")));
  // The caller sees a plain success, so the client repeated the request by itself. That is allowed
  // because streams above the last one named in a GOAWAY were not processed by the server, and
  // sending them again cannot run them twice.
  ASSERT_TRUE(refused.ok()) << error_chain(refused.error());
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(server.opened(), 2u);
  auto next = c.send(ctx, request(server.url(server.h2_port, "/echo")));
  ASSERT_TRUE(next.ok()) << error_chain(next.error());
  // Still 2: the request went over the connection opened for the repeat, and the one that got the
  // GOAWAY was not used again.
  EXPECT_EQ(server.opened(), 2u);

  // This GOAWAY reaches the second connection while it is idle. The log was not cleared, so the
  // two CLOSED entries awaited below are those of the first and the second connection; waiting for
  // them keeps the next request from racing the GOAWAY.
  server.command("goaway");
  // The client leaves the connection once it read the GOAWAY (it carries no stream).
  EXPECT_EQ(server.wait_for("CLOSED", 2).size(), 2u);
  auto after = c.send(ctx, request(server.url(server.h2_port, "/echo")));
  ASSERT_TRUE(after.ok()) << error_chain(after.error());
  // Connections opened in all: the warmed-up one, the one for the repeated request, and a third
  // because the second was given up.
  EXPECT_EQ(server.opened(), 3u);
}

}  // namespace
}  // namespace mvx::http
