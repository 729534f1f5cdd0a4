// The leave gate and the legacy-admin verdict, decided on state snapshots.
#include <gtest/gtest.h>

#include "rooms/admin.h"
#include "sync/people.h"

namespace mvx::rooms {
namespace {

using nlohmann::json;

const std::string kMe = "@me:hs";

// The sender defaults to kMe, so events whose sender matters have to pass it. The event id is made
// from type and state key, which keeps it unique within one snapshot.
json ev(const std::string& type, const std::string& key, json content, const std::string& sender = kMe) {
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", sender},
          {"event_id", "$" + type + key}};
}

// A room: creator, members ({id, membership, name}), power levels.
struct Room {
  std::string creator = "@someone:hs";
  std::string version = "10";
  json create_extra = json::object();
  std::vector<std::tuple<std::string, std::string, std::string>> members;
  // An empty optional leaves the power levels event out altogether, which is not the same as an
  // event with no users in it.
  std::optional<json> pl = json{{"users", json::object()}};

  json snapshot() const {
    json create = {{"room_version", version}};
    // Extra keys are merged over the basic content, so a test can add a flag or replace the
    // version.
    create.update(create_extra);
    // The creator appears only as the sender of this event, not in its content.
    json s = json::array({ev("m.room.create", "", create, creator)});
    for (const auto& [id, m, name] : members) {
      json c = {{"membership", m}};
      // An empty name leaves the key out, so the member has no display name at all.
      if (!name.empty()) c["displayname"] = name;
      s.push_back(ev("m.room.member", id, c, id));
    }
    if (pl) s.push_back(ev("m.room.power_levels", "", *pl));
    return s;
  }
};

class LeaveGateTest : public ::testing::Test {
 protected:
  // The people settings outlive a single test, so they are set here and reset in TearDown. @bot:hs
  // becomes an account that does not count as a person.
  void SetUp() override {
    sync::PeopleConfig c;
    c.bot_account_ids = {"@bot:hs"};
    sync::set_people_config(c);
  }
  void TearDown() override { sync::reset_people_config(); }
};

TEST_F(LeaveGateTest, Verdicts) {
  Room dm;
  dm.members = {{kMe, "join", ""}, {"@b:hs", "join", ""}};
  dm.pl = json{{"users", {{kMe, 100}}}};
  EXPECT_FALSE(leave_gate_from_snapshot(dm.snapshot(), "!r", kMe)->needs_transfer);

  // Three members are joined, but one is the bot, so the room is still judged as a chat of two and
  // the sole admin may leave.
  Room with_bot = dm;
  with_bot.members.push_back({"@bot:hs", "join", ""});
  EXPECT_FALSE(leave_gate_from_snapshot(with_bot.snapshot(), "!r", kMe)->needs_transfer);

  Room group;
  group.members = {{kMe, "join", ""}, {"@o:hs", "join", "Олег"}, {"@a:hs", "join", "Анна"}, {"@b:hs", "join", "Борис"}};
  // Kicking needs 50 but changing the power levels needs 100, so kMe is the only joined member who
  // can appoint a successor.
  group.pl = json{{"users", {{kMe, 100}, {"@o:hs", 50}, {"@b:hs", 50}}}, {"kick", 50},
                  {"events", {{"m.room.power_levels", 100}}}};
  auto g = *leave_gate_from_snapshot(group.snapshot(), "!r", kMe);
  EXPECT_TRUE(g.needs_transfer);
  EXPECT_FALSE(g.soft);
  ASSERT_EQ(g.candidates.size(), 3u);
  // Highest level first, then by name: Борис and Олег have 50 each, and Анна is not listed in
  // users and counts as 0.
  EXPECT_EQ(g.candidates[0].name, "Борис");
  EXPECT_EQ(g.candidates[1].name, "Олег");
  EXPECT_EQ(g.candidates[2].name, "Анна");
  // Compares the exact text, so the order of the keys is checked too. It is not alphabetical and
  // has to be kept as written.
  EXPECT_EQ(g.to_json().dump(),
            R"({"roomId":"!r","needsTransfer":true,"soft":false,"candidates":[{"userId":"@b:hs","name":"Борис","level":50},{"userId":"@o:hs","name":"Олег","level":50},{"userId":"@a:hs","name":"Анна","level":0}]})");

  // Someone with level 100 is invited but has not joined. A transfer is still needed, and soft
  // tells this case from a room with no other admin.
  Room soft = group;
  soft.members.push_back({"@inv:hs", "invite", ""});
  soft.pl->at("users")["@inv:hs"] = 100;
  g = *leave_gate_from_snapshot(soft.snapshot(), "!r", kMe);
  EXPECT_TRUE(g.needs_transfer);
  EXPECT_TRUE(g.soft);
  EXPECT_EQ(g.candidates.size(), 3u);  // the invited admin is no candidate

  // A second joined admin is enough: kMe may leave without handing anything over.
  Room two_admins = group;
  two_admins.pl->at("users")["@a:hs"] = 100;
  EXPECT_FALSE(leave_gate_from_snapshot(two_admins.snapshot(), "!r", kMe)->needs_transfer);

  Room not_admin = group;
  not_admin.pl->at("users")[kMe] = 0;
  EXPECT_FALSE(leave_gate_from_snapshot(not_admin.snapshot(), "!r", kMe)->needs_transfer);

  Room v12;  // the creator is not in users but is admin by being the creator
  v12.version = "12";
  v12.creator = kMe;
  v12.members = {{kMe, "join", ""}, {"@a:hs", "join", ""}, {"@b:hs", "join", ""}};
  // users is empty here, so a level taken from the power levels event alone would be 0 and no
  // transfer would be asked for.
  g = *leave_gate_from_snapshot(v12.snapshot(), "!r", kMe);
  EXPECT_TRUE(g.needs_transfer);
  ASSERT_EQ(g.candidates.size(), 2u);
  EXPECT_EQ(g.candidates[0].name, "@a:hs");  // no display name: the user id

  Room ephemeral = group;
  ephemeral.create_extra = {{"raveda.quorvel.call.ephemeral", true}};
  EXPECT_FALSE(leave_gate_from_snapshot(ephemeral.snapshot(), "!r", kMe)->needs_transfer);
  // The key being present is not enough; with false the room is treated like any other group.
  ephemeral.create_extra = {{"raveda.quorvel.call.ephemeral", false}};
  EXPECT_TRUE(leave_gate_from_snapshot(ephemeral.snapshot(), "!r", kMe)->needs_transfer);
}

TEST_F(LeaveGateTest, UnreadablePowerLevelsFailInsteadOfAllowing) {
  Room group;
  group.members = {{kMe, "join", ""}, {"@a:hs", "join", ""}, {"@b:hs", "join", ""}};
  // Without the event nobody's level is known. The gate has to return an error, as an answer of
  // "no transfer needed" could leave the room without an admin.
  group.pl.reset();
  auto g = leave_gate_from_snapshot(group.snapshot(), "!r", kMe);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message, "не удалось прочитать права комнаты");
  // A level that is not a number is an error as well and is not read as 0.
  group.pl = json{{"users", {{kMe, "much"}}}};
  EXPECT_FALSE(leave_gate_from_snapshot(group.snapshot(), "!r", kMe).ok());
}

TEST_F(LeaveGateTest, LegacyReasonsFromSnapshot) {
  Room group;
  group.members = {{kMe, "join", ""}, {"@a:hs", "join", ""}, {"@b:hs", "join", ""}};
  group.pl = json{{"users", {{kMe, 100}, {"@a:hs", 100}}}};
  // Three people, two admins and a creator who is someone else: no rule on the snapshot applies,
  // so the result is empty.
  EXPECT_EQ(legacy_reason_from_snapshot(group.snapshot(), kMe), std::nullopt);  // the context decides

  Room dm = group;
  dm.members.pop_back();
  EXPECT_EQ(legacy_reason_from_snapshot(dm.snapshot(), kMe), "dm-sized");
  // Built from the two-person room, so both rules fit. The expected answer shows that the call
  // flag is tested before the size.
  Room ephemeral = dm;
  ephemeral.create_extra = {{"raveda.quorvel.call.ephemeral", "x"}};
  EXPECT_EQ(legacy_reason_from_snapshot(ephemeral.snapshot(), kMe), "ephemeral-call");
  Room no_pl = group;
  no_pl.pl.reset();
  EXPECT_EQ(legacy_reason_from_snapshot(no_pl.snapshot(), kMe), "unknown");
  Room at50 = group;
  at50.pl->at("users")[kMe] = 50;
  EXPECT_EQ(legacy_reason_from_snapshot(at50.snapshot(), kMe), "not-admin");
  Room last = group;
  // Removing @a:hs from users leaves kMe as the only member at 100.
  last.pl->at("users").erase("@a:hs");
  EXPECT_EQ(legacy_reason_from_snapshot(last.snapshot(), kMe), "last-admin");
  Room creator = group;
  // The other admin is still there, so only the changed creator can account for the different
  // answer.
  creator.creator = kMe;
  EXPECT_EQ(legacy_reason_from_snapshot(creator.snapshot(), kMe), "creator");
}

TEST(LegacyAdmin, ReasonFromContext) {
  // Puts an unrelated member event first, so the lookup has to go by type and cannot just take the
  // first entry.
  auto ctx_with = [](json users_value) {
    return json{{"events_after", json::array({{{"type", "m.room.member"}, {"state_key", "@x:hs"}},
                                              {{"type", "m.room.power_levels"}, {"state_key", ""},
                                               {"content", {{"users", {{kMe, users_value}}}}}}})}};
  };
  EXPECT_EQ(legacy_reason_from_context(ctx_with(100), kMe, 100), "preset");
  // The JSON library treats 100.0 and 100 as equal in a plain comparison, so the integer type has
  // to be checked separately to get this answer.
  EXPECT_EQ(legacy_reason_from_context(ctx_with(100.0), kMe, 100), "granted-later");
  EXPECT_EQ(legacy_reason_from_context(ctx_with(50), kMe, 100), "granted-later");
  // The level in the context has to equal the third argument: 100 against 150 is no preset,
  // although 100 was one above.
  EXPECT_EQ(legacy_reason_from_context(ctx_with(100), kMe, 150), "granted-later");
  // With no power levels event after the join there is nothing to judge by, whether the list is
  // empty or holds other events.
  EXPECT_EQ(legacy_reason_from_context(json{{"events_after", json::array()}}, kMe, 100), "unknown");
  EXPECT_EQ(legacy_reason_from_context(json{{"events_after", json::array({{{"type", "m.room.name"}}})}}, kMe, 100),
            "unknown");
  LegacyAdminVerdict v{"!r", true, "preset"};
  EXPECT_EQ(v.to_json().dump(), R"({"roomId":"!r","eligible":true,"reason":"preset"})");
}

}  // namespace
}  // namespace mvx::rooms
