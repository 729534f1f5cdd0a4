// What the tests of the HTTP/2 path share: clients set up for the test server, requests, the
// error text with its causes, and a fixture that runs one case on the curl path and on the
// HTTP/2 path against one server per suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/http/h2_test_server.h"
#include "platform/http/http.h"

namespace mvx::http::h2test {

using namespace std::chrono_literals;

inline std::string error_chain(const Error& e) {
  std::string out = e.message;
  for (auto c = e.cause; c; c = c->cause) out += " ← " + c->message;
  return out;
}

// "0123456789" repeated to n bytes: what the server's /bytes sends.
inline std::string pattern(size_t n) {
  std::string out;
  while (out.size() < n) out += "0123456789";
  out.resize(n);
  return out;
}

inline Http2KeepAlive fast_pings() {
  Http2KeepAlive ka;
  ka.interval = 200ms;
  ka.timeout = 600ms;
  return ka;
}

inline ClientOptions options(const testutil::H2TestServer& server, std::optional<Http2KeepAlive> ka) {
  ClientOptions o;
  o.user_agent = "Morvex-test";
  o.ca_file = server.ca_file;
  o.http2_keepalive = ka;
  return o;
}

inline Request request(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

inline long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

enum class Path { Curl, Http2 };

inline std::string path_name(const testing::TestParamInfo<Path>& info) {
  return info.param == Path::Curl ? "Curl" : "Http2";
}

// One server for all the cases of a suite; client() is of the path the case runs on.
class BothPathsFixture : public testing::TestWithParam<Path> {
 protected:
  static void SetUpTestSuite() { s_server = new testutil::H2TestServer(); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_server->ok()); }
  testutil::H2TestServer& server() { return *s_server; }
  Client client() {
    return Client(options(*s_server, GetParam() == Path::Http2 ? std::optional(fast_pings()) : std::nullopt));
  }
  std::string url(const std::string& target) { return s_server->url(s_server->h2_port, target); }
  bool h2() const { return GetParam() == Path::Http2; }
  static inline testutil::H2TestServer* s_server = nullptr;
};

}  // namespace mvx::http::h2test
