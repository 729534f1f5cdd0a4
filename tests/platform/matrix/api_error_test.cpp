/*
 * Checks how an HTTP status and body are turned into an Error, and how that Error is then
 * classified. api_error() builds the kind, status, errcode and a one-line message and keeps the
 * body. The predicates for unknown tokens, soft logout and rate limits work on the finished Error,
 * while retry_after() reads the raw body and header instead.
 */
#include <gtest/gtest.h>

#include "platform/matrix/api_error.h"
#include "fixtures.h"

namespace mvx::matrix {
namespace {

using fixtures::fixture_text;

TEST(ApiErrorTest, StatusAndErrcodeOnlyForStandardBodies) {
  struct Case {
    long status;
    std::string body;
    std::string errcode;  // expected
    std::string message;
  };
  // The errcode is taken only from an object in which it is a string. The numeric 5 and the array
  // therefore fall back to the plain form, "HTTP 400: " followed by the body. An empty body gives
  // the status alone, and a missing "error" text leaves just the code and the status.
  const Case cases[] = {
      {403, fixture_text("error_forbidden.json"), "M_FORBIDDEN", "M_FORBIDDEN: Invalid username or password (HTTP 403)"},
      {404, fixture_text("error_not_found.json"), "M_NOT_FOUND", "M_NOT_FOUND: Account data not found (HTTP 404)"},
      {400, fixture_text("error_not_json.json"), "M_NOT_JSON", "M_NOT_JSON: Content not JSON. (HTTP 400)"},
      {502, "<html><body>Bad gateway</body></html>", "", "HTTP 502: <html><body>Bad gateway</body></html>"},
      {500, "", "", "HTTP 500"},
      {400, R"({"errcode": 5, "error": "x"})", "", "HTTP 400: {\"errcode\": 5, \"error\": \"x\"}"},
      {400, R"(["M_FORBIDDEN"])", "", "HTTP 400: [\"M_FORBIDDEN\"]"},
      {401, R"({"errcode": "M_UNKNOWN_TOKEN"})", "M_UNKNOWN_TOKEN", "M_UNKNOWN_TOKEN (HTTP 401)"},
  };
  for (const auto& c : cases) {
    Error e = api_error(c.status, c.body);
    EXPECT_EQ(e.kind, ErrorKind::Http);
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(e.errcode, c.errcode) << c.body;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.body, c.body);
  }
}

TEST(ApiErrorTest, LongOrMultiLineServerTextIsCutToOneLine) {
  // The body is over 1000 bytes, so the message must be shortened, while `body` keeps the full
  // text with its line breaks.
  std::string body = "line one\nline two\r\n" + std::string(1000, 'x');
  Error e = api_error(503, body);
  EXPECT_EQ(e.message.find('\n'), std::string::npos);
  EXPECT_LT(e.message.size(), 330u);
  EXPECT_EQ(e.body, body);
  // A cut never splits a UTF-8 sequence.
  std::string cyrillic;
  // Each round adds one two-byte character, 800 bytes in all, so a cut at an arbitrary byte could
  // fall inside a character.
  for (int i = 0; i < 400; ++i) cyrillic += "\xd1\x91";
  Error c = api_error(500, cyrillic);
  // The last three bytes are taken off as the mark of the cut. The byte before them must not be
  // 0xD1, the first half of a character whose second half was lost.
  std::string text = c.message.substr(0, c.message.size() - 3);
  EXPECT_NE(static_cast<unsigned char>(text.back()), 0xD1);
}

TEST(ApiErrorTest, UnknownTokenAndSoftLogout) {
  Error hard = api_error(401, fixture_text("error_unknown_token.json"));
  Error soft = api_error(401, fixture_text("error_soft_logout.json"));
  // A soft logout is also an unknown token, so code that treats the two differently has to ask
  // is_soft_logout() as well.
  EXPECT_TRUE(is_unknown_token(hard));
  EXPECT_FALSE(is_soft_logout(hard));
  EXPECT_TRUE(is_unknown_token(soft));
  EXPECT_TRUE(is_soft_logout(soft));
  EXPECT_FALSE(is_unknown_token(api_error(403, fixture_text("error_forbidden.json"))));
  // A transport failure is never classified as a server answer.
  Error transport(ErrorKind::Transport, "Could not connect");
  EXPECT_FALSE(is_unknown_token(transport));
  EXPECT_FALSE(is_rate_limited(transport));
  EXPECT_EQ(transport.http_status, 0);
}

TEST(ApiErrorTest, RetryAfter) {
  std::string limited = fixture_text("error_rate_limited.json");
  EXPECT_TRUE(is_rate_limited(api_error(429, limited)));
  // The body gives milliseconds and the header whole seconds: the header's "2" would mean 2000,
  // but the body's 1500 is used. With no value in the body, "3" becomes 3000.
  EXPECT_EQ(retry_after(limited, "2"), std::chrono::milliseconds(1500));  // the body wins
  EXPECT_EQ(retry_after("{}", "3"), std::chrono::milliseconds(3000));
  EXPECT_EQ(retry_after("", std::nullopt), std::nullopt);
  // A date in the header is not interpreted, and a negative or quoted number in the body is
  // ignored. Each case gives no delay at all rather than zero.
  EXPECT_EQ(retry_after("", "Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(retry_after(R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":-5})", std::nullopt), std::nullopt);
  EXPECT_EQ(retry_after(R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":"100"})", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace mvx::matrix
