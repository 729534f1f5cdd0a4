// The smaller rules of membership and people: member-list order, the bot guard, invite links,
// not-a-member leave answers, creation requests, the ignore-list patch, bios, presence words,
// provider fallback and upload types.
#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "rooms/members.h"
#include "rooms/power_levels.h"
#include "rooms/privacy.h"
#include "rooms/profile.h"
#include "rooms/room_lifecycle.h"
#include "rooms/room_settings.h"

namespace mvx::rooms {
namespace {

using nlohmann::json;
using matrix::sync::RoomMember;

TEST(MemberRows, OrderLevelsAndShape) {
  // The cast separates the sort keys: @inv:hs has level 100 and an early name but is only invited,
  // while ANNA and anna differ in case alone.
  std::vector<RoomMember> members = {
      {"@inv:hs", "invite", "Aaron", std::nullopt},
      {"@z:hs", "join", std::nullopt, std::nullopt},     // sorted by localpart "z"
      {"@cyr:hs", "join", "борис", std::nullopt},
      {"@lat:hs", "join", "Boris", "mxc://hs/a"},
      {"@same1:hs", "join", "ANNA", std::nullopt},
      {"@same2:hs", "join", "anna", std::nullopt},
      {"@admin:hs", "join", "Zed", std::nullopt},
      {"@me:hs", "join", "", std::nullopt},                // an empty name counts as present
  };
  LevelSource levels;
  levels.users = {{"@inv:hs", 100}, {"@admin:hs", 100}};
  levels.users_default = 0;
  // Joined people come before invited ones, then higher levels before lower, then names without
  // regard to case. So @admin:hs leads despite being called Zed, and @inv:hs ends the list
  // although its level is also 100.
  auto rows = member_rows(members, levels, "@me:hs");
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.user_id);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // arguments at the commas inside the braces.
  EXPECT_EQ(ids, (std::vector<std::string>{"@admin:hs", "@me:hs", "@same1:hs", "@same2:hs", "@lat:hs", "@z:hs",
                                           "@cyr:hs", "@inv:hs"}));
  // Comparing dumped text fixes the key order as well as the values. A missing avatar is written
  // as null, and the empty name stays empty instead of giving way to the localpart.
  EXPECT_EQ(rows[1].to_json().dump(),
            R"({"user_id":"@me:hs","display_name":"","avatar_url":null,"power_level":0,"membership":"join","is_me":true})");
  EXPECT_EQ(rows.back().membership, "invite");
  EXPECT_EQ(rows.back().power_level, 100);

  // Someone absent from levels.users gets users_default, so @x:hs moves to 50 with it.
  levels.users_default = 50;
  EXPECT_EQ(member_rows({{"@x:hs", "join", std::nullopt, std::nullopt}}, levels, "")[0].power_level, 50);
}

TEST(BotGuard, CardOnlyBotInAnyCase) {
  auto s = settings::defaults();
  s.card_only_bot_account = "@cardbot:hs";
  // The guard takes no settings argument and reads the current ones, so the account has to be
  // installed before the first call.
  settings::set_current(s);
  EXPECT_TRUE(reject_bot_shortcut({}).ok());
  // The whole id is compared, so sharing the beginning "@cardbot" is not a match.
  EXPECT_TRUE(reject_bot_shortcut({"@a:hs", "@cardbot2:hs"}).ok());
  // One matching id refuses the whole list, and case is ignored in the server part too.
  auto r = reject_bot_shortcut({"@a:hs", "@CardBot:HS"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Ботов добавляют через «Добавить бота» в карточке чата — там видно, что именно бот увидит.");
  // The current settings outlive this test; going back to the defaults keeps the bot account out
  // of tests that run later.
  settings::set_current(settings::defaults());
}

TEST(InviteLinks, ViaServerWhenTheIdNamesOne) {
  // The server name is everything after the first colon. Splitting at the last one would leave
  // just the port, 8448.
  EXPECT_EQ(invite_link_for("https://matrix.to", "!abc:hs.example:8448"),
            "https://matrix.to/#/!abc:hs.example:8448?via=hs.example:8448");
  EXPECT_EQ(invite_link_for("https://matrix.to", "!serverless"), "https://matrix.to/#/!serverless");
}

TEST(LeaveRoom, NotAMemberAnswers) {
  auto http = [](std::string code, std::string msg) {
    Error e(ErrorKind::Http, code + ": " + msg + " (HTTP 403)");
    // The code is moved only after the message above has been built from it; the other order would
    // put an empty code into the text.
    e.errcode = std::move(code);
    e.http_status = 403;
    return e;
  };
  EXPECT_TRUE(leave_error_means_not_member(http("M_NOT_FOUND", "anything")));
  // M_FORBIDDEN alone is ambiguous, so the message text has to confirm it, in any case.
  // M_NOT_FOUND needs no such wording, and the wording without one of these codes proves nothing.
  EXPECT_TRUE(leave_error_means_not_member(http("M_FORBIDDEN", "User @a:hs is Not In Room !r")));
  EXPECT_TRUE(leave_error_means_not_member(http("M_FORBIDDEN", "you were never joined")));
  EXPECT_FALSE(leave_error_means_not_member(http("M_FORBIDDEN", "You don't have permission")));
  EXPECT_FALSE(leave_error_means_not_member(http("M_UNKNOWN", "not in room")));
  EXPECT_FALSE(leave_error_means_not_member(make_error("not in room")));
}

TEST(Creation, RequestsOfGroupsChannelsAndDirectChats) {
  // A blank name becomes no name at all, and an unusable entry among the three ids shortens the
  // invite list instead of failing the request.
  auto g = creation_request(RoomKind::Group, "  ", {"@a:hs", "bad", "@a:hs"});
  EXPECT_FALSE(g.name.has_value());
  ASSERT_EQ(g.invite.size(), 2u);
  EXPECT_EQ(g.preset, matrix::RoomPreset::PrivateChat);
  EXPECT_FALSE(g.is_direct);
  EXPECT_EQ(*g.power_level_content_override, (json{{"events", room_events_power_levels()}}));
  EXPECT_TRUE(g.initial_state.empty());

  auto c = creation_request(RoomKind::Channel, " Новости ", {});
  // A name with visible characters is passed on with its outer spaces; compare the blank group
  // name above, which is dropped.
  EXPECT_EQ(c.name, " Новости ");
  EXPECT_TRUE(c.invite.empty());
  // This reference points into c, so c has to outlive the checks below.
  const json& o = *c.power_level_content_override;
  // In Matrix events_default covers message events without their own entry, and entries under
  // "events" take precedence over the defaults. Both names of the call event are listed, so either
  // one requires level 50.
  EXPECT_EQ(o["events_default"], 50);
  EXPECT_EQ(o["events"]["m.call.member"], 50);
  EXPECT_EQ(o["events"]["org.matrix.msc3401.call.member"], 50);
  EXPECT_EQ(o["events"]["m.room.power_levels"], 100);
  ASSERT_EQ(c.initial_state.size(), 1u);
  EXPECT_EQ(c.initial_state[0].type, "m.room.history_visibility");
  EXPECT_EQ(c.initial_state[0].content, (json{{"history_visibility", "shared"}}));

  auto d = dm_creation_request(*matrix::UserId::parse("@a:hs"));
  EXPECT_TRUE(d.is_direct);
  EXPECT_EQ(d.preset, matrix::RoomPreset::TrustedPrivateChat);
  EXPECT_FALSE(d.power_level_content_override.has_value());
}

TEST(IgnoreList, PatchKeepsOtherKeys) {
  const std::string stored = R"({"ignored_users":{"@b:hs":{}},"org.example":1})";
  // Account data is replaced as a whole when written, so the result must carry the other ignored
  // users and unknown keys along. An empty result means there is nothing to write.
  auto added = ignored_list_change(stored, "@c:hs", true);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, (json{{"ignored_users", {{"@b:hs", json::object()}, {"@c:hs", json::object()}}}, {"org.example", 1}}));
  EXPECT_TRUE(ignored_list_change(stored, "@b:hs", true));  // a repeated block writes again
  auto removed = ignored_list_change(stored, "@b:hs", false);
  ASSERT_TRUE(removed);
  // Removing the last user leaves an empty object under ignored_users; the key itself stays.
  EXPECT_EQ((*removed)["ignored_users"], json::object());
  EXPECT_FALSE(ignored_list_change(stored, "@nobody:hs", false));
  EXPECT_FALSE(ignored_list_change(std::nullopt, "@nobody:hs", false));
  // Unreadable stored text counts as an empty list, so a block still succeeds and starts a fresh
  // object.
  EXPECT_EQ(*ignored_list_change(std::string("not json"), "@c:hs", true),
            (json{{"ignored_users", {{"@c:hs", json::object()}}}}));
}

TEST(People, BiosPresenceProvidersAndTypes) {
  std::string cyr;
  // Each "ж" takes two bytes in UTF-8, so this is 140 characters but 280 bytes: the limit counts
  // characters.
  for (int i = 0; i < 140; ++i) cyr += "ж";
  EXPECT_EQ(bio_to_write(cyr), cyr);
  // Trimming comes before cutting. Cutting first would spend two of the 140 places on the leading
  // spaces and keep only 138 letters.
  EXPECT_EQ(bio_to_write("  " + cyr + "ёёё \n"), cyr);
  EXPECT_EQ(bio_to_write(std::string(150, 'a')), std::string(140, 'a'));
  EXPECT_EQ(bio_to_write("   "), "");

  // Matching is exact, so "Offline" with a capital is an unknown word, and unknown or empty words
  // fall back to online.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"raveda", "online"}, {"offline", "offline"}, {"unavailable", "unavailable"}, {"Offline", "online"},
           {"", "online"}, {"online", "online"}})
    EXPECT_EQ(presence_to_server(in), out) << in;
  EXPECT_EQ(presence_info(json{{"presence", "online"}, {"last_active_ago", 12}, {"currently_active", true}}).dump(),
            R"({"presence":"raveda","last_active_ms":12,"currently_active":true})");
  // Absent or unsuitable fields get defaults: no presence reads as offline, a fractional age as
  // null and a missing flag as false.
  EXPECT_EQ(presence_info(json{{"last_active_ago", 1.5}}).dump(),
            R"({"presence":"offline","last_active_ms":null,"currently_active":false})");
  // This is 2^64 - 1, too big for a signed 64-bit integer; it becomes null instead of wrapping to
  // a negative age.
  EXPECT_EQ(presence_info(json{{"presence", "unavailable"}, {"last_active_ago", 18446744073709551615ull}})["last_active_ms"],
            nullptr);

  // The localpart must end in ".g" and the id must start with "@". Thus "@.g" matches even without
  // a server, "@g:hs" lacks the dot and "ivan.g:hs" lacks the "@".
  EXPECT_EQ(fallback_provider("@ivan.g:hs"), "google");
  EXPECT_EQ(fallback_provider("@.g"), "google");
  EXPECT_EQ(fallback_provider("@g:hs"), "vandrel_sso");
  EXPECT_EQ(fallback_provider("ivan.g:hs"), "vandrel_sso");

  EXPECT_EQ(upload_type("image/png"), "image/png");
  // Parameters after the subtype are kept, including the space before charset, whereas a space
  // inside the type itself makes the value fall back to image/jpeg.
  EXPECT_EQ(upload_type("image/svg+xml; charset=utf-8"), "image/svg+xml; charset=utf-8");
  for (auto bad : {"", "image", "image/", "/png", "im age/png"}) EXPECT_EQ(upload_type(bad), "image/jpeg") << bad;

  // Outer whitespace goes but the inner line break stays, and the same trimmed text is written
  // both as topic and as the text/plain entry of m.topic.
  EXPECT_EQ(topic_content("  about\nus \n"),
            (json{{"topic", "about\nus"}, {"m.topic", {{"m.text", {{{"mimetype", "text/plain"}, {"body", "about\nus"}}}}}}}));
}

}  // namespace
}  // namespace mvx::rooms
