// Calls against the real homeserver with three users who each sync into their own client: a
// room made call-ready once per session, a ringing call published by one user and seen by
// another's call-state watcher, rung through the incoming-call rule, joined and left; a stale
// membership of an earlier run cleared; the call history of the call; favourites; and LiveKit
// credentials from the stand-in, which refuses a forged OpenID token.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "calls/call_services.h"
#include "calls/call_state.h"
#include "calls/call_watch.h"
#include "calls/commands.h"
#include "calls/livekit_standin.h"
#include "calls/membership.h"
#include "notify/commands.h"
#include "platform/matrix/account_actions.h"
#include "platform/http/http.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/runtime/task.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "support/dispatch_harness.h"
#include "support/member_sync.h"
#include "support/synced_user.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace mvx::calls {
namespace {

using namespace matrix;
using matrix::sync::Membership;
using matrix::sync::RoomStore;
using matrix::sync::SlidingSync;
using matrix::sync::SlidingSyncConfig;
using matrix::tesths::test_ctx;
using nlohmann::json;

struct User : testutil::SyncedUser {
  std::optional<rt::Task<void>> watcher;

  User(const tesths::Homeserver& hs, const std::string& prefix, testutil::MemberSync members = testutil::MemberSync::Full)
      : SyncedUser(hs, prefix, {.connection_id = "calls-test", .timeline_limit = 10, .members = members},
                   register_calls_commands) {}
  ~User() { stop_watch(); }

  // The call-state watcher as start_sync spawns it, over this user's own room updates.
  void start_watch() {
    *h.state.sync_running.lock() = true;
    auto rx = rooms->subscribe_updates();
    const uint64_t gen = session::neighbours::CALL_STATE_GEN.fetch_add(1) + 1;
    watcher = rt::spawn([this, rx, gen](const Context& c) mutable { call_state_watch(c, h.handle, std::move(rx), gen); });
  }
  void stop_watch() {
    if (!watcher) return;
    watcher->abort();
    (void)watcher->join(Context::background());
    watcher.reset();
    *h.state.sync_running.lock() = false;
  }


  bool sync_until(const std::function<bool()>& done, int rounds = 60) {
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
  // Syncs until a "call-state" for the room satisfies `want`; answers it (null when none came).
  json await_call_state(const std::string& room, const std::function<bool(const json&)>& want) {
    json found;
    sync_until([&] {
      for (const auto& ev : h.shell.events())
        if (ev.event == "call-state" && ev.payload.value("roomId", "") == room && want(ev.payload)) {
          EXPECT_EQ(ev.target, "main");
          found = ev.payload;
        }
      return !found.is_null();
    });
    return found;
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
  std::string own_key() const { return "_" + in.user.user_id + "_" + *in.client->device_id(); }
};

class CallsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    lk = std::make_unique<testing::LivekitStandin>(m_hs.base_url, m_hs.server_name);
    ASSERT_FALSE(lk->url().empty());
    auto s = settings::defaults();
    s.homeserver_url = m_hs.base_url;
    s.livekit_origin = lk->url();
    settings::set_current(s);
    mvx::sync::PeopleConfig people;
    people.homeserver_origin = m_hs.base_url;
    mvx::sync::set_people_config(people);
    a = std::make_unique<User>(m_hs, "call_alice", member_sync());
    b = std::make_unique<User>(m_hs, "call_bob", member_sync());
    c = std::make_unique<User>(m_hs, "call_carol", member_sync());
  }
  void TearDown() override {
    a.reset();
    b.reset();
    c.reset();
    lk.reset();
    mvx::sync::reset_people_config();
    settings::set_current(settings::defaults());
  }

  // A private group of alice (creator, level 100) with bob and carol joined; members are at 0
  // and the state default is 50, so nobody but alice may publish a call membership yet. With
  // `chatter`, bob says more than a sync window's worth before alice first syncs the room, so
  // that lazy members bring her bob's member event but not carol's.
  std::string group_of_three(bool chatter = false) {
    CreateRoomOptions o;
    o.preset = RoomPreset::PrivateChat;
    o.name = "Созвон";
    o.invite = {*UserId::parse(b->id()), *UserId::parse(c->id())};
    auto id = create_room(test_ctx(), a->client(), o);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
    for (User* u : {b.get(), c.get()}) {
      EXPECT_TRUE(u->knows(id->str(), Membership::Invited));
      EXPECT_TRUE(join_room(test_ctx(), u->client(), id->str()).ok());
      EXPECT_TRUE(u->knows(id->str()));
    }
    for (int i = 0; chatter && i < 12; ++i)
      EXPECT_TRUE(send_message_event(test_ctx(), b->client(), *id, "m.room.message", "chat" + std::to_string(i),
                                     {{"msgtype", "m.text"}, {"body", "болтовня"}})
                      .ok());
    EXPECT_TRUE(a->knows(id->str()));
    EXPECT_TRUE(a->sync_until([&] { return a->rooms->room(id->str())->info().joined_members_count() == 3; }));
    return id->str();
  }

  virtual testutil::MemberSync member_sync() const { return testutil::MemberSync::Full; }

  tesths::Homeserver m_hs;
  std::unique_ptr<testing::LivekitStandin> lk;
  std::unique_ptr<User> a, b, c;
};

// The cases computed from the room's members, with every member synced and with the lazy
// members of the application's own sync.
class CallsMembers : public CallsIntegration, public ::testing::WithParamInterface<testutil::MemberSync> {
 protected:
  testutil::MemberSync member_sync() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Members, CallsMembers, testutil::kMemberSyncs, testutil::member_sync_name);

bool has_call_level(const json& pl) { return pl.contains("events") && pl["events"].contains(kCallMemberType); }

TEST_F(CallsIntegration, RoomIsMadeCallReadyOncePerSession) {
  const std::string room = group_of_three();
  ASSERT_FALSE(has_call_level(a->state(room, "m.room.power_levels")));
  // Bob may not change the levels: nothing happens, and his publish is refused with the fixed text.
  b->ok("prepare_room_for_calls", {{"roomId", room}});
  EXPECT_FALSE(has_call_level(b->state(room, "m.room.power_levels")));
  auto refused = b->call("send_call_member", {{"roomId", room}, {"callId", "c0"}});
  EXPECT_EQ(refused.error(), std::string(kForbidden403Text));

  a->ok("prepare_room_for_calls", {{"roomId", room}});
  auto pl = a->state(room, "m.room.power_levels");
  ASSERT_TRUE(has_call_level(pl));
  EXPECT_EQ(pl["events"][std::string(kCallMemberType)], 0);

  // Taken in hand once: after the entry is gone again, the same session leaves it alone ...
  pl["events"].erase(std::string(kCallMemberType));
  ASSERT_TRUE(send_state_event(test_ctx(), a->client(), *RoomId::parse(room), "m.room.power_levels", "", pl).ok());
  a->ok("prepare_room_for_calls", {{"roomId", room}});
  EXPECT_FALSE(has_call_level(a->state(room, "m.room.power_levels")));
  // ... and a new session prepares it again.
  session::neighbours::teardown_active_timeline(test_ctx(), a->h.state);
  ASSERT_TRUE(a->sync_until([&] {
    auto r = a->rooms->room(room);
    auto levels = r->info().power_levels();
    return levels.ok() && !levels->events.contains(std::string(kCallMemberType));
  }));
  a->ok("prepare_room_for_calls", {{"roomId", room}});
  EXPECT_TRUE(has_call_level(a->state(room, "m.room.power_levels")));
  EXPECT_TRUE(b->ok("send_call_member", {{"roomId", room}, {"callId", "c0"}}).get<bool>());
}

// A member who may change the room's power levels but not publish a membership: the 403 is
// healed once (level 0 for the membership type) and the write repeated.
TEST_F(CallsIntegration, ARefusedPublishIsHealedByAMemberWhoMayChangeTheLevels) {
  const std::string room = group_of_three();
  auto pl = a->state(room, "m.room.power_levels");
  pl["state_default"] = 100;
  pl["events"]["m.room.power_levels"] = 50;
  pl["users"][b->id()] = 50;
  ASSERT_TRUE(send_state_event(test_ctx(), a->client(), *RoomId::parse(room), "m.room.power_levels", "", pl).ok());
  ASSERT_TRUE(b->sync_until([&] {
    auto levels = b->rooms->room(room)->info().power_levels();
    return levels.ok() && levels->state_default == 100;
  }));
  EXPECT_TRUE(b->ok("send_call_member", {{"roomId", room}, {"callId", "healed"}}).get<bool>());
  auto after = a->state(room, "m.room.power_levels");
  ASSERT_TRUE(has_call_level(after));
  EXPECT_EQ(after["events"][std::string(kCallMemberType)], 0);
  EXPECT_EQ(b->state(room, std::string(kCallMemberType), b->own_key())["call_id"], "healed");
  // Once healed, every member may publish: carol at level 0 too.
  EXPECT_TRUE(c->ok("send_call_member", {{"roomId", room}, {"callId", "healed"}}).get<bool>());
}

TEST_P(CallsMembers, RingJoinAndLeaveSeenThroughTheWatcher) {
  const std::string room = group_of_three(/*chatter=*/true);
  a->ok("prepare_room_for_calls", {{"roomId", room}});
  ASSERT_TRUE(has_call_level(a->state(room, "m.room.power_levels")));
  b->ok("install_call_member_push_rule");
  b->ok("install_call_member_push_rule");  // the same rule again, not a second one
  auto rules = b->client().request(test_ctx(), "GET", {"_matrix", "client", "v3", "pushrules", ""});
  ASSERT_TRUE(rules.ok()) << rules.error().message;
  int ours = 0;
  for (const auto& r : (*rules)["global"]["override"])
    if (r.value("rule_id", "") == "raveda.quorvel.call.incoming_member") ++ours;
  EXPECT_EQ(ours, 1);
  c->ok("install_call_member_push_rule");
  b->start_watch();

  // Whom alice's call rings: both others, never alice.
  auto targets = a->ok("call_targets", {{"roomId", room}});
  EXPECT_EQ(targets, json({b->id(), c->id()}));
  auto narrowed = a->ok("call_targets", {{"roomId", room}, {"explicit", {b->id(), a->id()}}});
  EXPECT_EQ(narrowed, json({b->id()}));

  ASSERT_TRUE(a->ok("send_call_member", {{"roomId", room}, {"callId", "call-1"}, {"initiator", true},
                                         {"ring", true}, {"targets", {b->id()}}, {"video", true}})
                  .get<bool>());
  EXPECT_FALSE(a->ok("send_call_member", {{"roomId", room}, {"callId", "call-1"}}).get<bool>());  // ringing: held back
  auto mine = a->state(room, std::string(kCallMemberType), a->own_key());
  EXPECT_EQ(mine["org_quorvel_notify"], "ring");
  EXPECT_EQ(mine["org_quorvel_targets"], json({b->id()}));

  auto seen = b->await_call_state(room, [](const json& p) { return p["active"] == true; });
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["participants"], json({a->id()}));
  EXPECT_EQ(seen["initiator"], a->id());
  EXPECT_EQ(seen["callId"], "call-1");
  EXPECT_EQ(seen["notify"], "ring");
  EXPECT_EQ(seen["targets"], json({b->id()}));
  EXPECT_EQ(seen["video"], true);
  EXPECT_EQ(seen["meJoined"], false);

  // The incoming-call rule rang bob, the target, and not carol.
  auto notified = [&](User& u) {
    auto n = u.client().request(test_ctx(), "GET", {"_matrix", "client", "v3", "notifications"});
    EXPECT_TRUE(n.ok());
    for (const auto& item : n.ok() ? (*n)["notifications"] : json::array())
      if (item["event"].value("type", "") == kCallMemberType && item["room_id"] == room) return true;
    return false;
  };
  EXPECT_TRUE(notified(*b));
  EXPECT_FALSE(notified(*c));

  // Bob joins: the state of the room now lists both.
  EXPECT_TRUE(b->ok("send_call_member", {{"roomId", room}, {"callId", "call-1"}}).get<bool>());
  auto joined = b->await_call_state(room, [&](const json& p) { return p["participants"].size() == 2; });
  ASSERT_FALSE(joined.is_null());
  EXPECT_EQ(joined["meJoined"], true);
  EXPECT_EQ(joined["others"], json({a->id()}));
  auto listed = b->ok("rooms_with_active_call");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["callId"], "call-1");

  // Both leave; the second hang-up within 30 s writes nothing.
  EXPECT_TRUE(b->ok("clear_call_member", {{"roomId", room}, {"callId", "call-1"}}).is_null());
  EXPECT_EQ(b->state(room, std::string(kCallMemberType), b->own_key()), json::object());
  EXPECT_TRUE(a->ok("clear_call_member", {{"roomId", room}, {"callId", "call-1"}, {"strict", true}}).is_null());
  auto ended = b->await_call_state(room, [](const json& p) { return p["active"] == false; });
  EXPECT_EQ(ended, json({{"roomId", room}, {"active", false}}));

  // The call log that the UI would send, then the history of both sides.
  json log = {{"call_id", "call-1"}, {"caller_id", a->id()}, {"started_ts", 1000}, {"ended_ts", 61000}, {"answered", true}};
  EXPECT_TRUE(a->ok("send_call_event", {{"roomId", room}, {"eventType", "raveda.quorvel.call.log.v1"}, {"content", log}})
                  .is_null());
  EXPECT_FALSE(a->call("send_call_event", {{"roomId", room}, {"eventType", "m.room.message"},
                                           {"content", {{"msgtype", "m.text"}, {"body", "x"}}}})
                   .ok);
  auto mine_h = a->ok("call_history");
  ASSERT_EQ(mine_h.size(), 1u);
  EXPECT_EQ(mine_h[0]["callId"], "call-1");
  EXPECT_EQ(mine_h[0]["direction"], "outgoing");
  EXPECT_EQ(mine_h[0]["outcome"], "answered");
  EXPECT_EQ(mine_h[0]["durationMs"], 60000);
  EXPECT_EQ(mine_h[0]["isGroup"], true);
  auto theirs = b->ok("call_history", {{"limit", 10}});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["direction"], "incoming");
  EXPECT_EQ(theirs[0]["counterpartUserId"], a->id());
  EXPECT_EQ(b->ok("call_history", {{"limit", 0}}), json::array());
  b->stop_watch();
}

// While do-not-disturb is on, a ringing call is as silent as any other event: the incoming-call
// rule ranks below do-not-disturb's silence rule whether it was installed before do-not-disturb
// was switched on or while it was on. Once it is off, the call rings again. The judge is the
// callee's /notifications on Synapse.
TEST_F(CallsIntegration, IncomingCallRuleStaysBelowDoNotDisturbInBothInstallOrders) {
  CreateRoomOptions o;
  o.preset = RoomPreset::PrivateChat;
  o.invite = {*UserId::parse(b->id())};
  auto room = create_room(test_ctx(), a->client(), o);
  ASSERT_TRUE(room.ok()) << room.error().message;
  ASSERT_TRUE(join_room(test_ctx(), b->client(), room->str()).ok());
  notify::register_notify_commands(b->h.registry);
  int calls = 0;
  auto ring = [&] {  // alice rings bob under a new call id, so every ring is a new state event
    json content = {{"application", "m.call"}, {"scope", "m.room"}, {"call_id", "dnd-" + std::to_string(++calls)},
                    {"device_id", "D"}, {"org_quorvel_notify", "ring"}, {"org_quorvel_targets", {b->id()}}};
    auto ev = send_state_event(test_ctx(), a->client(), *room, std::string(kCallMemberType), a->own_key(), content);
    EXPECT_TRUE(ev.ok()) << ev.error().message;
    return ev.ok() ? ev->str() : std::string();
  };
  auto rang = [&](const std::string& event_id) {
    auto n = b->client().request(test_ctx(), "GET", {"_matrix", "client", "v3", "notifications"}, {{"limit", "100"}});
    EXPECT_TRUE(n.ok());
    for (const auto& item : n.ok() ? (*n)["notifications"] : json::array())
      if (item["event"].value("event_id", "") == event_id) return true;
    return false;
  };
  auto rank = [&](std::string_view rule_id) {
    auto rules = b->client().request(test_ctx(), "GET", {"_matrix", "client", "v3", "pushrules", ""});
    EXPECT_TRUE(rules.ok());
    const json overrides = rules.ok() ? (*rules)["global"]["override"] : json::array();
    for (size_t i = 0; i < overrides.size(); ++i)
      if (overrides[i].value("rule_id", "") == rule_id) return static_cast<int>(i);
    return -1;
  };
  const json on = {{"durationMs", 0}, {"exceptMentions", false}};
  const json off = {{"onlyIfExpired", false}};
  const std::string silence = "raveda.quorvel.call.dnd.silence";

  b->ok("install_call_member_push_rule");  // before do-not-disturb
  EXPECT_TRUE(rang(ring()));
  b->ok("set_dnd_enabled", on);
  EXPECT_LT(rank(silence), rank(kIncomingCallRuleId));
  EXPECT_FALSE(rang(ring()));
  b->ok("disable_dnd", off);
  EXPECT_TRUE(rang(ring()));

  b->ok("set_dnd_enabled", on);
  b->ok("install_call_member_push_rule");  // while do-not-disturb is on
  EXPECT_GE(rank(silence), 0);
  EXPECT_LT(rank(silence), rank(kIncomingCallRuleId));
  EXPECT_FALSE(rang(ring()));
  b->ok("disable_dnd", off);
  EXPECT_EQ(rank(silence), -1);
  EXPECT_TRUE(rang(ring()));
}

TEST_F(CallsIntegration, StaleMembershipOfAnEarlierRunIsCleared) {
  const std::string room = group_of_three();
  a->ok("prepare_room_for_calls", {{"roomId", room}});
  // Carol's earlier run left a membership behind.
  json left_behind = {{"application", "m.call"}, {"scope", "m.room"}, {"call_id", "old"}, {"device_id", "x"}};
  ASSERT_TRUE(send_state_event(test_ctx(), c->client(), *RoomId::parse(room), std::string(kCallMemberType),
                               c->own_key(), left_behind)
                  .ok());
  EXPECT_TRUE(c->ok("clear_stale_call_member", {{"roomId", room}}).is_null());
  EXPECT_EQ(c->state(room, std::string(kCallMemberType), c->own_key()), json::object());
  // A membership this run publishes is not stale.
  ASSERT_TRUE(c->ok("send_call_member", {{"roomId", room}, {"callId", "new"}}).get<bool>());
  EXPECT_TRUE(c->ok("clear_stale_call_member", {{"roomId", room}}).is_null());
  EXPECT_EQ(c->state(room, std::string(kCallMemberType), c->own_key())["call_id"], "new");
}

TEST_F(CallsIntegration, FavouritesRoundTrip) {
  EXPECT_EQ(a->ok("get_favorites"), json::array());
  EXPECT_EQ(a->ok("set_favorite", {{"userId", b->id()}, {"on", true}}), json({b->id()}));
  EXPECT_EQ(a->ok("set_favorite", {{"userId", c->id()}, {"on", true}}), json({b->id(), c->id()}));
  EXPECT_EQ(a->ok("set_favorite", {{"userId", b->id()}, {"on", true}}), json({c->id(), b->id()}));
  EXPECT_EQ(a->ok("get_favorites"), json({c->id(), b->id()}));
  auto shown = a->ok("favorite_contacts");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["user_id"], c->id());
  EXPECT_TRUE(shown[0].contains("display_name"));
  EXPECT_TRUE(shown[0].contains("avatar_url"));
  EXPECT_EQ(a->ok("set_favorite", {{"userId", c->id()}, {"on", false}}), json({b->id()}));
  auto stored = get_account_data(test_ctx(), a->client(), "raveda.quorvel.call.favorites");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(**stored, json({{"user_ids", {b->id()}}}));
}

TEST_F(CallsIntegration, LivekitCredentialsForARealOpenIdTokenOnly) {
  const std::string room = group_of_three();
  auto creds = a->ok("livekit_jwt", {{"roomId", room}});
  ASSERT_TRUE(creds.is_object());
  EXPECT_EQ(creds["url"], "wss://sfu.morvex.test");
  ASSERT_TRUE(creds["jwt"].is_string());

  http::Client http;
  http::Request verify;
  verify.method = "POST";
  verify.url = lk->url() + "/__test/verify";
  verify.body = json({{"jwt", creds["jwt"]}}).dump();
  verify.fail_on_status = false;
  auto claims = http.send(test_ctx(), verify);
  ASSERT_TRUE(claims.ok());
  ASSERT_EQ(claims->status, 200) << claims->body;
  auto cj = json::parse(claims->body);
  EXPECT_EQ(cj["identity"], a->id() + ":" + *a->client().device_id());
  EXPECT_EQ(cj["room"], room);
  EXPECT_EQ(cj["room_join"], true);

  // A forged OpenID token is refused.
  http::Request forged;
  forged.method = "POST";
  forged.url = lk->url() + "/lk-jwt/sfu/get";
  forged.body = json({{"room", room},
                      {"openid_token", {{"access_token", "forged"}, {"token_type", "Bearer"},
                                        {"matrix_server_name", m_hs.server_name}, {"expires_in", 3600}}},
                      {"device_id", "X"}})
                    .dump();
  forged.fail_on_status = false;
  auto refused = http.send(test_ctx(), forged);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);
  // Through the command, the stand-in's refusal is answered as such.
  auto s = settings::current();
  s.livekit_origin = lk->url() + "/nowhere";
  settings::set_current(s);
  EXPECT_EQ(a->call("livekit_jwt", {{"roomId", room}}).error(), "lk-jwt HTTP 404");
}

}  // namespace
}  // namespace mvx::calls
