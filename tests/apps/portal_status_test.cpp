// The Telegram portal status: which bridge state names the chat (rooms put into the client's
// own store), and `tg_portal_status` through the dispatcher against the portal stand-in.
#include <gtest/gtest.h>

#include "apps/portal_fixture.h"
#include "apps/portal_status.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "sync/client_sync.h"

namespace mvx::apps {
namespace {

using nlohmann::json;
const std::string kMe = "@alice:hs";

// Protocol and channel ids are taken as JSON values, not strings, so a test can put a number where
// a string id is expected. The event id joins type and key ("$m.bridgetg-1"), which keeps two
// bridge events of one room distinct.
json bridge(const std::string& type, const std::string& key, json protocol, json channel) {
  return {{"type", type}, {"state_key", key}, {"sender", "@bridge:hs"}, {"event_id", "$" + type + key},
          {"origin_server_ts", 1700000000000},
          {"content", {{"protocol", {{"id", std::move(protocol)}}}, {"channel", {{"id", std::move(channel)}}}}}};
}

json room(json extra_state) {
  // A braced list of one event is an array of it with g++ but the event itself with clang.
  if (extra_state.is_object()) extra_state = json::array({extra_state});
  // Every room starts with its create event and the join of kMe, so the rooms differ only in the
  // bridge state appended below. An empty array adds nothing and gives a room without a portal.
  json st = json::array({{{"type", "m.room.create"}, {"state_key", ""}, {"sender", kMe}, {"event_id", "$c"},
                          {"origin_server_ts", 1}, {"content", {{"room_version", "10"}}}},
                         {{"type", "m.room.member"}, {"state_key", kMe}, {"sender", kMe}, {"event_id", "$m"},
                          {"origin_server_ts", 1}, {"content", {{"membership", "join"}}}}});
  for (auto& e : extra_state) st.push_back(e);
  return {{"initial", true}, {"required_state", st}, {"timeline", json::array()}, {"joined_count", 1}};
}

class PortalStatus : public testing::PortalFixture {
 protected:
  void SetUp() override {
    PortalFixture::SetUp();
    auto client = sign_in(kMe);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a missing
    // client or store.
    ASSERT_TRUE(client);
    auto ctx = Context::background().with_timeout(std::chrono::seconds(30));
    auto rooms = sync::rooms_for(ctx, client);
    ASSERT_TRUE(rooms.ok());
    json answer = {
        {"pos", "1"},
        {"rooms",
         {{"!tg:hs", room({bridge("m.bridge", "tg-1", "telegram", "-100500")})},
          // Another network's m.bridge first: the Telegram one of the older type counts.
          {"!two:hs", room({bridge("m.bridge", "wa", "whatsapp", "wa-1"),
                            bridge("uk.half-shot.bridge", "tg", "telegram", "777")})},
          {"!num:hs", room({bridge("m.bridge", "tg", "telegram", -100500)})},
          {"!slash:hs", room({bridge("m.bridge", "tg", "telegram", "a/b c")})},
          {"!plain:hs", room(json::array())}}}};
    // The rooms go through the sliding sync parser and the store's apply, so the command reads
    // state that was stored the way a sync answer is.
    ASSERT_TRUE((*rooms)->apply(ctx, std::move(matrix::sync::parse_sliding_sync_json(answer)).value(), {}).ok());
  }
  testutil::Answer status(const std::string& room_id) { return h.call("tg_portal_status", {{"roomId", room_id}}); }
};

TEST_F(PortalStatus, AsksTheServiceForTheChatTheBridgeNames) {
  auto a = status("!tg:hs");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, R"({"portal": "-100500", "state": "linked"})");
  auto two = status("!two:hs");
  ASSERT_TRUE(two.ok) << two.error();
  EXPECT_EQ(json::parse(two.value.get<std::string>())["portal"], "777");
  ASSERT_TRUE(status("!slash:hs").ok);
  auto s = seen();
  // Three calls gave three requests, in call order; the indexes below rely on that.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["path"], "/api/tg-groups/v1/portal-status/-100500");
  EXPECT_EQ(s[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(s[1]["path"], "/api/tg-groups/v1/portal-status/777");
  EXPECT_EQ(s[2]["path"], "/api/tg-groups/v1/portal-status/a%2Fb%20c") << "the id is one path segment";
}

TEST_F(PortalStatus, NullWithoutARoomOrAPortalAndNothingAsked) {
  // Three ways to have no portal: a channel id that is a number, a room without bridge state, and
  // a room the store does not hold. Each is a successful null, not an error.
  for (const char* r : {"!num:hs", "!plain:hs", "!unknown:hs"}) {
    auto a = status(r);
    ASSERT_TRUE(a.ok) << r << ": " << a.error();
    EXPECT_TRUE(a.value.is_null()) << r;
  }
  auto bad = status("not-a-room");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), matrix::RoomId::parse("not-a-room").error().message);
  // Checked here so that it covers both the null answers and the malformed room id.
  EXPECT_TRUE(seen().empty());
  // From here the client is gone: a room that had a portal a moment ago now answers with the
  // sign-in error.
  session::set_client(h.state, nullptr);
  EXPECT_EQ(status("!tg:hs").error(), session::kNotSignedIn);
  // A number for roomId fails as an argument error even while signed out.
  EXPECT_NE(h.call("tg_portal_status", {{"roomId", 5}}).error().find("invalid args"), std::string::npos);
}

TEST_F(PortalStatus, TheServiceAnswerIsPassedOnOrItsRefusalReported) {
  control("portal-status", {{"id", "-100500"}, {"status", 200}, {"body", ""}});
  // An empty 200 body stays an empty string, distinct from the null that means no portal.
  EXPECT_EQ(status("!tg:hs").value, "");
  control("portal-status", {{"id", "-100500"}, {"status", 404}, {"body", "not found"}});
  EXPECT_EQ(status("!tg:hs").error(), "HTTP 404: not found");
  // A redirect is a refusal, not followed.
  control("portal-status", {{"id", "-100500"}, {"status", 302}, {"body", "see elsewhere"}});
  EXPECT_EQ(status("!tg:hs").error(), "HTTP 302: see elsewhere");
}

}  // namespace
}  // namespace mvx::apps
