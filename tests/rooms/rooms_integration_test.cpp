// Membership, administration and people against the real homeserver, with three users who
// each sync into their own client: creating rooms and finding the same direct chat again,
// moderation and knocks, admin transfer and self-demotion, permission switches that keep what
// they do not know, the leave gate, disbanding, join rules and invite links, profiles, bios and
// presence as another user sees them, contacts and user search, and blocking.
#include <functional>

#include <gtest/gtest.h>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/membership_actions.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/matrix/url.h"
#include "platform/settings/settings.h"
#include "rooms/commands.h"
#include "session/base64.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/member_sync.h"
#include "support/synced_user.h"
#include "support/wait_until.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace mvx::rooms {
namespace {

using namespace matrix;
using matrix::sync::Membership;
using matrix::sync::RoomStore;
using matrix::sync::SlidingSync;
using matrix::sync::SlidingSyncConfig;
using matrix::tesths::test_ctx;
using nlohmann::json;

struct User : testutil::SyncedUser {
  User(const tesths::Homeserver& hs, const std::string& prefix, testutil::MemberSync members = testutil::MemberSync::Full)
      : SyncedUser(hs, prefix, {.connection_id = "rooms-test", .timeline_limit = 3, .members = members},
                   register_rooms_commands) {}

  bool sync_until(const std::function<bool()>& done, int rounds = 40) {
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      auto r = stream->next(test_ctx());
      if (!r.ok()) return false;
    }
    return done();
  }
  bool knows(const std::string& room, Membership m = Membership::Joined) {
    return sync_until([&] {
      auto r = rooms->room(room);
      return r && r->membership() == m;
    });
  }
  testutil::Answer call(const std::string& cmd, app::Json args = app::Json::object()) {
    return h.call(cmd, std::move(args), {}, std::chrono::seconds(60));
  }
  app::Json ok(const std::string& cmd, app::Json args = app::Json::object()) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error();
    return a.value;
  }
  json state(const std::string& room, const std::string& type, const std::string& key = "") {
    auto r = client().request(test_ctx(), "GET", {"_matrix", "client", "v3", "rooms", room, "state", type, key});
    return r.ok() ? *r : json(nullptr);
  }
};

class RoomsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    auto s = settings::defaults();
    s.homeserver_url = m_hs.base_url;
    settings::set_current(s);
    mvx::sync::PeopleConfig people;
    people.homeserver_origin = m_hs.base_url;
    mvx::sync::set_people_config(people);
    a = std::make_unique<User>(m_hs, "rm_alice", member_sync());
    b = std::make_unique<User>(m_hs, "rm_bob", member_sync());
    c = std::make_unique<User>(m_hs, "rm_carol", member_sync());
  }
  void TearDown() override {
    a.reset();
    b.reset();
    c.reset();
    mvx::sync::reset_people_config();
    settings::set_current(settings::defaults());
  }

  // A group of alice with bob and carol joined. With `chatter`, carol says more than a sync
  // window's worth before alice first syncs the room, so that lazy members bring her carol's
  // member event but not bob's.
  std::string group_of_three(bool chatter = false) {
    auto id = a->ok("create_group", {{"name", "Отдел"}, {"userIds", {b->id(), c->id()}}}).get<std::string>();
    for (User* u : {b.get(), c.get()}) {
      EXPECT_TRUE(u->knows(id, Membership::Invited));
      EXPECT_TRUE(join_room(test_ctx(), u->client(), id).ok());
      EXPECT_TRUE(u->knows(id));
    }
    for (int i = 0; chatter && i < 5; ++i)
      EXPECT_TRUE(send_message_event(test_ctx(), c->client(), *RoomId::parse(id), "m.room.message",
                                     "chat" + std::to_string(i), {{"msgtype", "m.text"}, {"body", "болтовня"}})
                      .ok());
    EXPECT_TRUE(a->sync_until([&] {
      auto r = a->rooms->room(id);
      return r && r->info().joined_members_count() == 3;
    }));
    return id;
  }

  virtual testutil::MemberSync member_sync() const { return testutil::MemberSync::Full; }

  tesths::Homeserver m_hs;
  std::unique_ptr<User> a, b, c;
};

// The cases computed from the rooms' members, with every member synced and with the lazy
// members of the application's own sync.
class RoomsMembers : public RoomsIntegration, public ::testing::WithParamInterface<testutil::MemberSync> {
 protected:
  testutil::MemberSync member_sync() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Members, RoomsMembers, testutil::kMemberSyncs, testutil::member_sync_name);

TEST_P(RoomsMembers, CreatesGroupsChannelsAndFindsTheSameDirectChat) {
  const std::string group = group_of_three();
  EXPECT_EQ(a->state(group, "m.room.name")["name"], "Отдел");
  EXPECT_TRUE(a->state(group, "raveda.quorvel.room.owner", a->id())["since"].is_number_unsigned());
  EXPECT_EQ(a->state(group, "m.room.power_levels")["events"]["raveda.quorvel.room.owner"], 100);

  const auto channel = a->ok("create_channel", {{"name", "  "}, {"userIds", app::Json::array()}}).get<std::string>();
  const json cpl = a->state(channel, "m.room.power_levels");
  EXPECT_EQ(cpl["events_default"], 50);
  EXPECT_EQ(cpl["events"]["m.call.member"], 50);
  EXPECT_EQ(a->state(channel, "m.room.history_visibility")["history_visibility"], "shared");
  EXPECT_TRUE(a->state(channel, "m.room.name").is_null());

  const auto dm = a->ok("create_dm", {{"userId", b->id()}}).get<std::string>();
  EXPECT_EQ(a->ok("create_dm", {{"userId", b->id()}}), dm);  // from the index
  ASSERT_TRUE(a->knows(dm));
  ASSERT_TRUE(b->knows(dm, Membership::Invited));
  ASSERT_TRUE(join_room(test_ctx(), b->client(), dm).ok());
  ASSERT_TRUE(a->sync_until([&] { return a->rooms->room(dm)->info().joined_members_count() == 2; }));
  EXPECT_EQ(a->ok("resolve_dm", {{"userId", b->id()}}), dm);
  // Bob finds it through his own records too (his client saw the invite as direct).
  ASSERT_TRUE(b->knows(dm));
  EXPECT_EQ(b->ok("resolve_dm", {{"userId", a->id()}}), dm);
  EXPECT_EQ(b->ok("create_dm", {{"userId", a->id()}}), dm);  // found, not created again

  // After leaving, the index forgets the room and a new chat is made.
  a->ok("leave_room", {{"roomId", dm}});
  ASSERT_TRUE(a->knows(dm, Membership::Left));
  auto again = a->ok("create_dm", {{"userId", b->id()}});
  EXPECT_NE(again, dm);
}

TEST_P(RoomsMembers, ModerationKnocksAndMemberLists) {
  ASSERT_TRUE(set_display_name(test_ctx(), b->client(), "Борис").ok());
  const std::string room = group_of_three(/*chatter=*/true);
  auto members = a->ok("room_members", {{"roomId", room}});
  ASSERT_EQ(members.size(), 3u) << members.dump();
  EXPECT_EQ(members[0]["user_id"], a->id());  // the creator of a version-12 room is unbounded
  EXPECT_EQ(members[0]["power_level"], 9007199254740991LL);
  EXPECT_EQ(members[0]["is_me"], true);
  // The others by name ("rm_carol…" sorts before "борис"), with the names their member events
  // carry: bob's own, carol's the server's default.
  EXPECT_EQ(members[1]["user_id"], c->id()) << members.dump();
  EXPECT_EQ(members[1]["display_name"], c->in.user.localpart);
  EXPECT_EQ(members[2]["user_id"], b->id());
  EXPECT_EQ(members[2]["display_name"], "Борис");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(members[i]["membership"], "join");
    EXPECT_EQ(members[i]["power_level"], 0);
    EXPECT_EQ(members[i]["is_me"], false);
  }
  auto membership_of = [&](const std::string& user) {
    auto r = a->rooms->room(room);
    auto m = r ? r->info().member(user) : std::nullopt;
    return m ? m->membership : std::string();
  };

  // Bob has no right to kick: the homeserver's refusal is the answer.
  ASSERT_TRUE(b->knows(room));
  auto refused = b->call("kick_member", {{"roomId", room}, {"userId", c->id()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("M_FORBIDDEN"), std::string::npos) << refused.error();

  a->ok("kick_member", {{"roomId", room}, {"userId", c->id()}, {"reason", "тест"}});
  EXPECT_EQ(a->state(room, "m.room.member", c->id())["membership"], "leave");
  a->ok("ban_member", {{"roomId", room}, {"userId", c->id()}});
  ASSERT_TRUE(a->sync_until([&] { return membership_of(c->id()) == "ban"; }));
  auto bans = a->ok("banned_members", {{"roomId", room}});
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0]["user_id"], c->id());
  EXPECT_EQ(bans[0]["power_level"], 0);
  a->ok("unban_member", {{"roomId", room}, {"userId", c->id()}});
  EXPECT_EQ(a->state(room, "m.room.member", c->id())["membership"], "leave");

  // Knock and accept: the room takes knocks, carol knocks, alice sees and invites her.
  a->ok("set_room_join_rule", {{"roomId", room}, {"rule", "knock"}});
  EXPECT_EQ(a->state(room, "m.room.join_rules")["join_rule"], "knock");
  ASSERT_TRUE(knock_room(test_ctx(), c->client(), room, "пустите").ok());
  ASSERT_TRUE(a->sync_until([&] { return membership_of(c->id()) == "knock"; }));
  auto knocks = a->ok("knock_requests", {{"roomId", room}});
  ASSERT_EQ(knocks.size(), 1u);
  EXPECT_EQ(knocks[0]["membership"], "knock");
  a->ok("invite_member", {{"roomId", room}, {"userId", c->id()}});
  ASSERT_TRUE(join_room(test_ctx(), c->client(), room).ok());
  EXPECT_EQ(a->state(room, "m.room.member", c->id())["membership"], "join");
}

TEST_F(RoomsIntegration, AdminTransferSwitchesAndSelfDemotion) {
  const std::string room = group_of_three();
  // An extension of the power levels that the model does not know.
  json pl = a->state(room, "m.room.power_levels");
  pl["org.example.keep"] = {{"nested", 1}};
  pl["events"]["org.example.type"] = 42;
  ASSERT_TRUE(send_state_event(test_ctx(), a->client(), *RoomId::parse(room), "m.room.power_levels", "", pl).ok());

  ASSERT_EQ(a->call("transfer_admin", {{"roomId", room}, {"userId", a->id()}}).error(), "Выберите другого участника.");
  a->ok("transfer_admin", {{"roomId", room}, {"userId", b->id()}});
  json after = a->state(room, "m.room.power_levels");
  EXPECT_EQ(after["users"][b->id()], 100);
  EXPECT_EQ(after["org.example.keep"], pl["org.example.keep"]);

  struct Case {
    std::string key;
    bool admins_only;
    std::vector<std::string> paths;
  };
  for (const auto& k : std::vector<Case>{{"ban", true, {"/ban"}},
                                         {"kick", false, {"/kick"}},
                                         {"invite", true, {"/invite"}},
                                         {"redact", false, {"/redact"}},
                                         {"send", true, {"/events_default"}},
                                         {"pin", true, {"/events/m.room.pinned_events"}},
                                         {"name", false, {"/events/m.room.name"}},
                                         {"topic", false, {"/events/m.room.topic"}},
                                         {"avatar", false, {"/events/m.room.avatar"}},
                                         {"info", true, {"/events/m.room.avatar", "/events/m.room.name",
                                                         "/events/m.room.topic"}}}) {
    json before = a->state(room, "m.room.power_levels");
    a->ok("set_room_permission", {{"roomId", room}, {"key", k.key}, {"adminsOnly", k.admins_only}});
    json now = a->state(room, "m.room.power_levels");
    std::vector<std::string> paths;
    for (const auto& op : json::diff(before, now)) paths.push_back(op["path"]);
    std::sort(paths.begin(), paths.end());
    // A switch to the value already there changes nothing; otherwise exactly its keys.
    for (const auto& p : paths) EXPECT_NE(std::find(k.paths.begin(), k.paths.end(), p), k.paths.end()) << k.key << " " << p;
    for (const auto& p : k.paths) EXPECT_EQ(now[json::json_pointer(p)], k.admins_only ? 100 : 0) << k.key;
    EXPECT_EQ(now["org.example.keep"], pl["org.example.keep"]) << k.key;
    EXPECT_EQ(now["events"]["org.example.type"], 42) << k.key;
  }
  EXPECT_EQ(a->call("set_room_permission", {{"roomId", room}, {"key", "Ban"}, {"adminsOnly", true}}).error(),
            "неизвестное право");
  a->ok("set_member_power_level", {{"roomId", room}, {"userId", c->id()}, {"level", 50}});
  EXPECT_EQ(a->state(room, "m.room.power_levels")["users"][c->id()], 50);
  a->ok("set_member_power_level", {{"roomId", room}, {"userId", c->id()}, {"level", 0}});
  EXPECT_FALSE(a->state(room, "m.room.power_levels")["users"].contains(c->id()));  // users_default: entry removed
  EXPECT_EQ(a->state(room, "m.room.power_levels")["org.example.keep"], pl["org.example.keep"]);

  // Bob's admin level came later: not a legacy admin.
  ASSERT_TRUE(b->knows(room));
  auto verdict = b->ok("legacy_admin_check", {{"roomId", room}});
  EXPECT_EQ(verdict["reason"], "granted-later") << verdict.dump();
  EXPECT_EQ(b->call("legacy_admin_self_demote", {{"roomId", room}}).error(),
            "Ваши права выданы не пресетом — понижать нечего.");
  // The creator of a version-12 room holds no users entry: "not-admin" is decided first.
  EXPECT_EQ(a->ok("legacy_admin_check", {{"roomId", room}})["eligible"], false);

  // A room whose first power levels name bob at 100: a preset admin who may step down.
  CreateRoomOptions opt;
  opt.preset = RoomPreset::PrivateChat;
  opt.invite = {*UserId::parse(b->id()), *UserId::parse(c->id())};
  opt.power_level_content_override = json{{"users", {{b->id(), 100}}}};
  auto preset = create_room(test_ctx(), a->client(), opt);
  ASSERT_TRUE(preset.ok()) << preset.error().message;
  for (User* u : {b.get(), c.get()}) {
    ASSERT_TRUE(u->knows(preset->str(), Membership::Invited));
    ASSERT_TRUE(join_room(test_ctx(), u->client(), preset->str()).ok());
  }
  ASSERT_TRUE(b->knows(preset->str()));
  verdict = b->ok("legacy_admin_check", {{"roomId", preset->str()}});
  EXPECT_EQ(verdict.dump(), R"({"roomId":")" + preset->str() + R"(","eligible":true,"reason":"preset"})");
  b->ok("legacy_admin_self_demote", {{"roomId", preset->str()}});
  EXPECT_FALSE(b->state(preset->str(), "m.room.power_levels")["users"].contains(b->id()));
}

TEST_F(RoomsIntegration, LeaveGateWithOneAndTwoAdminsAndDisband) {
  const std::string room = group_of_three();
  auto gate = a->ok("leave_gate", {{"roomId", room}});
  EXPECT_EQ(gate["needsTransfer"], true) << gate.dump();
  EXPECT_EQ(gate["soft"], false);
  EXPECT_EQ(gate["candidates"].size(), 2u);
  auto refused = a->call("leave_room", {{"roomId", room}});
  EXPECT_EQ(refused.error(),
            "Вы единственный, кто может управлять этой группой. Сначала передайте администрирование другому участнику — "
            "иначе группой некому будет управлять.");
  EXPECT_EQ(a->state(room, "m.room.member", a->id())["membership"], "join");

  a->ok("transfer_admin", {{"roomId", room}, {"userId", b->id()}});
  EXPECT_EQ(a->ok("leave_gate", {{"roomId", room}})["needsTransfer"], false);
  a->ok("leave_room", {{"roomId", room}});
  EXPECT_EQ(b->state(room, "m.room.member", a->id())["membership"], "leave");
  // Leaving again (the homeserver says alice is not in the room) still succeeds.
  a->ok("leave_room", {{"roomId", room}});

  // Bob, now the admin, disbands: a tombstone, then he leaves. Synapse refuses (400) a tombstone
  // naming its own room before it looks at the sender's right, so carol's attempt ends at the
  // closing tombstone's 403, and bob's tombstone is the closing one, which names no room.
  ASSERT_TRUE(b->knows(room));
  auto carols = c->call("disband_group", {{"roomId", room}});
  EXPECT_NE(carols.error().find("M_FORBIDDEN"), std::string::npos) << carols.error();
  EXPECT_EQ(c->state(room, "m.room.tombstone"), json(nullptr));
  b->ok("disband_group", {{"roomId", room}});
  EXPECT_EQ(c->state(room, "m.room.tombstone"), (json{{"body", "Группа распущена"}, {"replacement_room", ""}}));
  EXPECT_EQ(c->state(room, "m.room.member", b->id())["membership"], "leave");
  EXPECT_EQ(c->state(room, "m.room.member", c->id())["membership"], "join");
}

// A refusal of the tombstone other than the self-reference one ends disbanding at once: one
// tombstone request, no leave, no tombstone in the room. The 400 comes from the fault proxy, for
// this room's tombstone only, so no other test sees it.
TEST_F(RoomsIntegration, DisbandSendsTheClosingTombstoneOnlyAfterTheSelfReferenceRefusal) {
  if (m_hs.proxy_url.empty()) GTEST_SKIP() << "the stack runs without its fault proxy";
  tesths::Homeserver via = m_hs;
  via.base_url = m_hs.proxy_url;
  User d(via, "rm_dave");
  auto room = d.ok("create_group", {{"name", "Через прокси"}, {"userIds", app::Json::array()}}).get<std::string>();
  ASSERT_TRUE(d.knows(room));
  const std::string path = "/_matrix/client/v3/rooms/" + pct_encode(room) + "/state/m.room.tombstone/";  // empty key
  auto tombstone_puts = [&] {
    auto log = tesths::proxy_requests(test_ctx(), m_hs.proxy_url);
    EXPECT_TRUE(log.ok());
    size_t n = 0;
    if (log.ok() && log->contains("requests"))
      for (const auto& r : (*log)["requests"])
        n += r.value("method", "") == "PUT" && r.value("path", "") == path;
    return n;
  };
  ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url,
                                {{"kind", "status"}, {"status", 400}, {"path_prefix", path}, {"method", "PUT"},
                                 {"count", 1},
                                 {"body", {{"errcode", "M_BAD_JSON"}, {"error", "something else is wrong"}}}})
                  .ok());
  auto refused = d.call("disband_group", {{"roomId", room}});
  EXPECT_NE(refused.error().find("something else is wrong"), std::string::npos) << refused.error();
  EXPECT_EQ(tombstone_puts(), 1u);  // this room's path: no other test sends it
  EXPECT_EQ(d.state(room, "m.room.tombstone"), json(nullptr));
  EXPECT_EQ(d.state(room, "m.room.member", d.id())["membership"], "join");

  // Without the fault: the self-naming tombstone, refused by Synapse, then the closing one.
  d.ok("disband_group", {{"roomId", room}});
  EXPECT_EQ(tombstone_puts(), 3u);
  EXPECT_TRUE(d.knows(room, Membership::Left));
}

TEST_F(RoomsIntegration, JoinRulesAndInviteLinks) {
  auto room = a->ok("create_group", {{"name", "Ссылка"}, {"userIds", app::Json::array()}}).get<std::string>();
  ASSERT_TRUE(a->knows(room));
  EXPECT_EQ(a->call("set_room_join_rule", {{"roomId", room}, {"rule", "Public"}}).error(), "недопустимое правило входа");
  a->ok("set_room_join_rule", {{"roomId", room}, {"rule", "invite"}});
  EXPECT_EQ(a->state(room, "m.room.join_rules")["join_rule"], "invite");
  EXPECT_FALSE(join_room(test_ctx(), c->client(), room).ok());
  auto link = a->ok("create_room_invite_link", {{"roomId", room}}).get<std::string>();
  auto colon = room.find(':');
  EXPECT_EQ(link, "https://matrix.to/#/" + room + (colon == std::string::npos ? "" : "?via=" + room.substr(colon + 1)));
  EXPECT_EQ(a->state(room, "m.room.join_rules")["join_rule"], "public");  // the link opens the room
  EXPECT_TRUE(join_room(test_ctx(), c->client(), room).ok());
}

// A room the user has left, still known to the client: the tombstone and the join rule are
// refused by the client itself, not sent for the homeserver's 403.
TEST_F(RoomsIntegration, RoomSettingsOfALeftRoomAreRefusedBeforeAnyRequest) {
  auto room = a->ok("create_group", {{"name", "Покинутая"}, {"userIds", app::Json::array()}}).get<std::string>();
  ASSERT_TRUE(a->knows(room));
  a->ok("leave_room", {{"roomId", room}});
  ASSERT_TRUE(a->knows(room, Membership::Left));
  const std::string refused = "the room is not joined (membership: leave)";
  EXPECT_EQ(a->call("disband_group", {{"roomId", room}}).error(), refused);
  EXPECT_EQ(a->call("set_room_join_rule", {{"roomId", room}, {"rule", "public"}}).error(), refused);
  EXPECT_EQ(a->call("create_room_invite_link", {{"roomId", room}}).error(), refused);
}

TEST_F(RoomsIntegration, ProfileBioPresenceAndProviderSeenByAnother) {
  group_of_three();  // presence is shown only to users who share a room
  a->ok("set_display_name", {{"name", "Алиса"}});
  auto me = a->ok("my_profile");
  EXPECT_EQ(me["userId"], a->id());
  EXPECT_EQ(me["displayName"], "Алиса");
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
  a->ok("set_avatar", {{"mimeType", "image/png"}, {"data", png}});
  auto avatar = a->ok("my_profile")["avatarUrl"];
  EXPECT_TRUE(avatar.is_string() && avatar.get<std::string>().starts_with("mxc://")) << avatar.dump();
  auto seen = get_profile(test_ctx(), b->client(), *UserId::parse(a->id()));
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->displayname, "Алиса");
  a->ok("remove_avatar");
  EXPECT_TRUE(a->ok("my_profile")["avatarUrl"].is_null());
  a->ok("set_display_name", {{"name", "   "}});
  EXPECT_TRUE(a->ok("my_profile")["displayName"].is_null());

  EXPECT_TRUE(a->ok("my_bio").is_null());
  a->ok("set_my_bio", {{"text", "  Люблю тесты  "}});
  EXPECT_EQ(a->ok("my_bio"), "Люблю тесты");
  EXPECT_EQ(b->ok("bio_of", {{"userId", a->id()}}), "Люблю тесты");
  a->ok("set_my_bio", {{"text", " "}});
  EXPECT_TRUE(b->ok("bio_of", {{"userId", a->id()}}).is_null());

  EXPECT_EQ(a->ok("set_my_presence", {{"presence", "raveda"}, {"statusMsg", "на месте"}}), true);
  auto presence = b->ok("user_presence", {{"userId", a->id()}});
  EXPECT_EQ(presence["presence"], "raveda") << presence.dump();
  EXPECT_TRUE(presence["last_active_ms"].is_number_integer());
  EXPECT_EQ(a->ok("set_my_presence", {{"presence", "unavailable"}}), true);
  EXPECT_EQ(b->ok("user_presence", {{"userId", a->id()}})["presence"], "unavailable");

  EXPECT_TRUE(b->ok("auth_provider_of", {{"userId", a->id()}}).is_null());
  a->ok("set_my_auth_provider");
  EXPECT_EQ(b->ok("auth_provider_of", {{"userId", a->id()}}), "vandrel_sso");
}

TEST_F(RoomsIntegration, ContactsSearchAndBlocking) {
  const std::string room = group_of_three();
  auto contacts = a->ok("list_contacts");
  ASSERT_EQ(contacts.size(), 2u) << contacts.dump();
  for (const auto& r : contacts) EXPECT_EQ(r["shared_rooms"], 1);

  // The user directory is filled in the background: wait for bob to show up.
  app::Json found;
  testutil::wait_until([&] {
    found = a->ok("search_users", {{"query", " " + b->in.user.localpart + " "}});
    return !found.empty();
  }, testutil::kLoadedMachineWait, std::chrono::milliseconds(250));
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["user_id"], b->id());
  EXPECT_EQ(a->ok("search_users", {{"query", a->in.user.localpart}}), app::Json::array());  // never oneself

  // Bob blocks alice: her next invitation does not reach him.
  b->ok("block_user", {{"userId", a->id()}});
  b->ok("block_user", {{"userId", c->id()}});
  auto blocked = b->ok("blocked_users");
  ASSERT_EQ(blocked.size(), 2u) << blocked.dump();  // both writes kept
  EXPECT_TRUE(blocked[0]["user_id"] < blocked[1]["user_id"]);
  b->ok("unblock_user", {{"userId", c->id()}});
  b->ok("unblock_user", {{"userId", c->id()}});  // not blocked any more: nothing written, no error
  auto hidden = a->ok("create_group", {{"name", "Приглашение"}, {"userIds", {b->id()}}}).get<std::string>();
  auto shown = c->ok("create_group", {{"name", "От Кэрол"}, {"userIds", {b->id()}}}).get<std::string>();
  ASSERT_TRUE(b->knows(shown, Membership::Invited));
  EXPECT_FALSE(b->rooms->room(hidden).has_value());

  EXPECT_EQ(a->ok("get_group_invite_policy"), "everybody");
  a->ok("set_group_invite_policy", {{"mode", "contacts"}});
  EXPECT_EQ(a->ok("get_group_invite_policy"), "contacts");
}

}  // namespace
}  // namespace mvx::rooms

namespace mvx::rooms {
namespace {

// The room's name, topic and picture as the commands write them into its state.
TEST_F(RoomsIntegration, NameTopicAndAvatarGoIntoTheRoomsState) {
  const auto room = a->ok("create_group", {{"name", "Отдел"}, {"userIds", app::Json::array()}}).get<std::string>();
  ASSERT_TRUE(a->knows(room));
  a->ok("set_group_name", {{"roomId", room}, {"name", "Новое имя"}});
  EXPECT_EQ(a->state(room, "m.room.name"), (json{{"name", "Новое имя"}}));
  a->ok("set_room_topic", {{"roomId", room}, {"topic", "  Планы\nна неделю \t"}});
  EXPECT_EQ(a->state(room, "m.room.topic"),
            (json{{"topic", "Планы\nна неделю"},
                  {"m.topic", {{"m.text", {{{"mimetype", "text/plain"}, {"body", "Планы\nна неделю"}}}}}}}));
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  a->ok("set_room_avatar", {{"roomId", room}, {"mimeType", "image/png"}, {"data", session::base64_encode(png)}});
  const json avatar = a->state(room, "m.room.avatar");
  ASSERT_TRUE(avatar.contains("url")) << avatar;
  EXPECT_TRUE(avatar["url"].get<std::string>().starts_with("mxc://")) << avatar;
  EXPECT_EQ(avatar.size(), 1u) << avatar;
  a->ok("remove_room_avatar", {{"roomId", room}});
  EXPECT_EQ(a->state(room, "m.room.avatar"), json::object());
}

// A direct chat that only the server's m.direct record names (the local store never saw it)
// is found there and no new one is made.
TEST_P(RoomsMembers, CreateDmFindsTheChatOfTheServersDirectRecord) {
  CreateRoomOptions opt;
  opt.preset = RoomPreset::TrustedPrivateChat;
  opt.is_direct = true;
  opt.invite = {*UserId::parse(a->id())};
  auto room = create_room(test_ctx(), b->client(), opt);
  ASSERT_TRUE(room.ok()) << room.error().message;
  ASSERT_TRUE(join_room(test_ctx(), a->client(), room->str()).ok());
  ASSERT_TRUE(set_account_data(test_ctx(), a->client(), "m.direct", json{{b->id(), {room->str()}}}).ok());
  ASSERT_FALSE(a->rooms->room(room->str())) << "the store must not know it";

  EXPECT_EQ(a->ok("create_dm", {{"userId", b->id()}}), room->str());
  auto joined = joined_rooms(test_ctx(), a->client());
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->size(), 1u) << "no second chat";
}

}  // namespace
}  // namespace mvx::rooms
