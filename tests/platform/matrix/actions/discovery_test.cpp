// Discovery against a local HTTP server: the well-known outcomes and the /versions check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/http/test_server.h"
#include "platform/matrix/discovery.h"
#include "support/scoped_env.h"

namespace mvx::matrix {
namespace {

// Discovery runs here against HTTP servers started inside the test, most of them answering from a
// Site that the test fills in. The handlers hold their Site by reference, so it has to be declared
// before its server, and changing it between calls changes the next reply. The tests then look at
// the base URL, well-known data and versions that were found, or at the error. The rule on
// plain-http loopback URLs is checked twice: as a function on pairs of URLs, then through a proxy
// that plays a remote name. Every call to ctx() starts a new limit of ten seconds.
Context ctx() { return Context::background().with_timeout(std::chrono::seconds(10)); }

// The three features hold true, false and the string "yes", because only a JSON true may count as
// support.
const char* kVersions = R"({"versions": ["v1.10", "v1.11"], "unstable_features": {"org.matrix.msc4140": true, "x.off": false, "x.bad": "yes"}})";

// A default Site is a working homeserver whose well-known file is an empty 200 reply.
struct Site {
  int well_known_status = 200;
  std::string well_known;
  int versions_status = 200;
  std::string versions = kVersions;
};

// Targets are compared whole, so a doubled slash or a query string gets the 404. A base URL joined
// to the path with a slash too many would therefore fail.
testutil::Reply answer(const Site& site, const testutil::ReceivedRequest& req) {
  if (req.target == "/.well-known/matrix/client")
    return {site.well_known_status, {{"Content-Type", "application/json"}}, site.well_known};
  if (req.target == "/_matrix/client/versions")
    return {site.versions_status, {{"Content-Type", "application/json"}}, site.versions};
  return {404, {}, "{}"};
}

TEST(DiscoveryTest, WellKnownPointsAtAnotherBaseUrlAndKeepsTheCallFoci) {
  Site hs_site;
  testutil::TestServer hs([&](const auto& req) { return answer(hs_site, req); });
  Site name_site;
  name_site.versions_status = 500;  // the server name itself is no homeserver
  // The extra slash at the end of base_url checks that discovery trims it before it builds the
  // /versions request.
  name_site.well_known = Json{{"m.homeserver", {{"base_url", hs.url("/") + "/"}}},
                              {"m.identity_server", {{"base_url", "https://id.example"}}},
                              {kRtcFociKey, Json::array({{{"type", "livekit"}, {"livekit_service_url", "https://sfu.example"}}})}}
                             .dump();
  testutil::TestServer name([&](const auto& req) { return answer(name_site, req); });

  http::Client http;
  auto found = discover_homeserver_at(ctx(), http, name.url("/"));
  ASSERT_TRUE(found.ok()) << found.error().message;
  std::string expected = hs.url("/");
  while (expected.ends_with('/')) expected.pop_back();
  EXPECT_EQ(found->base_url, expected);
  ASSERT_TRUE(found->well_known.has_value());
  EXPECT_EQ(found->well_known->identity_server_base_url, "https://id.example");
  ASSERT_EQ(found->well_known->rtc_foci.size(), 1u);
  EXPECT_EQ(found->well_known->rtc_foci[0]["livekit_service_url"], "https://sfu.example");
  EXPECT_TRUE(found->versions.supports("v1.11"));
  // "v1.1" is the beginning of both listed versions, so this fails if versions are matched by
  // prefix instead of as whole strings.
  EXPECT_FALSE(found->versions.supports("v1.1"));
  EXPECT_TRUE(found->versions.feature("org.matrix.msc4140"));
  EXPECT_FALSE(found->versions.feature("x.off"));
  EXPECT_FALSE(found->versions.feature("x.bad"));
  EXPECT_EQ(hs.requests().size(), 1u);  // only /versions
}

TEST(DiscoveryTest, OutcomesOfTheWellKnownFile) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;             // discovery succeeds
    bool uses_own_origin; // ... with the server name's origin as the base URL
  };
  // The first three rows count as having no file, and discovery falls back to the origin it asked.
  // In the others a 200 reply has content that can't be used, which must be an error and not a
  // fallback.
  const std::vector<Case> cases = {
      {"no file", 404, "", true, true},
      {"server error", 500, "oops", true, true},
      {"empty body", 200, "", true, true},
      {"not JSON", 200, "<html>", false, false},
      {"not an object", 200, "[1]", false, false},
      {"no m.homeserver", 200, R"({"m.identity_server": {}})", false, false},
      {"base_url not a string", 200, R"({"m.homeserver": {"base_url": 5}})", false, false},
      {"base_url no URL", 200, R"({"m.homeserver": {"base_url": "matrix.example.org"}})", false, false},
  };
  for (const auto& c : cases) {
    Site site;
    site.well_known_status = c.status;
    site.well_known = c.body;
    testutil::TestServer server([&](const auto& req) { return answer(site, req); });
    http::Client http;
    auto found = discover_homeserver_at(ctx(), http, server.url("/"));
    // An ASSERT, because the checks below read through found, and it must hold a value for that.
    // Rows with uses_own_origin set also have ok set.
    ASSERT_EQ(found.ok(), c.ok) << c.name << ": " << (found.ok() ? "" : found.error().message);
    if (c.uses_own_origin) {
      EXPECT_FALSE(found->well_known.has_value()) << c.name;
      // A prefix check, since url("/") ends in a slash and the base URL that was found need not.
      EXPECT_TRUE(server.url("/").starts_with(found->base_url)) << c.name;
    }
  }
}

TEST(DiscoveryTest, ABaseUrlWithoutVersionsIsNoHomeserver) {
  Site site;
  // Without a well-known file discovery falls back to this same server, so it is the 404 on
  // /versions that decides the outcome.
  site.well_known_status = 404;
  site.versions_status = 404;
  testutil::TestServer server([&](const auto& req) { return answer(site, req); });
  http::Client http;
  auto found = discover_homeserver_at(ctx(), http, server.url("/"));
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message.find("is not a Matrix homeserver"), std::string::npos);

  // The running server sees this change through its reference to site: /versions now answers 200
  // with valid JSON, but without the versions list.
  site.versions_status = 200;
  site.versions = R"({"nothing": true})";
  EXPECT_FALSE(discover_homeserver_at(ctx(), http, server.url("/")).ok());
  EXPECT_FALSE(discover_homeserver(ctx(), http, "bad name!").ok());
  EXPECT_FALSE(discover_homeserver_at(ctx(), http, "ftp://x").ok());
}

// Plain http to a loopback host is for local test servers: a remote answer may name it only
// when the server asked is itself on loopback.
TEST(DiscoveryTest, AnsweredUrlsArePlainLoopbackOnlyWhenTheServerAskedIsLoopback) {
  struct Case {
    const char* url;
    const char* asked;
    bool ok;
  };
  const Case cases[] = {
      {"https://matrix.corp.example", "https://corp.example", true},
      {"https://127.0.0.1:8448", "https://corp.example", true},
      {"http://127.0.0.1:8008", "https://corp.example", false},
      {"http://localhost:8008", "https://corp.example:8448", false},
      {"http://[::1]:8008", "https://corp.example", false},
      {"http://127.0.0.1:8008", "http://127.0.0.1:9000", true},
      {"http://127.0.0.1:8008", "https://localhost", true},
      {"http://127.0.0.1:8008", "http://localhost:80@corp.example", false},
      {"http://127.0.0.1:8008", "", false},
      {"http://matrix.corp.example", "http://127.0.0.1:9000", false},
  };
  // An empty reason means that the URL is accepted.
  for (const auto& c : cases) EXPECT_EQ(answered_url_reason(c.url, c.asked).empty(), c.ok) << c.url << " from " << c.asked;
}

using testutil::ScopedEnv;

// A server name that is not on loopback (reached here through a local proxy) whose well-known
// file names a plain-http loopback homeserver: refused, and that homeserver is never asked.
TEST(DiscoveryTest, ARemoteWellKnownNamingPlainLoopbackIsRefused) {
  Site hs_site;
  testutil::TestServer hs([&](const auto& req) { return answer(hs_site, req); });
  const std::string loopback_base = hs.url("/");
  testutil::TestServer proxy([&](const testutil::ReceivedRequest& req) -> testutil::Reply {
    // The proxy sees absolute targets: the name's file, or a request meant for the homeserver.
    if (req.target == "http://corp.example/.well-known/matrix/client")
      return {200, {{"Content-Type", "application/json"}}, Json{{"m.homeserver", {{"base_url", loopback_base}}}}.dump()};
    // A valid answer, so that discovery would succeed if it went on to the homeserver through the
    // proxy, and the test would then fail.
    if (req.target.ends_with("/_matrix/client/versions")) return {200, {{"Content-Type", "application/json"}}, kVersions};
    return {404, {}, "{}"};
  });
  ScopedEnv http_proxy("http_proxy", proxy.url("").c_str());
  // An inherited exemption could take requests past the proxy, so both spellings are overridden
  // before the client is made.
  ScopedEnv no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  http::Client http;
  auto found = discover_homeserver_at(ctx(), http, "http://corp.example");
  ASSERT_FALSE(found.ok()) << found->base_url;
  EXPECT_NE(found.error().message.find("loopback"), std::string::npos) << found.error().message;
  // A /versions request sent through the proxy would be a second entry here; one sent directly
  // would show up in hs.requests() below.
  ASSERT_EQ(proxy.requests().size(), 1u) << "only the well-known file is asked for";
  EXPECT_TRUE(hs.requests().empty());
}

}  // namespace
}  // namespace mvx::matrix
