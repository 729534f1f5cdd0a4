#include <gtest/gtest.h>

#include "platform/http/url.h"

namespace mvx::http {
namespace {

TEST(UrlTest, PartsComeFromTheParser) {
  auto u = parse_url("HTTPS://user:pw@Example.org:8448/a/b?x=1#frag");
  ASSERT_TRUE(u.ok()) << u.error().message;
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->port, "8448");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_TRUE(u->has_user_info);

  for (const char* bad : {"", "no scheme", "https://exa mple.org/", "http://host:99999/", "https://"})
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
}

TEST(UrlTest, SecureOrLoopbackLooksAtSchemeHostAndUserInfo) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://auth.example/oauth2/token", true},
      {"https://auth.example", true},
      {"http://localhost:8080/token", true},
      {"HTTP://LOCALHOST/token", true},
      {"http://127.0.0.1/token", true},
      {"http://127.3.4.5:1/", true},
      {"http://[::1]:9000/token", true},
      // The prefix "http://localhost" is followed by user info: the host is attacker.example.
      {"http://localhost:80@attacker.example/token", false},
      {"http://localhost@attacker.example/token", false},
      {"http://127.0.0.1:80@attacker.example/", false},
      {"https://user:secret@auth.example/token", false},
      {"http://localhost.attacker.example/token", false},
      {"http://127.0.0.1.attacker.example/", false},
      {"http://1270.0.0.1/", false},
      {"http://auth.example/token", false},
      {"ftp://auth.example/", false},
      {"javascript:alert(1)", false},
      {"/relative/token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secure_or_loopback(c.url), c.ok) << c.url << ": " << insecure_url_reason(c.url);
}

}  // namespace
}  // namespace mvx::http
