// Reading call memberships and deriving a room's call state: the membership tests, expiry,
// the effective start time, the current call and its representative, and the record built for
// a room from its stored memberships.
#include <gtest/gtest.h>

#include "calls/call_state.h"

namespace mvx::calls {
namespace {

using nlohmann::json;

// Builds a membership event whose state key joins user and device, so two devices of one user are
// two separate entries. The sender is the user unless given; another sender makes a forged
// membership. An origin of 0 leaves the server time out.
json member(const std::string& user, json content, int64_t origin = 5000, std::optional<std::string> sender = {},
            const std::string& device = "DEV") {
  json ev = {{"type", kCallMemberType}, {"state_key", "_" + user + "_" + device}, {"content", std::move(content)},
             {"sender", sender.value_or(user)}};
  if (origin) ev["origin_server_ts"] = origin;
  return ev;
}

// The smallest content that parse_call_member accepts, given a non-empty call id; keys in extra
// are added or replace the defaults.
json content(const std::string& call, json extra = json::object()) {
  json c = {{"application", "m.call"}, {"scope", "m.room"}, {"call_id", call}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

TEST(ParseCallMember, KeepsOnlyLiveMembershipsOfTheProgramsForm) {
  const std::string u = "@ann:hs";
  struct Case {
    const char* name;
    json event;
    uint64_t now;
    bool kept;
  };
  // A membership is kept while now is below created_ts + expires: 1000 + 900000 = 901000, so
  // 900999 is live and 901000 is not. Without created_ts the server time is the start, 5000 + 10 =
  // 5010. A zero created_ts or an expires that is negative or fractional switches the test off.
  // Adding UINT64_MAX to 5 would wrap round to 4 and end the call at once, so the sum stops at the
  // maximum.
  const std::vector<Case> cases = {
      {"valid", member(u, content("c")), 1, true},
      {"scope m.user", member(u, {{"application", "m.call"}, {"scope", "m.user"}, {"call_id", "c"}}), 1, false},
      {"empty call id", member(u, content("")), 1, false},
      {"other application", member(u, {{"application", "m.other"}, {"scope", "m.room"}, {"call_id", "c"}}), 1, false},
      {"no state key", json{{"content", content("c")}, {"sender", u}}, 1, false},
      {"left (empty content)", member(u, json::object()), 1, false},
      {"valid just before expiry", member(u, content("c", {{"created_ts", 1000}, {"expires", 900000}})), 900999, true},
      {"expired at created + expires", member(u, content("c", {{"created_ts", 1000}, {"expires", 900000}})), 901000,
       false},
      {"no created_ts: origin stands in", member(u, content("c", {{"expires", 10}}), 5000), 5010, false},
      {"created_ts 0: no expiry test", member(u, content("c", {{"created_ts", 0}, {"expires", 10}}), 5000), 99999999,
       true},
      {"negative expires: no test", member(u, content("c", {{"created_ts", 1}, {"expires", -5}})), 99999999, true},
      {"fractional expires: no test", member(u, content("c", {{"created_ts", 1}, {"expires", 900000.5}})), 99999999,
       true},
      {"huge expires saturates", member(u, content("c", {{"created_ts", 5}, {"expires", UINT64_MAX}})), UINT64_MAX - 1,
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_call_member(c.event, c.now).has_value(), c.kept) << c.name;
}

TEST(ParseCallMember, ReadsTheCustomKeys) {
  auto e = parse_call_member(member("@ann:hs", content("c", {{"org_quorvel_notify", "ring"},
                                                             {"org_quorvel_targets", {"@b:hs", 7, "@c:hs"}},
                                                             {"org_quorvel_video", true},
                                                             {"org_quorvel_started_ts", 4000}})),
                             1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->notify, "ring");
  // The 7 among the targets is skipped because it is not a string; the other entries survive in
  // their order.
  EXPECT_EQ(e->targets, (std::vector<std::string>{"@b:hs", "@c:hs"}));
  EXPECT_TRUE(e->video);
  EXPECT_EQ(e->started_ts, 4000);
  EXPECT_EQ(e->created_ts, 5000);  // origin server time
  EXPECT_TRUE(e->sender_is_key_user);

  // Notify has to be exactly "ring"; other case, a trailing space or an empty string reads as
  // "silent". Video has to be a JSON true, so the number 1 does not count.
  for (const char* odd : {"RING", "ring ", ""}) {
    auto s = parse_call_member(member("@ann:hs", content("c", {{"org_quorvel_notify", odd}, {"org_quorvel_video", 1}})), 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->notify, "silent") << odd;
    EXPECT_FALSE(s->video);
  }
  // A membership under another user's key is still parsed, and the flag lets later steps tell it
  // apart.
  auto forged = parse_call_member(member("@ann:hs", content("c"), 5000, "@mallory:hs"), 1);
  ASSERT_TRUE(forged);
  EXPECT_FALSE(forged->sender_is_key_user);
}

TEST(ResolveStartedTs, FirstRuleThatApplies) {
  struct Case {
    int64_t claimed, origin;
    const char* notify;
    int64_t want;
  };
  // A claimed start that is zero, negative or later than the server time gives way to the server
  // time. For a ringing call it may lie at most 30,000 ms back: 31000 - 1000 is accepted, 31001 -
  // 1000 is not. A silent call has no such limit, so 1000 stands against 100000. With no server
  // time the claim is taken as it is, as with 777.
  for (const auto& c : std::vector<Case>{{0, 5000, "silent", 5000},
                                         {6000, 5000, "silent", 5000},
                                         {1000, 31000, "ring", 1000},
                                         {1000, 31001, "ring", 31001},
                                         {1000, 100000, "silent", 1000},
                                         {0, 0, "ring", 0},
                                         {777, 0, "ring", 777},
                                         {-3, 5000, "silent", 5000}})
    EXPECT_EQ(resolve_started_ts(c.claimed, c.origin, c.notify), c.want) << c.claimed << " " << c.origin << " " << c.notify;
}

// Builds a parsed membership directly, so sender_is_key_user is set by hand; no event is read that
// could prove it.
MemberEntry entry(std::string sender, std::string call, int64_t created, std::string notify = "silent") {
  MemberEntry e;
  e.sender = std::move(sender);
  e.call_id = std::move(call);
  e.created_ts = created;
  e.notify = std::move(notify);
  e.sender_is_key_user = true;
  return e;
}

// The answer is an index into the list, or nothing for an empty list. The newest created_ts
// decides which call is current; then a ringing member of that same call, other than the user, may
// take the place of the newest entry.
TEST(PickCurrentCall, NewestThenTheFirstOtherRinger) {
  EXPECT_FALSE(pick_current_call({}, "@me:hs"));
  // Equal created_ts: the later one in the list is current.
  EXPECT_EQ(pick_current_call({entry("@a:hs", "x", 10), entry("@b:hs", "y", 10)}, "@me:hs"), 1u);
  // I rang and a second member also rang: the other member represents the call, even though
  // my membership is newer.
  EXPECT_EQ(pick_current_call({entry("@b:hs", "c", 10, "ring"), entry("@me:hs", "c", 20, "ring")}, "@me:hs"), 0u);
  // A ringer of another call does not represent the current one.
  EXPECT_EQ(pick_current_call({entry("@b:hs", "old", 5, "ring"), entry("@me:hs", "c", 20)}, "@me:hs"), 1u);
}

// Stores the events as a synced room would hold them, by type and then state key. Two events with
// the same key replace one another, so a user's second device needs its own device name.
matrix::sync::RoomInfo room_with(const std::vector<json>& events) {
  matrix::sync::RoomInfo info;
  info.room_id = "!r:hs";
  for (const auto& j : events) {
    auto ev = matrix::Event::from_json(j);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(ev.ok());
    info.state[j["type"].get<std::string>()][j["state_key"].get<std::string>()] =
        std::make_shared<const matrix::Event>(*ev);
  }
  return info;
}

TEST(RoomCallDto, InactiveRecordHasAllTwelveKeys) {
  // Comparing the dumped text fixes the order of the keys as well as their names, and shows that
  // an inactive room gives empty values instead of leaving keys out.
  auto j = room_call_dto(room_with({}), "@me:hs", 1).to_json();
  EXPECT_EQ(j.dump(),
            R"({"roomId":"!r:hs","active":false,"participants":[],"participantsRaw":[],"others":[],"meJoined":false,)"
            R"("callId":"","initiator":"","notify":"","startedTs":0,"targets":[],"video":false})");
}

TEST(RoomCallDto, CallWithRingerAndTwoDevices) {
  const uint64_t now = 10000;
  auto info = room_with({
      member("@ann:hs", content("c", {{"created_ts", 6000}, {"org_quorvel_notify", "ring"},
                                      {"org_quorvel_targets", {"@me:hs"}}, {"org_quorvel_started_ts", 5500}}),
             6000),
      member("@me:hs", content("c", {{"created_ts", 7000}}), 7000, {}, "PHONE"),
      member("@me:hs", content("c", {{"created_ts", 8000}, {"org_quorvel_video", true}}), 8000, {}, "LAPTOP"),
  });
  // The LAPTOP membership at 8000 is the newest and makes "c" the current call, but ann rings in
  // that call and so represents it. Initiator, notify, targets and start come from her; her
  // claimed 5500 is before her server time of 6000 and within 30 s of it, so it stands.
  auto dto = room_call_dto(info, "@me:hs", now);
  EXPECT_TRUE(dto.active);
  // The raw list has one entry per membership, so a user with two devices appears twice. The plain
  // list drops the repeat, and others also drops the user the record is made for.
  EXPECT_EQ(dto.participants_raw, (std::vector<std::string>{"@ann:hs", "@me:hs", "@me:hs"}));
  EXPECT_EQ(dto.participants, (std::vector<std::string>{"@ann:hs", "@me:hs"}));
  EXPECT_EQ(dto.others, (std::vector<std::string>{"@ann:hs"}));
  EXPECT_TRUE(dto.me_joined);
  EXPECT_EQ(dto.call_id, "c");
  EXPECT_EQ(dto.initiator, "@ann:hs");
  EXPECT_EQ(dto.notify, "ring");
  EXPECT_EQ(dto.started_ts, 5500);
  EXPECT_EQ(dto.targets, (std::vector<std::string>{"@me:hs"}));
  // Ann's membership has no video key; the LAPTOP one does. The flag is therefore not taken from
  // the representative alone.
  EXPECT_TRUE(dto.video);
  // The signature is built from the raw list, the call id and notify, so a second device joining
  // changes it even though participants stays the same. The start time and the video flag are not
  // part of it.
  EXPECT_EQ(dto.signature(), "@ann:hs,@me:hs,@me:hs|c|ring");
}

// A membership written by one user under another user's state key is presence only: it can
// neither name the call nor its initiator nor whom it rings.
TEST(RoomCallDto, ForgedMembershipsCountForPresenceOnly) {
  // The state key names @boss:hs, but @mallory:hs sent the event, and it claims to ring @me:hs.
  auto forged = member("@boss:hs", content("fake", {{"org_quorvel_notify", "ring"}, {"org_quorvel_targets", {"@me:hs"}}}),
                       5000, "@mallory:hs");
  auto only_forged = room_with({forged});
  auto dto = room_call_dto(only_forged, "@me:hs", 6000);
  EXPECT_TRUE(dto.active);
  // Presence goes to the actual sender, not to the user named in the state key.
  EXPECT_EQ(dto.participants, (std::vector<std::string>{"@mallory:hs"}));
  EXPECT_EQ(dto.call_id, "");
  EXPECT_EQ(dto.initiator, "");
  EXPECT_TRUE(dto.targets.empty());

  // The forged membership is the newer one, 5000 against 4000, so by time alone "fake" would win;
  // the genuine one names the call all the same.
  auto mixed = room_with({forged, member("@ann:hs", content("real"), 4000)});
  dto = room_call_dto(mixed, "@me:hs", 6000);
  EXPECT_EQ(dto.call_id, "real");
  EXPECT_EQ(dto.initiator, "@ann:hs");
  // Beside a genuine membership the forged one is not listed: the raw list holds ann alone.
  EXPECT_EQ(dto.participants_raw, (std::vector<std::string>{"@ann:hs"}));
}

TEST(RoomCallDto, ActiveWithoutAReadableMembership) {
  // A MatrixRTC membership of another form: the call is on, but no call id is known.
  auto info = room_with({member("@ann:hs", {{"application", "m.call"}, {"scope", "m.room"}, {"call_id", ""},
                                            {"focus_active", {{"type", "livekit"}}}})});
  // parse_call_member rejects an empty call id, so this membership cannot give a call id, yet it
  // still has to make the room active and list its sender.
  auto dto = room_call_dto(info, "@me:hs", 6000);
  EXPECT_TRUE(dto.active);
  EXPECT_EQ(dto.participants, (std::vector<std::string>{"@ann:hs"}));
  EXPECT_EQ(dto.call_id, "");
  // Left and expired memberships end the call.
  EXPECT_FALSE(room_call_dto(room_with({member("@ann:hs", json::object())}), "@me:hs", 6000).active);
  // Created at 1 with a lifetime of 10, this membership ended at 11, long before 6000.
  EXPECT_FALSE(room_call_dto(room_with({member("@ann:hs", content("c", {{"created_ts", 1}, {"expires", 10}}))}),
                             "@me:hs", 6000)
                   .active);
}

// Which memberships keep a call going, in both the session form and the older array form of
// "memberships". The event's server time is 5,000 and now is 6,000 unless a case says so.
TEST(RtcCallView, OnlyUnexpiredMembershipsAreLive) {
  // Five hours are 18,000,000 ms. Measured from the server time of 5000 the event is then
  // 17,995,000 ms old, which has to be past the default lifetime, while an age of 1000 ms has to
  // be within it.
  const uint64_t hours5 = 5ull * 60 * 60 * 1000;
  // In the array form expires_ts is an absolute end, and 6000 at now 6000 is already over.
  // Otherwise expires counts from created_ts, where 1000 + 3000 = 4000 is over and 1000 + 9000 =
  // 10000 is running, or from the server time, where 5000 + 500 = 5500 is over. One live entry is
  // enough, and entries that are not objects do not count.
  struct Case {
    const char* name;
    json content;
    uint64_t now;
    bool live;
  } cases[] = {
      {"session form, default lifetime", content("c"), 6000, true},
      {"session form past the default lifetime", content("c"), hours5, false},
      {"session form, own lifetime over", content("c", {{"created_ts", 1}, {"expires", 10}}), 6000, false},
      {"array form, all expired", {{"memberships", {{{"expires_ts", 1}}}}}, 6000, false},
      {"array form, one of two expired",
       {{"memberships", {{{"expires_ts", 1}}, {{"expires_ts", 7000}}}}}, 6000, true},
      {"array form, expires_ts exactly now", {{"memberships", {{{"expires_ts", 6000}}}}}, 6000, false},
      {"array form, lifetime from created_ts over",
       {{"memberships", {{{"call_id", ""}, {"created_ts", 1000}, {"expires", 3000}}}}}, 6000, false},
      {"array form, lifetime from created_ts running",
       {{"memberships", {{{"call_id", ""}, {"created_ts", 1000}, {"expires", 9000}}}}}, 6000, true},
      {"array form, lifetime from the server time over",
       {{"memberships", {{{"call_id", ""}, {"expires", 500}}}}}, 6000, false},
      {"array form, no lifetime, fresh", {{"memberships", {{{"call_id", ""}}}}}, 6000, true},
      {"array form, no lifetime, old", {{"memberships", {{{"call_id", ""}}}}}, hours5, false},
      {"array form, empty", {{"memberships", json::array()}}, 6000, false},
      {"array form, not objects", {{"memberships", {1, "x"}}}, 6000, false},
      {"left", json::object(), 6000, false},
  };
  for (const auto& c : cases) {
    // Names the case in the failure output, since both checks below run for every row.
    SCOPED_TRACE(c.name);
    auto view = rtc_call_view(room_with({member("@ann:hs", c.content)}), c.now);
    EXPECT_EQ(view.active, c.live);
    // The record has to agree with the view on each row. The array contents lack the application
    // and scope of the session form, so the record cannot depend on the session form alone to call
    // a room active.
    EXPECT_EQ(room_call_dto(room_with({member("@ann:hs", c.content)}), "@me:hs", c.now).active, c.live);
  }
}

}  // namespace
}  // namespace mvx::calls
