// What the mini-app and bot checks read from a room's raw state: installed apps, bridged and
// small rooms, who may manage apps or add bots, and what a bot publishes about itself.
#include <gtest/gtest.h>

#include "apps/bots.h"
#include "apps/room_apps.h"
#include "sync/people.h"

namespace mvx::apps {
namespace {

using nlohmann::json;

// The user is both state key and sender, so the event reads as one the user sent about their own
// membership.
json member(const std::string& user, const std::string& membership = "join") {
  return {{"type", "m.room.member"}, {"state_key", user}, {"sender", user}, {"content", {{"membership", membership}}}};
}
// The sender is a parameter because some readers judge by it: the room's creator is the sender of
// the create event, and a bot's description counts only when the bot sent it. Elsewhere the
// default will do.
json state(const std::string& type, const std::string& key, json content, const std::string& sender = "@a:hs") {
  return {{"type", type}, {"state_key", key}, {"sender", sender}, {"content", std::move(content)}};
}
json app_state(const std::string& key, json content) { return state("raveda.quorvel.app", key, std::move(content)); }
// Three joined humans are the fewest that keep a room from counting as small, so tests can add
// events without tripping that rule. Extras go after the members, in the order given, which the
// order checks below rely on.
json group(std::initializer_list<json> extra = {}) {
  json s = json::array({member("@a:hs"), member("@b:hs"), member("@c:hs")});
  for (const auto& e : extra) s.push_back(e);
  return s;
}

// The people configuration is shared by the whole process, so it is set before each test and reset
// afterwards; otherwise the bot account named here would carry over into other tests.
class SnapshotReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    sync::PeopleConfig c;
    c.homeserver_origin = "https://hs";
    c.bot_account_ids = {"@orders:hs"};
    sync::set_people_config(c);
  }
  void TearDown() override { sync::reset_people_config(); }
};

TEST_F(SnapshotReaders, BridgedAndSmallRooms) {
  struct Case {
    const char* what;
    json snap;
    bool bridged, small;
  };
  // Only joined humans count towards size: three make a room not small, while two plus an invited
  // third, or two plus the configured bot, still do. Either bridge event type marks the room
  // bridged, and so does a puppet's user id with no such event. A snapshot that is not an array
  // holds no members, so it reads as small and not bridged.
  const Case cases[] = {
      {"three humans", group(), false, false},
      {"two humans and a bot", json::array({member("@a:hs"), member("@b:hs"), member("@orders:hs")}), false, true},
      {"three humans, one invited", json::array({member("@a:hs"), member("@b:hs"), member("@c:hs", "invite")}), false, true},
      {"a bridge event", group({state("m.bridge", "tg", json::object())}), true, false},
      {"an old bridge event", group({state("uk.half-shot.bridge", "x", json::object())}), true, false},
      {"a bridge puppet", group({member("@telegram_42:hs")}), true, false},
      {"not an array", json::object(), false, true},
  };
  for (const auto& c : cases) {
    auto m = membership_from_snapshot(c.snap);
    EXPECT_EQ(m.bridged, c.bridged) << c.what;
    EXPECT_EQ(m.small, c.small) << c.what;
  }
}

TEST_F(SnapshotReaders, InstalledAppsAndTheView) {
  // Each app breaks or bends one rule. Empty content, a content id that differs from the state
  // key, a missing URL and an empty state key each drop the app; a negative install time or a
  // missing name does not.
  json snap = group({
      app_state("zeta", {{"url", "u"}, {"name", "Zeta"}, {"installedTs", 5}}),
      app_state("removed", json::object()),
      app_state("liar", {{"url", "u"}, {"id", "other"}}),
      app_state("nourl", {{"name", "x"}}),
      app_state("", {{"url", "u"}}),
      app_state("Beta", {{"url", "u"}, {"installedTs", -1}}),
      app_state("known", {{"url", "ignored"}, {"name", "ignored"}, {"installedTs", 7}}),
      app_state("beta2", {{"url", "u"}, {"name", "Beta"}}),
  });
  auto apps = app_states_from_snapshot(snap);
  std::vector<std::string> ids;
  for (const auto& [id, c] : apps) ids.push_back(id);
  // The reader keeps snapshot order; sorting by name happens only in the view.
  EXPECT_EQ(ids, (std::vector<std::string>{"zeta", "Beta", "known", "beta2"}));

  AppRegistryEntry known;
  known.id = "known";
  known.name = "Календарь";
  known.url = "https://k.apps.example/";
  known.auth = "none";
  auto view = room_apps_view_of(snap, "@a:hs", {known});
  std::vector<std::string> names;
  for (const auto& a : view["apps"]) names.push_back(a["name"]);
  // By bytes: Latin capitals, then lower case, then Cyrillic; equal names keep snapshot order.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Beta", "Zeta", "Календарь"}));
  // This app has no name of its own, so its id serves as one. That ties with beta2, which is named
  // "Beta", and the tie goes to the app that comes first in the snapshot.
  EXPECT_EQ(view["apps"][0]["id"], "Beta");
  EXPECT_EQ(view["apps"][0]["installedTs"], 0) << "a negative time reads as 0";
  EXPECT_EQ(view["apps"][0]["url"], "") << "an app the registry does not know has no URL";
  EXPECT_EQ(view["apps"][3]["url"], "https://k.apps.example/") << "a known app takes the registry's fields";
  EXPECT_EQ(view["apps"][3]["installedTs"], 7);
  EXPECT_TRUE(view["canManage"].is_null()) << "neither power levels nor a create event";

  // With two humans the room is small, and canManage is a plain false, although this snapshot also
  // lacks power levels and a create event, which gave null in the larger room.
  auto small = room_apps_view_of(json::array({member("@a:hs"), member("@b:hs")}), "@a:hs", {known});
  EXPECT_EQ(small.dump(), R"({"apps":[],"canManage":false})");
}

TEST_F(SnapshotReaders, WhoMayManageAppsAndAddBots) {
  // No thresholds are set here, so both rights fall back to level 50: 50 passes and 49 fails.
  const json pl_default = state("m.room.power_levels", "", {{"users", {{"@mod:hs", 50}, {"@low:hs", 49}}}});
  // The two rights part here: adding a bot follows the invite level, 75, and managing apps follows
  // the level of the app event, 100. A user at 75 may therefore do the first but not the second.
  const json pl_strict = state("m.room.power_levels", "",
                               {{"users", {{"@mod:hs", 50}, {"@high:hs", 75}}}, {"invite", 75},
                                {"events", {{"raveda.quorvel.app", 100}}}});
  // The creator is the sender of the create event, and further creators are listed in its content.
  // From this room version both stand above the strict levels without being named in them.
  const json v12 = state("m.room.create", "", {{"room_version", "12"}, {"additional_creators", {"@co:hs"}}}, "@creator:hs");
  const json v11 = state("m.room.create", "", {{"room_version", "11"}}, "@creator:hs");
  struct Case {
    const char* what;
    json snap;
    const char* user;
    // An empty optional means the snapshot cannot tell, which is a different answer from false.
    std::optional<bool> apps, bots;
  };
  // With a create event but no power levels the readers disagree: apps are refused outright, while
  // bots stay undecided. With no events at all, or with power levels whose content is a bare
  // string, both are undecided.
  const Case cases[] = {
      {"level 50 by default", json::array({pl_default}), "@mod:hs", true, true},
      {"level 49", json::array({pl_default}), "@low:hs", false, false},
      {"strict levels, 50", json::array({pl_strict}), "@mod:hs", false, false},
      {"strict levels, 75", json::array({pl_strict}), "@high:hs", false, true},
      {"v12 creator above every level", json::array({v12, pl_strict}), "@creator:hs", true, true},
      {"v12 additional creator", json::array({v12, pl_strict}), "@co:hs", true, true},
      {"v11 creator has its level only", json::array({v11, pl_strict}), "@creator:hs", false, false},
      {"a create event and no power levels", json::array({v11}), "@mod:hs", false, std::nullopt},
      {"no events", json::array(), "@mod:hs", std::nullopt, std::nullopt},
      {"unreadable power levels", json::array({state("m.room.power_levels", "", "x")}), "@mod:hs", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(can_install_apps_from_snapshot(c.snap, c.user), c.apps) << c.what;
    EXPECT_EQ(can_add_bot_from_snapshot(c.snap, c.user), c.bots) << c.what;
  }
}

TEST_F(SnapshotReaders, AddBotCardFacts) {
  // Of two visibility events the first is used. The encryption event names an algorithm that does
  // not count, so the room is still plaintext. The bot's id matches whatever its letter case, and
  // an invitation is enough for alreadyMember.
  json snap = group({state("m.room.history_visibility", "", {{"history_visibility", "joined"}}),
                     state("m.room.history_visibility", "", {{"history_visibility", "invited"}}),
                     state("m.room.encryption", "", {{"algorithm", "m.olm.v1"}}),
                     member("@Orders:HS", "invite")});
  auto card = add_bot_context_of(snap, "@a:hs", "@orders:hs");
  // Comparing the dumped text pins the key order and the exact set of fields as well as the
  // values.
  EXPECT_EQ(card.dump(),
            R"({"bridged":false,"isDm":false,"plaintext":true,"historyVisibility":"joined","canAdd":null,"alreadyMember":true})");
  // A missing event and a value that is not a string both read as "shared".
  EXPECT_EQ(normalized_history_visibility(json::array()), "shared");
  EXPECT_EQ(normalized_history_visibility(json::array({state("m.room.history_visibility", "", {{"history_visibility", 3}})})),
            "shared");
  EXPECT_TRUE(encryption_confirmed(json::array({state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}})})));
  EXPECT_FALSE(encryption_confirmed(json::array({state("m.room.encryption", "x", {{"algorithm", "m.megolm.v1.aes-sha2"}})})))
      << "only a room-wide event counts";
}

TEST_F(SnapshotReaders, BotDmStateReadsOnlyTheBotsOwnDescription) {
  json commands = json::array();
  // Of 70 commands the first loses its name below, leaving 69 usable. The result has 64 and begins
  // at /c1, so unusable entries are dropped before the cap; capping first would leave 63. Labels
  // are trimmed, and blank args are left out.
  for (int i = 0; i < 70; ++i) commands.push_back({{"command", "/c" + std::to_string(i)}, {"label", "  L  "}, {"args", "  "}});
  commands[0] = {{"label", "no command"}};
  // The text is trimmed before it is cut: cutting first would spend two of the 256 characters on
  // the leading spaces.
  const std::string long_text(300, 'x');
  json self = state("raveda.quorvel.bot", "@orders:hs",
                    {{"is_bot", true}, {"description", "  " + long_text + " "}, {"commands", commands}}, "@orders:hs");
  // Same type and state key as the bot's own event but another sender. It comes last in the
  // snapshot, so a reader that took the latest event without checking the sender would show
  // "forged".
  json forged = state("raveda.quorvel.bot", "@orders:hs", {{"is_bot", true}, {"description", "forged"}}, "@a:hs");
  json snap = json::array({member("@me:hs"), member("@orders:hs"), member("@x:hs", "leave"),
                           state("m.room.encryption", "", "anything"), self, forged});
  auto dm = bot_dm_state_of(snap, "@me:hs", "@orders:hs");
  // The encryption event's content is only a string, yet its presence is enough here, whereas
  // encryption_confirmed looks at the algorithm.
  EXPECT_EQ(dm["encrypted"], true);
  // The third member has left, so they do not count as an outsider.
  EXPECT_EQ(dm["hasOutsider"], false);
  EXPECT_EQ(dm["botMembership"], "join");
  EXPECT_EQ(dm["description"], std::string(256, 'x'));
  ASSERT_EQ(dm["commands"].size(), 64u);
  EXPECT_EQ(dm["commands"][0].dump(), R"({"command":"/c1","label":"L"})");

  // An invited bot publishes nothing yet; an outsider shows.
  snap[1] = member("@orders:hs", "invite");
  // The indexes follow the order in which the snapshot was built: the bot is at 1 and the third
  // user at 2. An invitation alone makes that user an outsider.
  snap[2] = member("@x:hs", "invite");
  auto invited = bot_dm_state_of(snap, "@me:hs", "@orders:hs");
  // The bot's own event is still in the snapshot, so only its membership hides the text. The
  // description key is absent altogether, while commands stays present as an empty array.
  EXPECT_FALSE(invited.contains("description"));
  EXPECT_EQ(invited["commands"], nlohmann::ordered_json::array());
  EXPECT_EQ(invited["hasOutsider"], true);
}

}  // namespace
}  // namespace mvx::apps
