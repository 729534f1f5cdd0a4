// The HTTP/2 path against servers that misbehave, links that are slow and servers that refuse
// streams (tests/infra/h2_server.py): bounds on what a peer controls (content codings, header
// lists), coded bodies that end early, PING floods, refused streams sent again, certificate
// names, internationalised hosts, origins that allow no stream (for good or for a moment), an
// upload held in memory once and let go of on every way out of a transfer, bytes after a coded
// stream's end, and empty DATA frames on a stalled answer. Where curl has the same rule the case runs on both paths.
#include <gtest/gtest.h>

#include <netdb.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http/h2_test_server.h"
#include "platform/http/h2_test_support.h"
#include "platform/http/http.h"
#include "platform/http/tls_socket.h"
#include "support/asan_build.h"

namespace mvx::http {
namespace {

using namespace std::chrono_literals;
using namespace h2test;
using testutil::H2TestServer;

// ---- hostile answers, on both paths ---------------------------------------------------------

class HostileAnswers : public BothPathsFixture {};

void expect_transport_failure(const Result<Response>& got, const std::string& url, const std::string& cause) {
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::Transport) << error_chain(got.error());
  EXPECT_EQ(got.error().message, "error reading response from url (" + url + ")") << error_chain(got.error());
  ASSERT_TRUE(got.error().cause);
  EXPECT_TRUE(got.error().cause->message.starts_with(cause)) << error_chain(got.error());
}

TEST_P(HostileAnswers, MoreThanFiveContentCodingsAreRefused) {
  Client c = client();
  auto ctx = Context::background();
  const std::string refusal = "Reject response due to more than 5 content encodings";
  struct Case {
    std::string query;
    bool refused;
  };
  const Case cases[] = {
      {"coding=gzip&layers=5", false},
      {"coding=gzip&layers=5&fields=1", false},
      {"coding=gzip&layers=6", true},
      {"coding=gzip&layers=6&fields=1", true},  // counted over every field
      {"coding=identity&layers=6", true},       // identity is a coding too
      {"coding=gzip&layers=600", true},         // a body gzipped 600 times inside itself
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    auto got = c.send(ctx, request(url("/bytes?n=13000&" + k.query)));
    if (!k.refused) {
      ASSERT_TRUE(got.ok()) << error_chain(got.error());
      EXPECT_TRUE(got->body == pattern(13000));
      continue;
    }
    expect_transport_failure(got, url("/bytes"), refusal);
    if (!got.ok() && got.error().cause) {
      EXPECT_EQ(got.error().cause->message, refusal);
    }
  }
  // Streams are not decoded: the coded bytes go to the caller whatever the field names.
  size_t streamed = 0;
  auto raw = c.stream(ctx, request(url("/bytes?n=13000&coding=gzip&layers=6")), [&](std::string_view d) {
    streamed += d.size();
    return true;
  });
  ASSERT_TRUE(raw.ok()) << error_chain(raw.error());
  EXPECT_GT(streamed, 0u);
}

TEST_P(HostileAnswers, BytesAfterTheEndOfACodedStreamAreRefused) {
  Client c = client();
  auto ctx = Context::background();
  const std::string refusal = "Failed writing received data to disk/application";  // curl's words
  for (const char* coding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(coding);
    expect_transport_failure(c.send(ctx, request(url(fmt::format("/bytes?n=13000&coding={}&trail=1", coding)))),
                             url("/bytes"), refusal);
  }
  // Four layers whose innermost stream is followed by 64 MiB of zeros, which the outer three
  // shrink to a few hundred bytes: refused as soon as the first zero comes out.
  // The test server makes this answer before it sends its head and answers no PING meanwhile, so
  // this client waits longer for a PING's answer than the fixture's (a busy machine compresses
  // 64 MiB more slowly than the fast PINGs allow).
  Http2KeepAlive patient = fast_pings();
  patient.timeout = 10s;
  Client b(options(*s_server, h2() ? std::optional(patient) : std::nullopt));
  Request bomb = request(url("/bytes?n=8&coding=gzip&layers=4&trail=67108864"));
  bomb.timeout = 5s;
  const auto t0 = Clock::now();
  auto got = b.send(ctx, bomb);
  const long long took = ms_since(t0);
  std::printf("a four-layer answer with 64 MiB after its inner end (%s): failed %lld ms into a 5000 ms time-out\n",
              h2() ? "HTTP/2" : "curl", took);
  expect_transport_failure(got, url("/bytes"), refusal);
  EXPECT_LT(took, 5100);
}

TEST_P(HostileAnswers, EmptyDataFramesDoNotKeepAStalledAnswerAlive) {
  Client c = client();
  Request r = request(url("/empty?every_ms=50"));
  r.stall_timeout = 300ms;
  r.timeout = 10s;
  const auto t0 = Clock::now();
  auto got = c.send(Context::background(), r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::Timeout) << error_chain(got.error());
  EXPECT_NE(error_chain(got.error()).find("no data received for 300 ms"), std::string::npos) << error_chain(got.error());
  EXPECT_LT(ms_since(t0), 2000);
}

TEST_P(HostileAnswers, TheHeaderListIsBounded) {
  // The server takes its time to encode large heads: keep-alive at the product's pace here.
  Client c(options(server(), h2() ? std::optional(Http2KeepAlive{}) : std::nullopt));
  auto ctx = Context::background();
  // 30 fields of 4,000 bytes fit in 128 KiB; 40 do not, nor on curl.
  auto fits = c.send(ctx, request(url("/headers?count=30&size=4000")));
  ASSERT_TRUE(fits.ok()) << error_chain(fits.error());
  EXPECT_EQ(fits->header("x-fill-29"), std::string(4000, 'v'));
  EXPECT_EQ(fits->body, "ok");

  auto big = c.send(ctx, request(url("/headers?count=40&size=4000")));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, ErrorKind::Transport) << error_chain(big.error());
  if (h2()) {
    ASSERT_TRUE(big.error().cause);
    EXPECT_EQ(big.error().cause->message, "response header list too large (more than 131072 bytes)");
  }
  // Only that stream failed: the connection carries the next request.
  auto after = c.send(ctx, request(url("/echo")));
  EXPECT_TRUE(after.ok()) << error_chain(after.error());
}

TEST_P(HostileAnswers, APingFloodIsAnsweredAndTheAnswerArrives) {
  Client c = client();
  server().command("clear");
  auto got = c.send(Context::background(), request(url("/pingflood?n=5000")));
  ASSERT_TRUE(got.ok()) << error_chain(got.error());
  EXPECT_EQ(got->body, "ok");
  EXPECT_EQ(server().wait_for("PING_ACK", 5000).size(), 5000u);
}

INSTANTIATE_TEST_SUITE_P(Http, HostileAnswers, testing::Values(Path::Curl, Path::Http2), path_name);

// ---- coded bodies cut short (the HTTP/2 path; curl answers them) ----------------------------

TEST(Http2CodedBodies, ABodyThatEndsBeforeItsCodingFails) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  const std::string cut = "Error while processing content unencoding: the coded body ended before its coding did";
  struct Case {
    std::string target;
    std::string path;
  };
  const Case cases[] = {
      {"/bytes?n=300000&coding=gzip&cut=1", "/bytes"},  // Content-Length states the cut length
      {"/bytes?n=300000&coding=br&cut=1", "/bytes"},
      {"/bytes?n=300000&coding=deflate&cut=1&nolen=1", "/bytes"},
      {"/bytes?n=300000&coding=gzip&layers=2&cut=1", "/bytes"},
      {"/status?code=200&body=x&coding=gzip", "/status"},  // not gzip at all: one byte
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    auto got = c.send(ctx, request(server.url(server.h2_port, k.target)));
    expect_transport_failure(got, server.url(server.h2_port, k.path), cut);
  }
  // A whole coded body, and an empty one under a coding, still pass.
  auto whole = c.send(ctx, request(server.url(server.h2_port, "/bytes?n=300000&coding=gzip&layers=2")));
  ASSERT_TRUE(whole.ok()) << error_chain(whole.error());
  EXPECT_TRUE(whole->body == pattern(300000));
  auto empty = c.send(ctx, request(server.url(server.h2_port, "/status?code=200&coding=gzip")));
  ASSERT_TRUE(empty.ok()) << error_chain(empty.error());
  EXPECT_EQ(empty->body, "");
  // An error answer cut short stays the HTTP error it is.
  auto failing = c.send(ctx, request(server.url(server.h2_port, "/bytes?n=3000&status=500&coding=gzip&cut=1")));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().kind, ErrorKind::Http) << error_chain(failing.error());
}

// ---- refused streams ------------------------------------------------------------------------

TEST(Http2Refused, StreamsTheServerDidNotProcessGoAgainAtMostTwice) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  ASSERT_TRUE(c.send(ctx, request(server.url(server.h2_port, "/echo"))).ok());
  struct Case {
    std::string mode;
    int times;  // refusals before the server answers
    bool answered;
  };
  const Case cases[] = {
      {"goaway", 1, true}, {"rst", 1, true}, {"goaway", 2, true},
      {"rst", 2, true},    {"rst", 3, false}, {"goaway", 3, false},
  };
  int key = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} ×{}", k.mode, k.times));
    const size_t before = server.frames("HEADERS").size();
    Request r = request(server.url(server.h2_port, fmt::format("/refuse?key=k{}&times={}&mode={}", ++key, k.times, k.mode)));
    r.method = "POST";  // any method: the server guarantees it did nothing with it
    r.body = "payload " + std::to_string(key);
    r.timeout = 20s;
    auto got = c.send(ctx, r);
    const auto heads = server.frames("HEADERS");
    EXPECT_EQ(heads.size() - before, static_cast<size_t>(std::min(k.times, 2) + 1));
    // Each try went on a connection that had not refused it yet.
    std::set<int> conns;
    for (size_t i = before; i < heads.size(); ++i) conns.insert(heads[i]["conn"].get<int>());
    EXPECT_EQ(conns.size(), heads.size() - before);
    if (k.answered) {
      ASSERT_TRUE(got.ok()) << error_chain(got.error());
      auto j = got->json();
      ASSERT_TRUE(j.ok());
      EXPECT_EQ((*j)["method"], "POST");
      EXPECT_EQ((*j)["body"], *r.body);  // the body went whole each time
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ErrorKind::Transport);
      EXPECT_NE(error_chain(got.error()).find("the server did not process the request (stream refused)"),
                std::string::npos)
          << error_chain(got.error());
    }
  }

  // A refusal after the head came is no refusal of the request: it is not sent again, and
  // reads as a stream that closed before its answer ended.
  const size_t before = server.frames("HEADERS").size();
  auto late = c.send(ctx, request(server.url(server.h2_port, "/refuse?key=late&times=1&mode=late")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ErrorKind::Transport);
  EXPECT_NE(error_chain(late.error()).find("stream closed by the server before the answer ended (HTTP/2 error code 7)"),
            std::string::npos)
      << error_chain(late.error());
  EXPECT_EQ(server.frames("HEADERS").size() - before, 1u);
}

TEST(Http2Refused, ARefusedRequestGoesAgainOnCurlToo) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, std::nullopt));
  for (std::string mode : {"rst"}) {
    Request r = request(server.url(server.h2_port, "/refuse?key=curl-" + mode + "&times=1&mode=" + mode));
    r.method = "POST";
    r.body = "once";
    auto got = c.send(Context::background(), r);
    ASSERT_TRUE(got.ok()) << mode << ": " << error_chain(got.error());
    EXPECT_EQ((*got->json())["body"], "once");
  }
}

// ---- certificate names and host names -------------------------------------------------------

// A lookup that answers 127.0.0.1 for every name and remembers the names asked.
struct LoopbackLookup {
  static inline std::mutex mu;
  static inline std::vector<std::string> asked;
  static int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
    {
      std::lock_guard g(mu);
      asked.emplace_back(host);
    }
    return ::getaddrinfo("127.0.0.1", service, hints, out);
  }
  LoopbackLookup() {
    std::lock_guard g(mu);
    asked.clear();
    detail::set_lookup_for_tests(&lookup);
  }
  ~LoopbackLookup() { detail::set_lookup_for_tests(nullptr); }
  std::vector<std::string> names() {
    std::lock_guard g(mu);
    return asked;
  }
};

TEST(Http2Names, PartialWildcardsMatchNothing) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  LoopbackLookup lookup;
  Client c(options(server, fast_pings()));
  const std::string port = std::to_string(server.wild_port);
  auto whole = c.send(Context::background(), request("https://a.wild.example:" + port + "/echo"));
  EXPECT_TRUE(whole.ok()) << error_chain(whole.error());
  auto partial = c.send(Context::background(), request("https://foo.example:" + port + "/echo"));
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().kind, ErrorKind::Transport);
  EXPECT_NE(error_chain(partial.error())
                .find("SSL: no alternative certificate subject name matches target host name 'foo.example'"),
            std::string::npos)
      << error_chain(partial.error());
}

TEST(Http2Names, AnInternationalisedHostGoesByItsPunycodeForm) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  LoopbackLookup lookup;
  Client c(options(server, fast_pings()));
  const std::string url = "https://тест.example:" + std::to_string(server.h2_port) + "/echo";
  // libcurl turns a name into punycode only under a UTF-8 locale; in the C locale it cannot,
  // and the origin is curl's, which fails it as it fails it without the HTTP/2 path.
  auto in_c = c.send(Context::background(), request(url));
  auto by_curl = Client(options(server, std::nullopt)).send(Context::background(), request(url));
  ASSERT_FALSE(in_c.ok());
  ASSERT_FALSE(by_curl.ok());
  EXPECT_EQ(error_chain(in_c.error()), error_chain(by_curl.error()));
  EXPECT_TRUE(lookup.names().empty());

  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  auto got = c.send(Context::background(), request(url));
  std::setlocale(LC_ALL, before.c_str());
  // The certificate names xn--e1aybc.example, the ASCII form of "тест.example".
  ASSERT_TRUE(got.ok()) << error_chain(got.error());
  EXPECT_EQ(got->header("x-proto"), "h2");
  EXPECT_EQ(lookup.names(), std::vector<std::string>{"xn--e1aybc.example"});
}

// ---- origins that allow no stream, uploads held once ----------------------------------------

TEST(Http2Origins, AnOriginThatAllowsNoStreamIsServedByCurl) {
  H2TestServer server(0);  // refuses every stream
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  Client curl_only(options(server, std::nullopt));
  auto ctx = Context::background();
  for (int i = 0; i < 4; ++i) {
    Request r = request(server.url(server.h2_port, "/echo"));
    r.timeout = 10s;
    auto got = c.send(ctx, r);
    auto by_curl = curl_only.send(ctx, r);
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(by_curl.ok());
    EXPECT_EQ(error_chain(got.error()), error_chain(by_curl.error()));  // curl answered both
  }
  // One connection of the HTTP/2 path (its SETTINGS bound the header list), not one a request.
  auto ours = [](const Json& f) { return f.value("max_header_list_size", Json()) == 131072; };
  EXPECT_EQ(server.wait_for("SETTINGS", 1, 15s, ours).size(), 1u) << server.command("log").dump();
}

TEST(Http2Origins, AMomentaryLimitOfNoStreamsSendsOnlyThatRequestToCurl) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  auto ctx = Context::background();
  Request r = request(server.url(server.h2_port, "/echo"));
  r.timeout = 10s;
  ASSERT_TRUE(c.send(ctx, r).ok());
  // Each limit is in force on the client's side once it acknowledged the SETTINGS.
  auto set_limit = [&](int n) {
    const size_t acks = server.frames("SETTINGS_ACK").size();
    ASSERT_TRUE(server.command(fmt::format("streams {}", n)).value("ok", false));
    ASSERT_EQ(server.wait_for("SETTINGS_ACK", acks + 1).size(), acks + 1);
  };
  set_limit(0);
  auto paused = c.send(ctx, r);
  ASSERT_TRUE(paused.ok()) << error_chain(paused.error());
  set_limit(100);
  auto after = c.send(ctx, r);
  ASSERT_TRUE(after.ok()) << error_chain(after.error());

  // The connections of the HTTP/2 path bound the header list in their SETTINGS; curl's do not.
  std::set<int> ours;
  for (const auto& f : server.frames("SETTINGS"))
    if (f.value("max_header_list_size", Json()) == 131072) ours.insert(f["conn"].get<int>());
  std::vector<bool> by_ours;
  for (const auto& f : server.frames("HEADERS")) by_ours.push_back(ours.count(f["conn"].get<int>()) > 0);
  EXPECT_EQ(by_ours, (std::vector<bool>{true, false, true})) << server.command("log").dump();
}

long kib_of(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Sends `r` on a new client of `path` once its connection is open, and answers the answer and
// by how much the send raised the peak resident size, in KiB.
struct PeakSend {
  Result<Response> answer;
  long grew_kib;
};
PeakSend send_measuring_peak(H2TestServer& server, Path path, const Request& r) {
  Client c(options(server, path == Path::Http2 ? std::optional(fast_pings()) : std::nullopt));
  EXPECT_TRUE(c.send(Context::background(), request(server.url(server.h2_port, "/echo"))).ok());
  // The peak resident size starts again from here ("5" resets it).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = kib_of("VmRSS");
  auto answer = c.send(Context::background(), r);
  return PeakSend{std::move(answer), kib_of("VmHWM") - before};
}

TEST(Http2Uploads, ABodyIsHeldOnceInMemory) {
#if defined(MVX_ASAN_BUILD)
  GTEST_SKIP() << "the sanitizer's quarantine keeps every freed buffer resident";
#endif
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  const size_t size = 48 << 20;
  Request r = request(server.url(server.h2_port, "/status?code=200"));
  r.method = "POST";
  r.body = std::string(size, 'u');
  for (Path path : {Path::Curl, Path::Http2}) {
    SCOPED_TRACE(path == Path::Curl ? "curl" : "HTTP/2");
    auto [sent, grew] = send_measuring_peak(server, path, r);
    ASSERT_TRUE(sent.ok()) << error_chain(sent.error());
    std::printf("a %zu MiB POST raised the peak resident size by %ld KiB\n", size >> 20, grew);
    EXPECT_LT(grew, 16 * 1024);  // a copy of the body would be 48 MiB
  }
}

// However the caller's thread leaves a transfer (here by the exception of a room for a body
// that no string can hold), the stream is reset before the caller's upload is freed.
TEST(Http2Uploads, AStreamLeftByAnExceptionIsResetBeforeTheBodyGoes) {
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  Client c(options(server, fast_pings()));
  ASSERT_TRUE(c.send(Context::background(), request(server.url(server.h2_port, "/echo"))).ok());
  {
    Request r = request(server.url(server.h2_port, "/early?len=9223372036854775807"));
    r.method = "POST";
    r.body = std::string(16 << 20, 'u');
    r.max_body_bytes = std::numeric_limits<uint64_t>::max();
    bool threw = false;
    try {
      (void)c.send(Context::background(), r);
    } catch (const std::exception&) {
      threw = true;
    }
    ASSERT_TRUE(threw);
  }
  auto resets = server.wait_for("RST_STREAM", 1, 10s);
  ASSERT_EQ(resets.size(), 1u) << server.command("log").dump();
  EXPECT_EQ(resets[0]["code"], 8);  // CANCEL
  EXPECT_TRUE(c.send(Context::background(), request(server.url(server.h2_port, "/echo"))).ok());
}

// An answer read into memory whose length is announced is given its room once: the body does
// not grow by doubling, which would hold up to one and a half of its copies on the way.
TEST(Http2Downloads, AnAnswerOfAnnouncedLengthIsHeldOnceInMemory) {
#if defined(MVX_ASAN_BUILD)
  GTEST_SKIP() << "the sanitizer's quarantine keeps every freed buffer resident";
#endif
  H2TestServer server;
  ASSERT_TRUE(server.ok());
  const size_t size = 48 << 20;
  Request r = request(server.url(server.h2_port, "/bytes?n=" + std::to_string(size) + "&chunk=1048576"));
  r.max_body_bytes = 64 << 20;
  for (Path path : {Path::Curl, Path::Http2}) {
    SCOPED_TRACE(path == Path::Curl ? "curl" : "HTTP/2");
    auto [got, grew] = send_measuring_peak(server, path, r);
    ASSERT_TRUE(got.ok()) << error_chain(got.error());
    std::printf("a %zu MiB answer raised the peak resident size by %ld KiB\n", size >> 20, grew);
    EXPECT_EQ(got->body.size(), size);
    EXPECT_LT(grew, 56 * 1024);  // grown by doubling, the body took about 68 MiB on the way
  }
}

}  // namespace
}  // namespace mvx::http
