#include <gtest/gtest.h>

#include "platform/matrix/decryptor.h"
#include "platform/matrix/event.h"
#include "platform/matrix/responses.h"
#include "platform/matrix/session.h"
#include "fixtures.h"

namespace mvx::matrix {
namespace {

using fixtures::fixture_json;

TEST(ResponsesTest, LoginWhoamiRefreshOpenId) {
  auto login = parse_login_response(fixture_json("login_refreshable.json"));
  ASSERT_TRUE(login.ok()) << login.error().message;
  EXPECT_EQ(login->user_id.str(), "@fixuser:localhost");
  EXPECT_EQ(login->device_id, "TNDJEFIOGF");
  EXPECT_TRUE(login->refresh_token.has_value());
  EXPECT_EQ(login->expires_in_ms, 1993);

  auto who = parse_whoami_response(fixture_json("whoami.json"));
  ASSERT_TRUE(who.ok());
  EXPECT_EQ(who->user_id.str(), "@fixuser:localhost");
  EXPECT_TRUE(who->device_id.has_value());
  EXPECT_FALSE(who->is_guest);

  auto refresh = parse_refresh_response(fixture_json("refresh.json"));
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ(refresh->expires_in_ms, 2000);
  EXPECT_TRUE(refresh->refresh_token.has_value());

  auto oauth = parse_oauth_token_response(
      Json{{"access_token", "a"}, {"token_type", "Bearer"}, {"expires_in", 300}, {"refresh_token", "r"}});
  ASSERT_TRUE(oauth.ok());
  EXPECT_EQ(oauth->expires_in_ms, 300000);

  auto openid = parse_openid_token(fixture_json("openid_token.json"));
  ASSERT_TRUE(openid.ok());
  EXPECT_EQ(openid->matrix_server_name, "localhost");
  EXPECT_EQ(openid->expires_in, 3600);
}

// Untrusted answers with members of the wrong type give Parse errors, never exceptions.
TEST(ResponsesTest, WrongTypesAreErrors) {
  struct Case {
    std::string fixture;
    std::string member;
    Json replacement;
  };
  const Case cases[] = {
      {"login_refreshable.json", "user_id", 42},
      {"login_refreshable.json", "user_id", "not-a-user"},
      {"login_refreshable.json", "access_token", nullptr},
      {"login_refreshable.json", "device_id", Json::array()},
      {"whoami.json", "user_id", Json::object()},
      {"refresh.json", "access_token", true},
      {"openid_token.json", "access_token", 123},
      {"messages_page.json", "chunk", "events"},
      {"messages_page.json", "start", 5},
  };
  for (const auto& c : cases) {
    Json body = fixture_json(c.fixture);
    body[c.member] = c.replacement;
    Status s = ok_status();
    if (c.fixture == "login_refreshable.json") {
      auto r = parse_login_response(body);
      if (!r) s = r.error();
    } else if (c.fixture == "whoami.json") {
      auto r = parse_whoami_response(body);
      if (!r) s = r.error();
    } else if (c.fixture == "refresh.json") {
      auto r = parse_refresh_response(body);
      if (!r) s = r.error();
    } else if (c.fixture == "openid_token.json") {
      auto r = parse_openid_token(body);
      if (!r) s = r.error();
    } else {
      auto r = parse_messages_page(body);
      if (!r) s = r.error();
    }
    ASSERT_FALSE(s.ok()) << c.fixture << " " << c.member;
    EXPECT_EQ(s.error().kind, ErrorKind::Parse);
    EXPECT_NE(s.error().message.find(c.member), std::string::npos) << s.error().message;
  }
  for (const Json& not_object : {Json::array(), Json("x"), Json(nullptr), Json(3)}) {
    EXPECT_FALSE(parse_login_response(not_object).ok());
    EXPECT_FALSE(parse_messages_page(not_object).ok());
    EXPECT_FALSE(parse_profile(not_object).ok());
  }
}

TEST(ResponsesTest, MessagesPageKeepsOrderAndSkipsMalformedEvents) {
  Json body = fixture_json("messages_page.json");
  auto page = parse_messages_page(body);
  ASSERT_TRUE(page.ok());
  ASSERT_GE(page->chunk.size(), 3u);
  EXPECT_EQ(page->chunk[0].type(), "m.room.encrypted");
  EXPECT_EQ(page->chunk[1].body(), "first");
  EXPECT_EQ(page->chunk[1].transaction_id(), "t1");
  EXPECT_EQ(page->chunk[2].type(), "m.room.name");
  EXPECT_TRUE(page->chunk[2].is_state());
  EXPECT_EQ(page->chunk[2].state_key(), "");
  EXPECT_EQ(page->skipped, 0u);

  size_t before = body["chunk"].size();
  body["chunk"].push_back(17);
  body["chunk"].push_back(Json{{"type", 5}});
  body["chunk"].push_back(Json{{"type", "m.room.message"}, {"content", "not an object"}, {"sender", 3}});
  page = parse_messages_page(body);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->chunk.size(), before + 1);
  EXPECT_EQ(page->skipped, 2u);
  const Event& odd = page->chunk.back();
  EXPECT_TRUE(odd.content().is_object());
  EXPECT_EQ(odd.sender(), std::nullopt);
  EXPECT_EQ(odd.body(), std::nullopt);
}

TEST(ResponsesTest, SmallAnswers) {
  auto room = parse_room_id_member(fixture_json("create_room.json"), "createRoom");
  ASSERT_TRUE(room.ok());
  EXPECT_EQ(room->server_name(), "");
  EXPECT_TRUE(parse_event_id_member(fixture_json("send_event.json"), "send").ok());
  EXPECT_FALSE(parse_event_id_member(Json{{"event_id", "no-sigil"}}, "send").ok());
  auto profile = parse_profile(fixture_json("profile.json"));
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->displayname, "fixuser");
  EXPECT_EQ(profile->avatar_url, std::nullopt);

  auto mxc = parse_mxc_uri(fixture_json("upload.json")["content_uri"].get<std::string>());
  ASSERT_TRUE(mxc.ok());
  EXPECT_EQ(mxc->server_name, "localhost");
  EXPECT_EQ(mxc->str(), fixture_json("upload.json")["content_uri"].get<std::string>());
  for (const char* bad : {"http://localhost/abc", "mxc://localhost", "mxc://localhost/", "mxc://localhost/../etc",
                          "mxc://bad host/abc", "mxc://localhost/a/b"})
    EXPECT_FALSE(parse_mxc_uri(bad).ok()) << bad;
}

TEST(SessionTest, JsonRoundTripBothShapes) {
  Session native{*UserId::parse("@a:hs"), "DEV", "tok", std::nullopt, std::nullopt};
  Json j = native.to_json();
  EXPECT_FALSE(j.contains("refresh_token"));
  EXPECT_FALSE(j.contains("oauth"));
  EXPECT_EQ(Session::from_json(j).value(), native);

  Session oauth{*UserId::parse("@a:hs"), "DEV", "tok", "ref",
                OAuthSessionInfo{"client-1", "https://auth.hs/", "https://auth.hs/oauth2/token"}};
  auto back = Session::from_json(oauth.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, oauth);
  EXPECT_TRUE(back->is_oauth());

  Json broken = oauth.to_json();
  broken["oauth"].erase("token_endpoint");
  EXPECT_FALSE(Session::from_json(broken).ok());
  broken = native.to_json();
  broken["refresh_token"] = 5;
  EXPECT_FALSE(Session::from_json(broken).ok());
  broken = native.to_json();
  broken["access_token"] = "";
  EXPECT_FALSE(Session::from_json(broken).ok());
}

}  // namespace
}  // namespace mvx::matrix
