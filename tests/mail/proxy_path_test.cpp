// The one path check of the mail backend and its base address.
#include <gtest/gtest.h>

#include <string>

#include "mail/mail_backend.h"

namespace mvx::mail {
namespace {

// One row of the path table. The loop hands scope, method and path to check_mail_path and compares
// whether the returned status is ok with allowed.
struct PathCase {
  MailPathScope scope;
  const char* method;
  // A std::string, not a const char* like method, because one row holds a NUL byte built with an
  // explicit length of 10. As a C string it would end after "/v1/mail", and the bytes behind the
  // NUL would not reach the check.
  std::string path;
  bool allowed;
};

TEST(MailPathCheck, TableOfPathsAndMethods) {
  using enum MailPathScope;
  // 64 letters are the longest identifier the PUT rows accept. The next row adds one letter, which
  // makes 65, and must be refused, so the two rows pin the upper bound.
  const std::string id64(64, 'a');
  // Many rows differ from a neighbour in a single trait, so a failure points at one rule. For
  // conversations "123" passes and "12a" does not: digits only. The identifier of 23 digits must
  // pass although it fits no 64-bit integer, so it has to be checked as text and not parsed as a
  // number.
  const PathCase cases[] = {
      // the general rule looks at the part before the first "?"
      {Api, "GET", "/v1/mail/messages?q=a%20b", true},
      {Api, "GET", "/v1/mail/messages?up=/../../_matrix", true},
      {Api, "GET", "/v1/", true},
      {Api, "GET", "/v1/mail/./messages", true},
      {Api, "GET", "/v1/mail/%2e%2e/x", false},
      {Api, "GET", "/v1/mail/%2E%2E/_matrix", false},
      {Api, "GET", "/v1/mail%2f..%2f_matrix", false},
      {Api, "GET", "/v1/a..b", false},
      {Api, "GET", "/v1/../_matrix/client/v3/account/whoami", false},
      {Api, "GET", "/v2/mail", false},
      {Api, "GET", "v1/mail", false},
      {Api, "GET", "/v1", false},
      {Api, "GET", "", false},
      {Api, "GET", "?/v1/", false},
      // control bytes and spaces anywhere, query included
      {Api, "GET", "/v1/mail\r\nX-Evil: 1", false},
      {Api, "GET", "/v1/mail?q=a\nb", false},
      {Api, "GET", std::string("/v1/mail\0x", 10), false},
      {Api, "GET", "/v1/mail?q=a b", false},
      {Api, "GET", "/v1/mail\x7f", false},
      // PUT: the DLP rules and dictionaries, one identifier of 1 to 64 characters
      {Api, "PUT", "/v1/mail/dlp/rules/", false},
      {Api, "PUT", "/v1/mail/dlp/rules/" + id64, true},
      {Api, "PUT", "/v1/mail/dlp/rules/" + id64 + "a", false},
      {Api, "PUT", "/v1/mail/dlp/rules/a/b", false},
      {Api, "PUT", "/v1/mail/dlp/rules/a.b", false},
      {Api, "PUT", "/v1/mail/dlp/dictionaries/dict_01?force=1", true},
      {Api, "PUT", "/v1/mail/dlp/dictionaries/Dict-9", true},
      {Api, "PUT", "/v1/mail/messages/1", false},
      // PATCH: the user's rules and the assistant's conversations
      {Api, "PATCH", "/v1/talvik/conversations/", false},
      {Api, "PATCH", "/v1/talvik/conversations/123", true},
      {Api, "PATCH", "/v1/talvik/conversations/12345678901234567890123", true},
      {Api, "PATCH", "/v1/talvik/conversations/12a", false},
      {Api, "PATCH", "/v1/mail/rules-user/", false},
      {Api, "PATCH", "/v1/mail/rules-user?x=1", true},
      {Api, "PATCH", "/v1/mail/messages/1", false},
      // only the exact upper-case names carry the resource rules; the rest pass to the caller
      {Api, "put", "/v1/mail/messages/1", true},
      {Api, "Patch", "/v1/anything", true},
      {Api, "POST", "/v1/meeting-recording", true},
      {Api, "DELETE", "/v1/mail/messages/1", true},
      // the assistant: the whole path, query included
      {Assistant, "POST", "/v1/talvik/", true},
      {Assistant, "GET", "/v1/talvik/chat?stream=1", true},
      {Assistant, "POST", "/v1/talvik/../mail/messages", false},
      {Assistant, "POST", "/v1/talvik/x?back=..", false},
      {Assistant, "POST", "/v1/talvik/chat?q=a%20b", false},
      {Assistant, "POST", "/v1/talvik/%63hat", false},
      {Assistant, "POST", "/v1/talvik", false},
      {Assistant, "POST", "/v1/mail/messages", false},
      {Assistant, "POST", "/v1/talvik/chat\r\n", false},
  };
  for (const auto& c : cases) {
    auto st = check_mail_path(c.scope, c.method, c.path);
    // EXPECT lets the loop run on after a mismatch, so the method and path in the message are what
    // tell the failing row.
    EXPECT_EQ(st.ok(), c.allowed) << c.method << " " << c.path;
    // The error is read only from a refused status. Its text is the same for each refused row,
    // whichever rule caught it.
    if (!st.ok()) {
      EXPECT_EQ(st.error().message, "forbidden path") << c.path;
    }
  }
}

TEST(MailBackendBase, OriginSettingToBase) {
  struct Case {
    const char* origin;
    const char* base;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://mail.example.org", "https://mail.example.org/email-api"},
      {"https://mail.example.org/", "https://mail.example.org/email-api"},
      {"https://mail.example.org:8443", "https://mail.example.org:8443/email-api"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/email-api"},
      {"http://mail.example.org", nullptr},
      {"https://user:pw@mail.example.org", nullptr},
      {"https://mail.example.org/email-api", nullptr},
      {"https://mail.example.org?x=1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.mail_origin = c.origin;
    auto base = mail_backend_base(s);
    if (c.base) {
      // ASSERT, because the next line dereferences the result. It leaves the whole test, so the
      // rows after a failing one do not run.
      ASSERT_TRUE(base.ok()) << c.origin << ": " << base.error().message;
      EXPECT_EQ(*base, c.base);
    } else {
      EXPECT_FALSE(base.ok()) << c.origin;
    }
  }
}

TEST(MailBackendRequest, CarriesTheTokenAndNeverFollowsRedirects) {
  // mail_backend_request takes no settings argument, so the origin has to be installed in the
  // shared current settings, and the old ones kept for putting back.
  auto saved = settings::current();
  auto s = saved;
  s.mail_origin = "https://mail.example.org";
  settings::set_current(s);
  auto req = mail_backend_request(MailPathScope::Api, "GET", "/v1/att/1?x=%2F", "tok");
  // Put back before the first ASSERT: a failed ASSERT returns at once and would leave the test's
  // origin in place for the tests that follow.
  settings::set_current(saved);
  ASSERT_TRUE(req.ok()) << req.error().message;
  // Base and path are joined as they stand. "%2F" in the query is neither decoded nor encoded a
  // second time.
  EXPECT_EQ(req->url, "https://mail.example.org/email-api/v1/att/1?x=%2F");
  EXPECT_EQ(req->bearer, "tok");
  EXPECT_FALSE(req->follow_redirects);
  EXPECT_TRUE(req->headers.empty());

  // The saved settings are current again here, so the test's origin is gone. The answer must still
  // be the path check's own error.
  auto refused = mail_backend_request(MailPathScope::Api, "GET", "/v1/../x", "tok");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "forbidden path");
}

}  // namespace
}  // namespace mvx::mail
