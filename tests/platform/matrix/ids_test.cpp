/*
 * Checks the parsers for Matrix identifiers and the URL builder on fixed inputs, with no server
 * involved. User and room ids run through tables of accepted and rejected texts, where a rejected
 * one must also name its reason in the error message. The other tests check how a parsed id splits
 * into its parts, which forms may omit the server name, and how segments and queries are escaped.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/matrix/ids.h"
#include "platform/matrix/url.h"

namespace mvx::matrix {
namespace {

struct IdCase {
  std::string text;
  bool valid;
  // Matched as a substring, so the rest of the message may change freely. Valid rows leave it
  // empty and it is not read for them.
  std::string error_part;  // a piece of the error text when invalid
};

TEST(UserIdTest, ParsesAndRejectsByGrammar) {
  const IdCase cases[] = {
      {"@alice:example.org", true, ""},
      {"@alice:example.org:8448", true, ""},
      {"@alice:127.0.0.1", true, ""},
      {"@alice:[::1]:8008", true, ""},
      {"@Alice_Old!Style:localhost", true, ""},  // historical localparts still parse
      {"alice:example.org", false, "must start with '@'"},
      {"@alice", false, "no ':'"},
      {"@:example.org", false, "empty"},
      {"@al ice:example.org", false, "space"},
      {"@alice:", false, "server name is empty"},
      {"@alice:exa_mple.org", false, "host name"},
      {"@alice:example.org:99999", false, "65535"},
      {"@alice:example.org:", false, "port is empty"},
      {"@alice:[::1", false, "closing"},
      {"@alice:[zz]", false, "IPv6"},
      {"@" + std::string(300, 'a') + ":x.org", false, "255"},
      {"@\xd1\x91:example.org", false, "non-ASCII"},
  };
  for (const auto& c : cases) {
    auto id = UserId::parse(c.text);
    EXPECT_EQ(id.ok(), c.valid) << c.text;
    // error() is read only when there is one. A row that parsed against expectation was already
    // reported by the check above, and the loop goes on to the next row.
    if (!c.valid && !id.ok()) {
      EXPECT_NE(id.error().message.find(c.error_part), std::string::npos) << c.text << " → " << id.error().message;
      EXPECT_EQ(id.error().kind, ErrorKind::Parse);
    }
  }
}

TEST(UserIdTest, SplitsLocalpartAndServer) {
  auto id = UserId::parse("@bob:matrix.example.org:8448");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->localpart(), "bob");
  // The split is at the first ':', so the port stays with the server name.
  EXPECT_EQ(id->server_name(), "matrix.example.org:8448");
  EXPECT_EQ(localpart("@bob:hs"), "bob");
  // The free function has no error to return, so text that is not a user id gives an empty string.
  EXPECT_EQ(localpart("bob"), "");
}

TEST(UserIdTest, ErrorTextHidesControlBytesAndLongInput) {
  auto id = UserId::parse("x\n\x01" + std::string(500, 'y'));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message.find('\n'), std::string::npos);
  // The input is 503 bytes long, so a message that quoted it whole could not stay below 200.
  EXPECT_LT(id.error().message.size(), 200u);
}

TEST(RoomIdTest, ClassicAndServerlessForms) {
  // A room id may lack the server part, but once a ':' is there, what follows must be a valid
  // server name, as "!abc:bad host" shows.
  const IdCase cases[] = {
      {"!abc:example.org", true, ""},
      {"!ifnNKDVOwpSiNqfdfSL6746iX7zMywjpRwwV6C_HQXQ", true, ""},  // room version 12
      {"#abc:example.org", false, "must start with '!'"},
      {"!", false, "empty"},
      {"!abc:bad host", false, "host name"},
      {"", false, "must start"},
  };
  for (const auto& c : cases) {
    auto id = RoomId::parse(c.text);
    EXPECT_EQ(id.ok(), c.valid) << c.text;
    if (!c.valid && !id.ok()) {
      EXPECT_NE(id.error().message.find(c.error_part), std::string::npos) << id.error().message;
    }
  }
  EXPECT_EQ(RoomId::parse("!abc:example.org")->server_name(), "example.org");
  EXPECT_EQ(RoomId::parse("!abc")->server_name(), "");
}

TEST(EventIdAndAliasTest, Grammar) {
  EXPECT_TRUE(EventId::parse("$qrIBG6mu8VcbHDz-EwwOxfPUpKOg1KT4IcYPA1FwGvk").ok());
  EXPECT_TRUE(EventId::parse("$abc:example.org").ok());  // room versions 1 and 2
  EXPECT_FALSE(EventId::parse("$").ok());
  EXPECT_FALSE(EventId::parse("abc").ok());
  EXPECT_FALSE(EventId::parse("$a b").ok());
  auto alias = RoomAliasId::parse("#team:example.org");
  ASSERT_TRUE(alias.ok());
  EXPECT_EQ(alias->alias(), "team");
  EXPECT_EQ(alias->server_name(), "example.org");
  EXPECT_FALSE(RoomAliasId::parse("#team").ok());
}

TEST(ServerNameTest, Validation) {
  for (const char* ok : {"localhost", "example.org", "example.org:443", "1.2.3.4:8448", "[2001:db8::1]",
                         "[2001:db8::1]:443"})
    EXPECT_TRUE(validate_server_name(ok).ok()) << ok;
  for (const char* bad : {"", ":443", "exa mple.org", "example.org:abc", "[::1]x", "example.org:123456", "[]"})
    EXPECT_FALSE(validate_server_name(bad).ok()) << bad;
  // Stricter than UserId::parse, which still accepts capitals in a localpart: "Alice" fails here,
  // while "@Alice_Old!Style:localhost" parses.
  EXPECT_TRUE(is_valid_localpart("alice.b-c_d=e/f+g"));
  EXPECT_FALSE(is_valid_localpart("Alice"));
  EXPECT_FALSE(is_valid_localpart(""));
}

TEST(UrlTest, PercentEncodingOfSegmentsAndQueries) {
  EXPECT_EQ(pct_encode(""), "");
  EXPECT_EQ(pct_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(pct_encode("@alice:example.org"), "%40alice%3Aexample.org");
  // A space becomes %20 and not '+', and a literal '+' becomes %2B, so the two cannot be confused
  // in a query.
  EXPECT_EQ(pct_encode("a/b%c+d e!$#"), "a%2Fb%25c%2Bd%20e%21%24%23");
  EXPECT_EQ(pct_encode("\xd1\x91"), "%D1%91");
  // The slash ending the base is not doubled, and the empty last segment still adds its own slash,
  // giving "m.room.name/". That is how an empty state key is addressed.
  EXPECT_EQ(build_url("http://h:1/", {"_matrix", "client", "v3", "rooms", "!r:h", "state", "m.room.name", ""},
                      {{"dir", "b"}, {"filter", "{\"a\":1}"}}),
            "http://h:1/_matrix/client/v3/rooms/%21r%3Ah/state/m.room.name/?dir=b&filter=%7B%22a%22%3A1%7D");
}

}  // namespace
}  // namespace mvx::matrix
