// The mail backend proxy through the dispatcher, against the mail backend stand-in
// (tests/infra/mail_standin): the order of its refusals, what reaches the backend, the answers
// and the time-out.
#include <gtest/gtest.h>

#include <string>

#include "app/json_string_text.h"
#include "mail/mail_proxy.h"
#include "mail_standin_fixture.h"

namespace mvx::mail {
namespace {

using testing_support::MailStandinFixture;

class MailRequestTest : public MailStandinFixture {
 protected:
  // Lays `extra` over the method and path, so a test can add a body or a time-out. Keys not passed
  // stay out of the arguments altogether, which lets a test tell an absent body from a null one.
  testutil::Answer request(const std::string& method, const std::string& path, json extra = json::object()) {
    json args{{"method", method}, {"path", path}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call("mail_request", args);
  }
};

TEST_F(MailRequestTest, RefusalsComeInTheirOrderAndTouchNothing) {
  // 64 characters is the longest rule id that gets through; the table adds one more to be refused,
  // and the sending test below uses exactly 64.
  const std::string id64(64, 'x');
  // Two expected answers per row make the order of the checks visible. A bad path gives the same
  // refusal with and without a session, so it is checked first. A bad method shows only once
  // somebody is signed in, so it comes after the session check.
  struct Case {
    const char* method;
    std::string path;
    const char* signed_out;  // the answer with nobody signed in
    const char* signed_in;   // and with a session
  } cases[] = {
      {"GET", "/v1/mail/%2e%2e/x", "forbidden path", "forbidden path"},
      {"GET", "/v1/a..b", "forbidden path", "forbidden path"},
      {"GET", "/v2/mail", "forbidden path", "forbidden path"},
      {"GET", "v1/mail", "forbidden path", "forbidden path"},
      {"PUT", "/v1/mail/dlp/rules/", "forbidden path", "forbidden path"},
      {"PUT", "/v1/mail/dlp/rules/a.b", "forbidden path", "forbidden path"},
      {"PUT", "/v1/mail/dlp/rules/" + id64 + "x", "forbidden path", "forbidden path"},
      {"PATCH", "/v1/talvik/conversations/12a", "forbidden path", "forbidden path"},
      {"PATCH", "/v1/mail/rules-user/", "forbidden path", "forbidden path"},
      // the method is checked after the session: lower-case "put" escapes the PUT rule
      {"put", "/v1/mail/dlp/rules/a/b", "не залогинен", "mail_request: неподдерживаемый HTTP-метод «put»"},
      {"HEAD", "/v1/mail", "не залогинен", "mail_request: неподдерживаемый HTTP-метод «HEAD»"},
  };
  // This pass has to run before sign_in, as the fixture starts with nobody signed in.
  for (const auto& c : cases) EXPECT_EQ(request(c.method, c.path).error(), c.signed_out) << c.method << " " << c.path;
  sign_in();
  for (const auto& c : cases) EXPECT_EQ(request(c.method, c.path).error(), c.signed_in) << c.method << " " << c.path;
  EXPECT_TRUE(get("/__test/requests").empty()) << "nothing reached the backend";
}

TEST_F(MailRequestTest, SendsThePathAsGivenWithTheTokenAndTheBodyOnlyWhenGiven) {
  sign_in();
  auto a = request("GET", "/v1/mail/messages?q=a%20b");
  ASSERT_TRUE(a.ok) << a.error();
  // An unscripted path is answered with an echo of the request. The echoed path lacks the
  // `/email-api` base that the recorded requests below include.
  auto echo = nlohmann::json::parse(a.value.get<std::string>());
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/v1/mail/messages?q=a%20b");

  const std::string id64(64, 'x');
  // This call and the next two cover the forms of a body: a text, null and an empty text. The
  // query after `dict_01` does not count against the id, although `?` and `=` follow it.
  ASSERT_TRUE(request("PUT", "/v1/mail/dlp/dictionaries/dict_01?force=1", {{"body", R"({"words":["a"]})"}}).ok);
  ASSERT_TRUE(request("PUT", "/v1/mail/dlp/rules/" + id64, {{"body", nullptr}}).ok);
  ASSERT_TRUE(request("PATCH", "/v1/talvik/conversations/123", {{"body", ""}}).ok);
  ASSERT_TRUE(request("DELETE", "/v1/mail/rules-user?x=1").ok);  // DELETE is not held to the PATCH rule

  // The requests are recorded in the order sent: the GET above is number 0 and the four calls
  // after it are 1 to 4.
  const auto reqs = get("/__test/requests");
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_EQ(r["headers"]["authorization"], "Bearer offline-token") << r["path"];
  EXPECT_EQ(reqs[0]["path"], "/email-api/v1/mail/messages?q=a%20b") << "the base, then the path as given";
  EXPECT_FALSE(reqs[0]["headers"].contains("content-type"));
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[1]["body"], R"({"words":["a"]})");
  EXPECT_FALSE(reqs[2]["headers"].contains("content-type")) << "a null body sends none";
  EXPECT_EQ(reqs[3]["method"], "PATCH");
  EXPECT_EQ(reqs[3]["headers"]["content-type"], "application/json") << "an empty body still names its type";
  EXPECT_EQ(reqs[3]["body_bytes"], 0);
  EXPECT_EQ(reqs[4]["method"], "DELETE");
}

TEST_F(MailRequestTest, AnswersTheBodyTextOrTheStatusWithIt) {
  sign_in();
  // The answer for a path must be scripted before the request that is to receive it.
  script({{"path", "/v1/empty"}, {"status", 204}, {"body", ""}});
  auto empty = request("GET", "/v1/empty");
  ASSERT_TRUE(empty.ok) << empty.error();
  EXPECT_EQ(empty.value, "");
  script({{"path", "/v1/missing"}, {"status", 404}, {"body", "not found"}});
  EXPECT_EQ(request("GET", "/v1/missing").error(), "HTTP 404: not found");
  // The body is given in base64 because the script is JSON, whose strings cannot carry the lone
  // byte 0xE9.
  script({{"path", "/v1/latin1"}, {"status", 200}, {"pieces_b64", {"Y2Fm6Q=="}}});  // "caf\xe9"
  auto latin = request("GET", "/v1/latin1");
  ASSERT_TRUE(latin.ok) << latin.error();
  EXPECT_EQ(latin.value, "caf\xEF\xBF\xBD") << "the answer is text: an invalid byte is replaced";

  // A redirect is an answer, never followed: the token does not leave the mail origin.
  auto moved = request("GET", "/v1/test-redirect");
  ASSERT_FALSE(moved.ok);
  EXPECT_TRUE(moved.error().starts_with("HTTP 302: ")) << moved.error();
  EXPECT_TRUE(get("/__test/elsewhere")["requests"].empty());
}

// Tests both sides of the bound: exactly kMailAnswerMaxBytes is relayed whole, and a single byte
// more is an error and not a shortened body.
TEST_F(MailRequestTest, AnswersUpToTheRelayBoundAndRefusesLonger) {
  sign_in();
  // Past the HTTP client's default bound of 32 MiB, up to the relay's own.
  const auto at = h.call("mail_request", {{"method", "GET"}, {"path", "/v1/test-attachments/sized/" + std::to_string(kMailAnswerMaxBytes)}},
                         {.text_only = true}, std::chrono::seconds(60));
  ASSERT_TRUE(at.ok) << at.error();
  ASSERT_TRUE(at.text);
  // Because 251 is prime, the pattern does not line up with blocks of a power-of-two size, so a
  // lost, repeated or swapped block would change the text.
  std::string sent(kMailAnswerMaxBytes, '\0');  // the stand-in's bytes: i % 251
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
  // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two texts of more than
  // 32 MiB each.
  EXPECT_TRUE(*at.text == app::json_string_text(std::move(sent))) << "the whole body, as one JSON string";
  const auto past = request("GET", "/v1/test-attachments/sized/" + std::to_string(kMailAnswerMaxBytes + 1));
  ASSERT_FALSE(past.ok);
  EXPECT_NE(past.error().find("response body too large"), std::string::npos) << past.error();
}

// With no value the limit is 90 seconds; given values are brought into 1 to 180, so 0 becomes 1
// and 500 becomes 180, while 30 is kept.
TEST_F(MailRequestTest, TheTotalTimeOutIsKeptBetweenOneAndThreeMinutes) {
  using std::chrono::seconds;
  EXPECT_EQ(mail_request_timeout(std::nullopt), seconds(90));
  EXPECT_EQ(mail_request_timeout(0), seconds(1));
  EXPECT_EQ(mail_request_timeout(30), seconds(30));
  EXPECT_EQ(mail_request_timeout(180), seconds(180));
  EXPECT_EQ(mail_request_timeout(500), seconds(180));
  EXPECT_FALSE(request("GET", "/v1/x", {{"timeoutSecs", -1}}).ok);
  EXPECT_FALSE(request("GET", "/v1/x", {{"timeoutSecs", 1.5}}).ok);

  sign_in();
  // The answer takes 2.5 seconds and the asked limit of 0 is raised to 1, so the call must end
  // first. Were 0 taken as no limit or as the default 90, `late` would arrive and the test would
  // fail.
  script({{"path", "/v1/slow"}, {"status", 200}, {"body", "late"}, {"delay_ms", 2500}});
  auto slow = request("GET", "/v1/slow", {{"timeoutSecs", 0}});
  ASSERT_FALSE(slow.ok);
  EXPECT_TRUE(slow.error().starts_with("timeout: ")) << slow.error();
  // A null time-out is accepted just as a missing one is.
  auto fine = request("GET", "/v1/x", {{"timeoutSecs", nullptr}});
  EXPECT_TRUE(fine.ok) << fine.error();
}

}  // namespace
}  // namespace mvx::mail
