// Ring targets from a room's state, the incoming-call push rule, call history rows derived
// from a room's call events, favourites read from stored content, and the call-state
// watcher's decisions over a sequence of room states.
#include <gtest/gtest.h>

#include "calls/call_services.h"
#include "calls/call_watch.h"
#include "calls/favorites.h"
#include "calls/history.h"
#include "rooms/rooms_common.h"

namespace mvx::calls {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The sender is the member itself whatever the membership, so an invite or a ban built here does
// not name another user as the one who made it.
json member_ev(const std::string& user, const std::string& membership) {
  return {{"type", "m.room.member"}, {"state_key", user}, {"content", {{"membership", membership}}}, {"sender", user}};
}
json pl_ev(json content) { return {{"type", "m.room.power_levels"}, {"state_key", ""}, {"content", std::move(content)}}; }

// Parentheses matter: json(events) turns the vector into the JSON array itself, while braces would
// wrap it in a second array.
Result<rooms::StateSnapshot> snap(std::vector<json> events) { return json(events); }
// A failed Result, standing for a room whose state request went wrong; the fallback test passes it
// in place of a snapshot.
const Result<rooms::StateSnapshot> kUnreadable = make_error("не удалось прочитать состояние чата: HTTP 500");

TEST(RingTargets, MembersWhoMayJoinTheCall) {
  const std::string me = "@me:hs";
  // state_default is the level a user needs to send a state event that has no level of its own,
  // and others is the level of @b and @c. room(0, 0) lets them pass (0 >= 0), room(50, 0) leaves
  // just the caller with 100. @d, @e and @f have no entry in users, so at state_default 0 it is
  // their membership that rules them out, not their level.
  auto room = [&](int state_default, int others) {
    return snap({pl_ev({{"state_default", state_default}, {"users", {{me, 100}, {"@b:hs", others}, {"@c:hs", others}}}}),
                 member_ev(me, "join"), member_ev("@b:hs", "join"), member_ev("@c:hs", "invite"),
                 member_ev("@d:hs", "leave"), member_ev("@e:hs", "ban"), member_ev("@f:hs", "knock")});
  };
  // An invited user is rung as well as a joined one, and the caller is left out although joined
  // and at level 100.
  EXPECT_EQ(ring_targets("!r:hs", me, room(0, 0), std::nullopt, std::nullopt), (Strings{"@b:hs", "@c:hs"}));
  // Nobody else may publish a membership: the peer, when it looks like a user id.
  EXPECT_EQ(ring_targets("!r:hs", me, room(50, 0), "@peer:hs", std::nullopt), (Strings{"@peer:hs"}));
  // Neither a bare name nor an empty string passes as a user id, so the peer fallback yields
  // nobody instead of a target that cannot be rung.
  EXPECT_EQ(ring_targets("!r:hs", me, room(50, 0), "peer", std::nullopt), Strings{});
  EXPECT_EQ(ring_targets("!r:hs", me, room(50, 0), "", std::nullopt), Strings{});
  // The explicit list only narrows the members; [] is no filter.
  EXPECT_EQ(ring_targets("!r:hs", me, room(0, 0), std::nullopt, Strings{"@c:hs", "@d:hs", "@x:hs"}),
            (Strings{"@c:hs"}));
  EXPECT_EQ(ring_targets("!r:hs", me, room(0, 0), std::nullopt, Strings{}), (Strings{"@b:hs", "@c:hs"}));
  // Without readable power levels there is no level test.
  EXPECT_EQ(ring_targets("!r:hs", me, snap({member_ev(me, "join"), member_ev("@b:hs", "join")}), std::nullopt,
                         std::nullopt),
            (Strings{"@b:hs"}));
}

// The cap counts targets, not members. With n = 200 the room has 201 joined users, and all 200
// others must come back; cutting the list before removing the caller would give 199. With n = 250
// the first 200 in state order stay, u0 to u199.
TEST(RingTargets, AtMost200) {
  for (int n : {200, 250}) {
    std::vector<json> events{member_ev("@me:hs", "join")};
    for (int i = 0; i < n; ++i) events.push_back(member_ev("@u" + std::to_string(i) + ":hs", "join"));
    auto got = ring_targets("!r:hs", "@me:hs", snap(events), std::nullopt, std::nullopt);
    ASSERT_EQ(got.size(), 200u) << n;
    EXPECT_EQ(got.front(), "@u0:hs");
    EXPECT_EQ(got.back(), "@u199:hs");
  }
}

// When the room's state cannot be read, the caller's own list is used as given, except that
// the caller is never rung.
TEST(RingTargets, UnreadableStateFallsBackWithoutTheCaller) {
  // A given list wins over the peer, and its duplicates stay: with no members to match against,
  // the list is filtered for the caller and nothing else.
  EXPECT_EQ(ring_targets("!r:hs", "@me:hs", kUnreadable, "@peer:hs", Strings{"@b:hs", "@b:hs", "@me:hs"}),
            (Strings{"@b:hs", "@b:hs"}));
  EXPECT_EQ(ring_targets("!r:hs", "@me:hs", kUnreadable, "@peer:hs", std::nullopt), (Strings{"@peer:hs"}));
  // The caller is removed from the peer fallback too, both here and below, where the state is
  // readable but holds no one else to ring.
  EXPECT_EQ(ring_targets("!r:hs", "@me:hs", kUnreadable, "@me:hs", std::nullopt), Strings{});
  EXPECT_EQ(ring_targets("!r:hs", "@me:hs", snap({member_ev("@me:hs", "join")}), "@me:hs", std::nullopt), Strings{});
}

TEST(IncomingCallRule, Body) {
  // The comparison is on exact text: nlohmann::json writes object keys in alphabetical order,
  // while the actions and conditions keep the order they were built in. A push rule matches when
  // all its conditions hold, so an event must be a call membership, ask for a ring and list this
  // user among its targets.
  EXPECT_EQ(incoming_call_rule("@me:hs").dump(),
            R"({"actions":["notify",{"set_tweak":"sound","value":"ring"},{"set_tweak":"highlight","value":false}],)"
            R"("conditions":[{"key":"type","kind":"event_match","pattern":"org.matrix.msc3401.call.member"},)"
            R"({"key":"content.org_quorvel_notify","kind":"event_match","pattern":"ring"},)"
            R"({"key":"content.org_quorvel_targets","kind":"event_property_contains","value":"@me:hs"}]})");
}

// ---- call history ----

const std::string kMe = "@me:hs";

// A negative ts leaves origin_server_ts out altogether, which is how the tests build an event
// without a time.
json ev(const std::string& type, const std::string& sender, int64_t ts, json content) {
  json e = {{"type", type}, {"sender", sender}, {"content", std::move(content)}};
  if (ts >= 0) e["origin_server_ts"] = ts;
  return e;
}
// The notify field is what makes a call membership a ring; the same event type without it shows
// that someone took part but does not start a record.
json ring(const std::string& sender, int64_t ts, const std::string& call = "c") {
  return ev("org.matrix.msc3401.call.member", sender, ts, {{"call_id", call}, {"org_quorvel_notify", "ring"}});
}
json log_ev(const std::string& sender, int64_t ts, json extra, const std::string& call = "c") {
  extra["call_id"] = call;
  return ev("raveda.quorvel.call.log.v1", sender, ts, std::move(extra));
}

// The records of one room whose page (newest first) holds `events`.
std::vector<CallRecordDto> records(const std::vector<json>& events, const std::string& current = "") {
  // Events for which call_event_row returns nothing are skipped, so a page of unusable events ends
  // up as a scan without rows.
  RoomCallScan scan{.room_id = "!r:hs", .room_name = "Room", .is_group = false, .current_call_id = current};
  for (const auto& e : events)
    if (auto row = call_event_row(e)) scan.rows.push_back(*row);
  return derive_call_records({scan}, kMe);
}

TEST(CallHistory, RingsAndLogs) {
  struct Case {
    const char* name;
    std::vector<json> page;
    std::string direction, outcome, counterpart;
    std::optional<int64_t> duration;
    int64_t ts;
  };
  // Pages are newest first. In "answered log" the length is 61000 - 1000 = 60000 and the row's
  // time is started_ts, 1000, not the ring's 1500 or the log's 70000. Equal start and end give no
  // length rather than 0. Without started_ts the log's own time is used. A declined call reads
  // "declined" to the one called but "cancelled" to the caller. In the first case the plain
  // membership of @b supplies the counterpart.
  const std::vector<Case> cases = {
      {"I rang, no log", {ev("org.matrix.msc3401.call.member", "@b:hs", 9, {{"call_id", "c"}}), ring(kMe, 5)},
       "outgoing", "cancelled", "@b:hs", std::nullopt, 5},
      {"someone rang, no log", {ring("@b:hs", 5)}, "incoming", "missed", "@b:hs", std::nullopt, 5},
      {"answered log", {log_ev(kMe, 70000, {{"answered", true}, {"started_ts", 1000}, {"ended_ts", 61000}}), ring("@b:hs", 1500)},
       "incoming", "answered", "@b:hs", 60000, 1000},
      {"answered, no length", {log_ev("@b:hs", 70000, {{"answered", true}, {"started_ts", 1000}, {"ended_ts", 1000}})},
       "incoming", "answered", "@b:hs", std::nullopt, 1000},
      {"declined incoming", {log_ev(kMe, 3, {{"declined", true}, {"caller_id", "@b:hs"}})}, "incoming", "declined",
       "@b:hs", std::nullopt, 3},
      {"declined outgoing", {log_ev("@b:hs", 3, {{"declined", true}, {"caller_id", kMe}})}, "outgoing", "cancelled",
       "@b:hs", std::nullopt, 3},
      {"third-party log ignored", {log_ev("@x:hs", 3, {{"answered", true}}), ring("@b:hs", 2)}, "incoming", "missed",
       "@b:hs", std::nullopt, 2},
      {"log naming another caller ignored", {log_ev("@b:hs", 3, {{"answered", true}, {"caller_id", "@x:hs"}}), ring("@b:hs", 2)},
       "incoming", "missed", "@b:hs", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto got = records(c.page);
    // The size is asserted, not just expected, because the checks below index the first row.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].direction, c.direction) << c.name;
    EXPECT_EQ(got[0].outcome, c.outcome) << c.name;
    EXPECT_EQ(got[0].counterpart_user_id, c.counterpart) << c.name;
    EXPECT_EQ(got[0].duration_ms, c.duration) << c.name;
    EXPECT_EQ(got[0].ts, c.ts) << c.name;
  }
  // A log from someone claiming a third party as caller fixes no caller: no row.
  EXPECT_TRUE(records({log_ev("@b:hs", 3, {{"caller_id", "@x:hs"}})}).empty());
}

TEST(CallHistory, LegacySignalling) {
  // The invite goes in last because it is the oldest event and pages run newest first. ASSERT
  // macros return void and cannot be used in a lambda that returns a value, hence EXPECT and the
  // guard for an empty result.
  auto legacy = [](std::vector<json> extra, const std::string& inviter = "@b:hs") {
    extra.push_back(ev("m.call.invite.v2", inviter, 1000, {{"call_id", "c"}}));
    auto got = records(extra);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? CallRecordDto{} : got[0];
  };
  // An answer with no hangup proves the call was taken but not how long it lasted, so the duration
  // stays empty.
  auto r = legacy({ev("m.call.answer.v2", kMe, 5000, {{"call_id", "c"}})});
  EXPECT_EQ(r.outcome, "answered");
  EXPECT_EQ(r.duration_ms, std::nullopt);
  // Both sides hang up: the length is 9000 - 5000 = 4000, taken from the later hangup; the one at
  // 7000 would give 2000.
  r = legacy({ev("m.call.hangup.v2", kMe, 9000, {{"call_id", "c"}}), ev("m.call.hangup.v2", "@b:hs", 7000, {{"call_id", "c"}}),
              ev("m.call.answer.v2", kMe, 5000, {{"call_id", "c"}})});
  EXPECT_EQ(r.duration_ms, 4000);
  // A hangup stamped before the answer would give 3000 - 5000 = -2000; the duration is held at 0.
  r = legacy({ev("m.call.hangup.v2", kMe, 3000, {{"call_id", "c"}}), ev("m.call.answer.v2", kMe, 5000, {{"call_id", "c"}})});
  EXPECT_EQ(r.duration_ms, 0);
  // Without an answer, whoever hangs up decides the outcome of an incoming call: the called user
  // declines it, while the inviter giving up leaves it missed. An explicit missed event outweighs
  // the user's own hangup.
  EXPECT_EQ(legacy({ev("m.call.hangup.v2", kMe, 3000, {{"call_id", "c"}})}).outcome, "declined");
  EXPECT_EQ(legacy({ev("m.call.hangup.v2", "@b:hs", 3000, {{"call_id", "c"}})}).outcome, "missed");
  EXPECT_EQ(legacy({ev("m.call.hangup.v2", kMe, 3000, {{"call_id", "c"}}),
                    ev("raveda.quorvel.call.missed", "@b:hs", 3000, {{"call_id", "c"}})})
                .outcome,
            "missed");
  // With nothing but the user's own invite, no other user appears in the call, so the counterpart
  // is an empty string.
  r = legacy({}, kMe);
  EXPECT_EQ(r.direction, "outgoing");
  EXPECT_EQ(r.outcome, "cancelled");
  EXPECT_EQ(r.counterpart_user_id, "");
}

TEST(CallHistory, GroupingCurrentCallAndOrder) {
  // Without a call id nothing is kept; the call in progress is not listed.
  EXPECT_TRUE(records({ev("raveda.quorvel.call.log.v1", "@b:hs", 3, {{"call_id", ""}}),
                       ev("raveda.quorvel.call.log.v1", "@b:hs", 3, {{"answered", true}})})
                  .empty());
  // ring() uses the call id "c" by default, which matches the current call here and differs from
  // "other" below.
  EXPECT_TRUE(records({ring("@b:hs", 5)}, "c").empty());
  EXPECT_EQ(records({ring("@b:hs", 5)}, "other").size(), 1u);
  // A missing origin_server_ts is time 0.
  EXPECT_EQ(records({ring("@b:hs", -1)})[0].ts, 0);
  // Two calls, newest first; the same call id in two rooms gives two rows.
  auto rows = records({ring("@b:hs", 9, "new"), ring("@b:hs", 5, "old")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].call_id, "new");
  // Both rooms use call id "c". Room b is scanned second but its ring is later (6 against 5), so
  // it must come first: rows are ordered by time across rooms, not by scan order.
  RoomCallScan a{.room_id = "!a:hs"}, b{.room_id = "!b:hs"};
  a.rows.push_back(*call_event_row(ring("@b:hs", 5)));
  b.rows.push_back(*call_event_row(ring("@b:hs", 6)));
  auto two = derive_call_records({a, b}, kMe);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].room_id, "!b:hs");
  // The text fixes the key order as well as the values, and an absent duration is written as null,
  // not left out.
  EXPECT_EQ(two[0].to_json().dump(),
            R"({"callId":"c","ts":6,"direction":"incoming","outcome":"missed","durationMs":null,)"
            R"("counterpartUserId":"@b:hs","roomId":"!b:hs","roomName":"","isGroup":false})");
}

// Missing content, text that is not JSON and a user_ids that is not an array all read as an empty
// list. Inside the array only non-strings are dropped (the 5); empty strings and duplicates keep
// their place.
TEST(Favorites, LenientReading) {
  EXPECT_EQ(favorites_from_content(std::nullopt), Strings{});
  EXPECT_EQ(favorites_from_content(std::string("not json")), Strings{});
  EXPECT_EQ(favorites_from_content(std::string(R"({"user_ids": "x"})")), Strings{});
  EXPECT_EQ(favorites_from_content(std::string(R"({"user_ids": ["@a:hs", 5, "@b:hs", "", "@a:hs"], "extra": 1})")),
            (Strings{"@a:hs", "@b:hs", "", "@a:hs"}));
}

// ---- the watcher's passes ----

struct Rooms {
  std::map<std::string, std::shared_ptr<const matrix::sync::RoomInfo>> by_id;
  // Replaces the room's whole state with one call membership per user and device pair. An empty
  // list gives a room that is known but has no call, unlike an id that was never set, for which
  // the lookup returns null.
  void set(const std::string& id, const std::vector<std::pair<std::string, std::string>>& members,
           const std::string& call = "c", int64_t started = 0) {
    auto info = std::make_shared<matrix::sync::RoomInfo>();
    info->room_id = id;
    for (const auto& [user, device] : members) {
      // The device is part of the state key, so two devices of one user are two separate
      // memberships instead of one overwriting the other.
      json j = {{"type", "org.matrix.msc3401.call.member"}, {"state_key", "_" + user + "_" + device}, {"sender", user},
                {"origin_server_ts", rooms::now_unix_ms()},
                {"content", {{"application", "m.call"}, {"scope", "m.room"}, {"call_id", call},
                             {"org_quorvel_started_ts", started}}}};
      info->state["org.matrix.msc3401.call.member"][j["state_key"].get<std::string>()] =
          std::make_shared<const matrix::Event>(*matrix::Event::from_json(j));
    }
    by_id[id] = info;
  }
  // The returned function reads by_id when it is called, so later changes to the rooms show up in
  // it; it holds this, so the Rooms object must outlive it.
  RoomLookup lookup() const {
    return [this](const std::string& id) {
      auto it = by_id.find(id);
      return it == by_id.end() ? nullptr : it->second;
    };
  }
};

TEST(CallStateWatch, EmitsOnSignatureChangesAndOnceWhenACallEnds) {
  Rooms rooms;
  std::map<std::string, std::string> tracked;
  // tracked is shared by all passes of the test and carries what was last emitted for each room;
  // the callback keeps every pass current.
  auto pass = [&](const Strings& ids) {
    return call_state_pass(rooms.lookup(), ids, kMe, tracked, [] { return true; });
  };
  EXPECT_TRUE(pass({"!quiet:hs"}).empty());  // never tracked, no call: nothing, however often
  rooms.set("!quiet:hs", {});
  EXPECT_TRUE(pass({"!quiet:hs"}).empty());

  rooms.set("!r:hs", {{"@b:hs", "D1"}});
  auto out = pass({"!r:hs"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["participantsRaw"], json({"@b:hs"}));
  // An active payload has 12 keys, while the one for an ended call has just roomId and active.
  EXPECT_EQ(out[0].size(), 12u);
  EXPECT_TRUE(pass({"!r:hs"}).empty());  // same signature
  // A second device of the same user changes participantsRaw, and so the signature.
  rooms.set("!r:hs", {{"@b:hs", "D1"}, {"@b:hs", "D2"}});
  out = pass({"!r:hs"});
  ASSERT_EQ(out.size(), 1u);
  // participants names each user once, so the second device does not show here, though it was
  // enough to emit a payload.
  EXPECT_EQ(out[0]["participants"], json({"@b:hs"}));
  // The call ends: one inactive payload, then nothing.
  rooms.set("!r:hs", {});
  out = pass({"!r:hs"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dump(), R"({"roomId":"!r:hs","active":false})");
  EXPECT_TRUE(pass({"!r:hs"}).empty());
  // A room the client forgot while it was tracked also ends.
  rooms.set("!gone:hs", {{"@b:hs", "D1"}});
  EXPECT_EQ(pass({"!gone:hs"}).size(), 1u);
  // The lookup now returns null for a room that is still tracked, which must count as an ended
  // call, or its listeners would keep showing it as active.
  rooms.by_id.erase("!gone:hs");
  EXPECT_EQ(pass({"!gone:hs"})[0]["active"], false);
}

TEST(CallStateWatch, OnlyTheStartTimeChangingEmitsNothingAndAStalePassStops) {
  Rooms rooms;
  std::map<std::string, std::string> tracked;
  rooms.set("!r:hs", {{"@b:hs", "D1"}});
  // Records the room's first signature in tracked, so that the next pass has something to compare
  // with.
  ASSERT_EQ(call_state_pass(rooms.lookup(), {"!r:hs"}, kMe, tracked, [] { return true; }).size(), 1u);
  // Same members and call, another claimed start: the signature holds.
  rooms.set("!r:hs", {{"@b:hs", "D1"}}, "c", 777);
  EXPECT_TRUE(call_state_pass(rooms.lookup(), {"!r:hs"}, kMe, tracked, [] { return true; }).empty());
  // A generation that moved stops after the first derived state.
  rooms.set("!s:hs", {{"@c:hs", "D"}});
  rooms.set("!t:hs", {{"@c:hs", "D"}});
  int asked = 0;
  // The first question already gets false (1 < 1), so the state derived for !s:hs is thrown away
  // and !t:hs is not reached; a second question would leave asked at 2.
  auto out = call_state_pass(rooms.lookup(), {"!s:hs", "!t:hs"}, kMe, tracked, [&] { return ++asked < 1; });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace mvx::calls
