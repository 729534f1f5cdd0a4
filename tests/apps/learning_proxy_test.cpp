// The learning API proxy: the path check below the base (a table of paths), the base setting,
// and `learning_request` through the dispatcher against the portal stand-in.
#include <gtest/gtest.h>

#include "app/json_string_text.h"
#include "apps/learning_proxy.h"
#include "apps/portal_fixture.h"

namespace mvx::apps {
namespace {

using nlohmann::ordered_json;

// The base sits two segments below the host root. "/../api/x" therefore joins to
// "/learning/api/../api/x", which resolves to "/learning/api/x" and is allowed, while a second
// ".." would reach the root.
constexpr const char* kBase = "https://portal.example/learning/api";

TEST(LearningPath, ResolvesDotsAndStaysUnderTheApiPrefix) {
  // The right column is what must follow kBase in the result. Percent-encoded dots count as dots
  // in either case: in "/a/%2e/b/%2E%2e/c" the "%2e" is dropped and "%2E%2e" removes "b", leaving
  // "/a/c". A backslash becomes a slash, a space is escaped in the query too, and the fragment is
  // cut off.
  const std::pair<const char*, const char*> kept[] = {
      {"/admin/kb/docs/12/files", "/admin/kb/docs/12/files"},
      {"/courses?page=2&q=a/../b", "/courses?page=2&q=a/../b"},  // the query is not a path
      {"/a/./b/../c", "/a/c"},
      {"/a/%2e/b/%2E%2e/c", "/a/c"},
      {"/a/..", "/"},
      {"/../api/x", "/x"},  // leaves the prefix and comes back: resolved, it is inside
      {"/a\\b", "/a/b"},
      {"/news/a b?q=x y", "/news/a%20b?q=x%20y"},
      {"/ф", "/%D1%84"},
      {"/x#fragment", "/x"},
      {"/docs;v=2/..x;y/f", "/docs;v=2/..x;y/f"},  // parameters on other segments stay
      {"/", "/"},
  };
  for (const auto& [path, want] : kept) {
    auto url = confine_to_base(kBase, path);
    // Must be an ASSERT: the next line dereferences the result, which holds no URL after a
    // refusal.
    ASSERT_TRUE(url.ok()) << path << ": " << url.error().message;
    EXPECT_EQ(*url, std::string(kBase) + want) << path;
  }
  // Most rows climb out of the prefix: "/a/.%2E/../../x" has three ".." that remove "a", "api" and
  // "learning", ending at "/x". "/.." stops at "/learning", whereas the accepted "/a/.." stops at
  // the prefix itself. "/a/%2e%2e;x=1/b" would resolve to a place inside the prefix, so it is
  // refused for its form, a dot segment with a parameter, not for its target.
  const char* refused[] = {
      "/../../_matrix/client/v3/account/whoami",
      "/%2e%2e/%2e%2e/_matrix/client/v3/sync",
      "/a/.%2E/../../x",
      "\\..\\..\\_matrix",
      "/admin/..%2f..%2f..%2f_matrix",
      "/admin/%5c..%5c_matrix",
      "/admin/..;/..;/_matrix/client/v3/sync",  // read as ".." by servlet-style servers
      "/a/%2e%2e;x=1/b",
      "x",                  // joins the base's last segment: "/learning/apix"
      "",
      "?a=1",
      "/..",
  };
  for (const char* path : refused) {
    auto url = confine_to_base(kBase, path);
    EXPECT_FALSE(url.ok()) << path << " gave " << (url.ok() ? *url : "");
    // EXPECT_FALSE does not stop the loop, so a path accepted by mistake must not reach error().
    if (!url.ok()) {
      EXPECT_EQ(url.error().message, kForbiddenPath) << path;
    }
  }
}

// The setting holds only scheme, host and port, and the API prefix is appended to it. A trailing
// slash on the origin must not double the one in front of "learning".
TEST(LearningPath, TheBaseIsAnOriginOfTheSettings) {
  auto s = settings::defaults();
  s.learning_origin = "https://portal.example/";
  EXPECT_EQ(*learning_api_base(s), "https://portal.example/learning/api");
  // Plain http is accepted here for a loopback address with a port; the list below refuses the
  // same scheme for a named host.
  s.learning_origin = "http://127.0.0.1:8080";
  EXPECT_EQ(*learning_api_base(s), "http://127.0.0.1:8080/learning/api");
  // One broken rule per row: empty text, plain http to another host, credentials, a path, a query,
  // and a scheme other than http or https.
  for (const char* bad : {"", "http://portal.example", "https://u:p@portal.example", "https://portal.example/x",
                          "https://portal.example?q=1", "ftp://portal.example"}) {
    s.learning_origin = bad;
    EXPECT_FALSE(learning_api_base(s).ok()) << bad;
  }
}

class LearningRequest : public testing::PortalFixture {};

TEST_F(LearningRequest, SendsTheMethodPathTokenAndBodyAndAnswersTheBodyText) {
  sign_in("@alice:hs");
  // The answer has to be set before the call. It is keyed by the path below the API prefix, query
  // included, while the record checked further down holds the full path.
  control("learning", {{"path", "/admin/courses?draft=1"}, {"status", 201}, {"body", R"({"id":5})"}});
  auto a = h.call("learning_request", {{"method", "POST"}, {"path", "/admin/courses?draft=1"}, {"body", R"({"t":"Курс"})"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, R"({"id":5})");
  auto s = seen();
  // The control request above is not recorded, so exactly one entry means the command sent exactly
  // one request.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["method"], "POST");
  EXPECT_EQ(s[0]["path"], "/learning/api/admin/courses?draft=1");
  // "tok" is the access token that offline_client puts into the restored session.
  EXPECT_EQ(s[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(s[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(s[0]["body"], R"({"t":"Курс"})");

  // Without a body (absent or null) neither a content type nor a body, also for POST and PUT.
  clear_seen();
  ASSERT_TRUE(h.call("learning_request", {{"method", "PUT"}, {"path", "/a"}}).ok);
  ASSERT_TRUE(h.call("learning_request", {{"method", "POST"}, {"path", "/b"}, {"body", nullptr}}).ok);
  s = seen();
  ASSERT_EQ(s.size(), 2u);
  for (const auto& r : s) {
    EXPECT_FALSE(r["headers"].contains("content-type")) << r.dump();
    EXPECT_EQ(r["body"], "");
  }
  for (const char* m : {"GET", "PATCH", "DELETE"}) {
    auto ok = h.call("learning_request", {{"method", m}, {"path", "/m"}});
    ASSERT_TRUE(ok.ok) << m << ": " << ok.error();
    EXPECT_EQ(ordered_json::parse(ok.value.get<std::string>())["method"], m);
  }
}

TEST_F(LearningRequest, AnswersStatusesAsTheyCame) {
  sign_in("@alice:hs");
  // A success without a body must come back as an empty string, not as null or an error.
  control("learning", {{"path", "/empty"}, {"status", 204}});
  control("learning", {{"path", "/list"}, {"body", "[]"}});
  control("learning", {{"path", "/denied"}, {"status", 403}, {"body", R"({"error":"нет прав"})"}});
  EXPECT_EQ(h.call("learning_request", {{"method", "DELETE"}, {"path", "/empty"}}).value, "");
  EXPECT_EQ(h.call("learning_request", {{"method", "GET"}, {"path", "/list"}}).value, "[]");
  auto denied = h.call("learning_request", {{"method", "GET"}, {"path", "/denied"}});
  EXPECT_FALSE(denied.ok);
  // A failure status becomes an error made of "HTTP ", the status, a colon and the body unchanged,
  // so the server's own explanation reaches the caller.
  EXPECT_EQ(denied.error(), R"(HTTP 403: {"error":"нет прав"})");
}

// Checks both sides of the limit: a body of exactly kLearningAnswerMaxBytes passes whole, and one
// byte more fails the call instead of being cut short.
TEST_F(LearningRequest, AnswersUpToTheRelayBoundAndRefusesLonger) {
  sign_in("@alice:hs");
  control("file", {{"path", "/learning/api/vacancies/files/at"}, {"size", kLearningAnswerMaxBytes}});
  control("file", {{"path", "/learning/api/vacancies/files/past"}, {"size", kLearningAnswerMaxBytes + 1}});
  // With text_only the answer is read from at.text as ready JSON text, so the comparison below
  // covers the escaping of every byte value as well as the length.
  auto at = h.call("learning_request", {{"method", "GET"}, {"path", "/vacancies/files/at"}}, {.text_only = true},
                   std::chrono::seconds(60));
  ASSERT_TRUE(at.ok) << at.error();
  ASSERT_TRUE(at.text);
  std::string sent(kLearningAnswerMaxBytes, '\0');  // the stand-in's bytes: i % 256
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 256);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two very large strings.
  EXPECT_TRUE(*at.text == app::json_string_text(std::move(sent))) << "the whole body, as one JSON string";
  auto past = h.call("learning_request", {{"method", "GET"}, {"path", "/vacancies/files/past"}});
  ASSERT_FALSE(past.ok);
  EXPECT_NE(past.error().find("response body too large"), std::string::npos) << past.error();
}

TEST_F(LearningRequest, RefusesEscapesRedirectsAndOtherMethodsWithoutSendingTheToken) {
  // A redirect to another server: not followed, so the other server never sees the token.
  testutil::StandinProcess elsewhere{"portal_standin/standin.py"};
  sign_in("@alice:hs");
  control("learning", {{"path", "/moved"}, {"status", 302}, {"body", "moved"},
                       {"headers", {{"Location", elsewhere.url() + "/learning/api/stolen"}}}});
  auto moved = h.call("learning_request", {{"method", "GET"}, {"path", "/moved"}});
  EXPECT_FALSE(moved.ok);
  EXPECT_EQ(moved.error(), "HTTP 302: moved");
  // seen() asks only the fixture's portal, so the second server's record is fetched directly.
  auto other = http::Client().get_json(Context::background().with_timeout(std::chrono::seconds(10)),
                                       elsewhere.url() + "/__test/seen");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty()) << other->dump();

  // Drops the "/moved" request, so that the empty record checked below speaks only for the refused
  // calls.
  clear_seen();
  for (const char* path : {"/../../_matrix/client/v3/account/whoami", "/%2e%2e/%2E%2E/_matrix/client/v3/sync",
                           "/x/..%2f..%2f..%2f_matrix", "x"}) {
    auto a = h.call("learning_request", {{"method", "GET"}, {"path", path}});
    EXPECT_FALSE(a.ok) << path;
    EXPECT_EQ(a.error(), "forbidden path") << path;
  }
  // Method names are matched with their case: "get" is refused although "GET" works, and the
  // message repeats the name as it was given.
  for (const char* m : {"get", "OPTIONS", "HEAD"}) {
    auto a = h.call("learning_request", {{"method", m}, {"path", "/x"}});
    EXPECT_EQ(a.error(), fmt::format("learning_request: метод {} не поддержан", m));
  }
  EXPECT_TRUE(seen().empty()) << "nothing may be sent for a refused path or method";

  // Signed out: the session error comes first, even for a method that is not carried out.
  session::set_client(h.state, nullptr);
  EXPECT_EQ(h.call("learning_request", {{"method", "OPTIONS"}, {"path", "/x"}}).error(), session::kNotSignedIn);
  // A body that is not a string is refused by the command layer.
  auto bad = h.call("learning_request", {{"method", "POST"}, {"path", "/x"}, {"body", {{"a", 1}}}});
  // The client is already gone here, yet the error is about the arguments, so these are checked
  // before the session is looked up.
  EXPECT_NE(bad.error().find("invalid args"), std::string::npos) << bad.error();
  EXPECT_TRUE(seen().empty());
}

TEST_F(LearningRequest, AServerThatDoesNotAnswerInTimeEndsTheCall) {
  sign_in("@alice:hs");
  control("learning", {{"path", "/slow"}, {"delay", 3}, {"body", "late"}});
  auto r = learning_request(Context::background(), h.state, "GET", "/slow", std::nullopt, {.timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("timeout"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace mvx::apps
