// Rules of the sync engine, the live notifications, the channel-state watch and the invite
// decisions, without a homeserver.
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/matrix/event.h"
#include "platform/matrix/sync/room_info.h"
#include "platform/matrix/sync/room_update.h"
#include "sync/channel_watch.h"
#include "sync/engine.h"
#include "sync/engine_loop.h"
#include "sync/invites.h"
#include "sync/notifications.h"

namespace mvx::sync {
namespace {

using nlohmann::json;
namespace ms = matrix::sync;

const std::string kMe = "@me:hs.test";
const std::string kBob = "@bob:hs.test";

// gtest's fatal ASSERT_ macros only work in functions that return void, so a parse failure is
// recorded with EXPECT_TRUE and the result is dereferenced either way. Pass only JSON that
// Event::from_json accepts.
matrix::Event ev(json j) {
  auto e = matrix::Event::from_json(std::move(j));
  EXPECT_TRUE(e.ok());
  return *e;
}

ms::EventPtr state_ptr(json j) { return std::make_shared<const matrix::Event>(ev(std::move(j))); }

// Builds a room whose members have all joined, each as the sender of their own membership event. A
// member given as nullopt gets no displayname key at all, which is how the name fallbacks below
// are reached.
ms::RoomInfo room_with_members(std::vector<std::pair<std::string, std::optional<std::string>>> members) {
  ms::RoomInfo info;
  info.room_id = "!room:hs.test";
  for (auto& [id, name] : members) {
    json content = {{"membership", "join"}};
    if (name) content["displayname"] = *name;
    // State is looked up by event type and then by state key, so the inner map key has to equal
    // the event's own state_key, here the member's user id.
    info.state["m.room.member"][id] =
        state_ptr({{"type", "m.room.member"}, {"state_key", id}, {"sender", id}, {"content", content}});
  }
  return info;
}

// The match is case-sensitive: "m_unknown_token" does not count. Merely mentioning a refresh token
// is not enough either, since timeouts and unreachable endpoints say nothing about whether the
// session is still valid.
TEST(DeadToken, OnlyDefiniteAnswersCount) {
  struct Case {
    const char* text;
    bool dead;
  };
  for (const Case& c : {Case{"M_UNKNOWN_TOKEN: Invalid access token passed. (HTTP 401)", true},
                        Case{"sync failed: M_UNKNOWN_TOKEN", true},
                        Case{"HTTP 400: {\"error\":\"invalid_grant\"}", true},
                        Case{"the access grant is invalid", true},
                        // Transient trouble while renewing a token is not a dead session.
                        Case{"timeout: refresh token request took too long", false},
                        Case{"matrix client: the session has no refresh token", false},
                        Case{"transport: could not reach the refresh token endpoint", false},
                        Case{"m_unknown_token", false},
                        Case{"HTTP 502: Bad Gateway", false}}) {
    EXPECT_EQ(is_dead_token_text(c.text), c.dead) << c.text;
  }
  Error outer(ErrorKind::Generic, "sliding sync failed");
  Error inner(ErrorKind::Http, "Invalid token");
  inner.errcode = "M_UNKNOWN_TOKEN";
  inner.http_status = 401;
  // The outer error is checked before the cause is attached, so the pair shows that the verdict
  // comes from the cause. There the code sits in errcode, while the message only reads "Invalid
  // token".
  EXPECT_FALSE(is_dead_token(outer));
  EXPECT_TRUE(is_dead_token(outer.caused_by(inner)));
}

// An answer below 500 still proves that something is serving requests, even a 404 or a body that
// is not JSON. A cancelled probe has learned nothing, so it must not count as a missing
// homeserver. 500 and 599 are the two ends of the accepted range.
TEST(Engine, OnlyNoAnswerOr5xxFromTheProbeMeansNoHomeserver) {
  // Sets http_status as well as the text, so that the case carries a real status and a failed
  // check still prints which one it was.
  auto http = [](int status) {
    Error e(ErrorKind::Http, "HTTP " + std::to_string(status));
    e.http_status = status;
    return e;
  };
  struct Case {
    Error error;
    bool none;
  };
  const Case cases[] = {
      {Error(ErrorKind::Transport, "connection refused"), true},
      {Error(ErrorKind::Timeout, "timeout: versions"), true},
      {http(500), true},
      {http(502), true},
      {http(599), true},
      {http(404), false},
      {http(403), false},
      {http(400), false},
      {Error(ErrorKind::Parse, "versions: not JSON"), false},
      {Error(ErrorKind::Cancelled, "cancelled: stop"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_found_no_homeserver(c.error), c.none) << c.error.message;
}

// The limit is 90000 ms inclusive: an age of 90000 is fresh and 90001 is not. A progress time
// later than now needs care because the values are unsigned: now - (now + 5000) would wrap to a
// huge age and look stale.
TEST(Heartbeat, FreshnessLimits) {
  const uint64_t now = 1'700'000'000'000;
  EXPECT_FALSE(progress_is_fresh(0, now));
  EXPECT_TRUE(progress_is_fresh(now - 90000, now));
  EXPECT_FALSE(progress_is_fresh(now - 90001, now));
  EXPECT_TRUE(progress_is_fresh(now + 5000, now));  // the clock went back
}

// Each wait is recorded before it is advanced, so the list starts with kFirstBackoffSecs itself.
// After 32 the doubled value 64 is cut to 60, and the seventh entry shows that the cap holds
// instead of growing to 120.
TEST(Engine, BackoffDoublesToSixty) {
  std::vector<uint64_t> waits;
  uint64_t b = kFirstBackoffSecs;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(b);
    b = next_backoff(b);
  }
  EXPECT_EQ(waits, (std::vector<uint64_t>{2, 4, 8, 16, 32, 60, 60}));
}

TEST(Engine, OnlyExactZeroDisablesTheSyncService) {
  for (auto [value, disabled] : std::vector<std::pair<const char*, bool>>{
           {"0", true}, {"00", false}, {"false", false}, {"", false}, {"1", false}}) {
    ::setenv("MORVEX_USE_RLS", value, 1);
    EXPECT_EQ(rls_disabled_by_env(), disabled) << "'" << value << "'";
  }
  ::unsetenv("MORVEX_USE_RLS");
  EXPECT_FALSE(rls_disabled_by_env());
  // RLS_FAILED_OVER is global to the process, so it is put back to false at the end; otherwise
  // later tests in the same run would start in the failed-over state. The environment variable is
  // already unset here, which leaves the flag as the only thing that differs between the two
  // checks.
  RLS_FAILED_OVER = false;
  EXPECT_TRUE(timeline_reactive_enabled());
  RLS_FAILED_OVER = true;
  EXPECT_FALSE(timeline_reactive_enabled());
  RLS_FAILED_OVER = false;
}

// Pins the request settings of the raw engine's connection. required_state is compared as a
// vector, so reordering the entries fails the test just as dropping one does.
TEST(Engine, RawConnection) {
  auto cfg = raw_sliding_config();
  EXPECT_EQ(cfg.connection_id, "morvex-main");
  ASSERT_EQ(cfg.lists.size(), 1u);
  const auto& list = cfg.lists[0];
  EXPECT_EQ(list.name, "all");
  EXPECT_EQ(list.mode, ms::ListSyncMode::Growing);
  EXPECT_EQ(list.batch_size, 50u);
  // No maximum is set, so the growing list is not cut off at a fixed number of rooms.
  EXPECT_FALSE(list.maximum_number_of_rooms);
  EXPECT_EQ(list.timeline_limit, 10u);
  std::vector<ms::RequiredStateEntry> want = {{"m.room.name", ""},          {"m.room.avatar", ""},
                                              {"m.room.canonical_alias", ""}, {"m.room.encryption", ""},
                                              {"m.room.power_levels", ""},  {"m.room.create", ""},
                                              {"org.matrix.msc3401.call.member", "*"},
                                              {"m.room.member", "$LAZY"},   {"m.space.child", "*"},
                                              {"m.space.parent", "*"},      {"m.bridge", "*"},
                                              {"uk.half-shot.bridge", "*"}};
  // In sliding sync "*" asks for every state key of a type, while "$LAZY" limits member events to
  // those needed for the events being returned, which keeps large rooms from sending their whole
  // member list.
  EXPECT_EQ(list.required_state, want);
  EXPECT_TRUE(cfg.extensions.account_data && cfg.extensions.receipts && cfg.extensions.e2ee &&
              cfg.extensions.to_device);
}

// ---- reactions ----

json reaction(std::string sender, std::string target_sender, std::optional<json> ts) {
  json j = {{"type", "raveda.quorvel.reaction.v1"},
            {"sender", sender},
            {"content", {{"key", "🔥"}, {"target_event_id", "$t1"}, {"target_sender", target_sender}}}};
  // The timestamp is a JSON value rather than an integer so that a case can leave it out or give
  // it the wrong type.
  if (ts) j["origin_server_ts"] = *ts;
  return j;
}

TEST(Reaction, WhoAndWhenCounts) {
  const uint64_t now = 1'700'000'000'000;
  // A signed copy of now, so that the offsets in the table are computed and stored as signed
  // numbers.
  const int64_t n = static_cast<int64_t>(now);
  struct Case {
    const char* what;
    json event;
    std::optional<std::string> own;
    bool notifies;
  };
  // A reaction notifies when another user reacts to a message of the known own user and it is at
  // most 60000 ms old. Every rejected row breaks one of these conditions and keeps the rest valid,
  // so a failure points at a single rule.
  std::vector<Case> cases = {
      {"someone else, on my message", reaction(kBob, kMe, n - 1000), kMe, true},
      {"my own reaction to my message", reaction(kMe, kMe, n - 1000), kMe, false},
      {"a reaction to someone else's message", reaction(kBob, kBob, n - 1000), kMe, false},
      {"own id unknown", reaction(kBob, kMe, n - 1000), std::nullopt, false},
      {"exactly 60 s old", reaction(kBob, kMe, n - 60000), kMe, true},
      {"60.001 s old", reaction(kBob, kMe, n - 60001), kMe, false},
      {"from the future", reaction(kBob, kMe, n + 5000), kMe, true},
      {"no timestamp", reaction(kBob, kMe, std::nullopt), kMe, false},
      {"a text timestamp", reaction(kBob, kMe, json(std::to_string(n))), kMe, false},
  };
  // Differs from the accepted event only in its type, which shows that the standard "m.reaction"
  // does not lead to this notification.
  json wrong_type = reaction(kBob, kMe, n);
  wrong_type["type"] = "m.reaction";
  cases.push_back({"another type", wrong_type, kMe, false});
  for (const auto& c : cases) {
    auto got = reaction_candidate(c.event, c.own, now);
    EXPECT_EQ(got.has_value(), c.notifies) << c.what;
    if (got) {
      EXPECT_EQ(got->key, "🔥");
      EXPECT_EQ(got->target_event_id, "$t1");
      EXPECT_EQ(got->sender, kBob);
    }
  }
}

// The reactor's name falls back in steps: the member's display name, then the local part of the
// user id when the member has no name or is not in the room, then the raw string when it is not a
// user id.
TEST(Reaction, PayloadNamesTheReactor) {
  auto room = room_with_members({{kBob, "Bob B."}, {"@nameless:hs.test", std::nullopt}});
  auto payload = reaction_payload(room, {kBob, "👍", "$t"});
  // Comparing the dumped text also fixes the key order. Alphabetical order would put "key" first,
  // so the payload has to keep its insertion order.
  EXPECT_EQ(payload.dump(), R"({"roomId":"!room:hs.test","reactor":"Bob B.","key":"👍","targetEventId":"$t"})");
  EXPECT_EQ(reaction_payload(room, {"@nameless:hs.test", "", ""})["reactor"], "nameless");
  EXPECT_EQ(reaction_payload(room, {"@stranger:hs.test", "", ""})["reactor"], "stranger");
  EXPECT_EQ(reaction_payload(room, {"not a user id", "", ""})["reactor"], "not a user id");
}

// ---- typing ----

TEST(Typing, NamesOfTheOthers) {
  auto room = room_with_members({{kMe, "Me"}, {kBob, "Bob B."}});
  // Own id is filtered out and the order of the typing users is kept. Carol has no member event,
  // so her local part is shown.
  EXPECT_EQ(typing_payload(room, {kMe, kBob, "@carol:hs.test"}, kMe).dump(),
            R"({"room_id":"!room:hs.test","names":["Bob B.","carol"]})");
  // When nobody else is typing, names is an empty array, not null or a missing key.
  EXPECT_EQ(typing_payload(room, {kMe}, kMe)["names"], nlohmann::ordered_json::array());
  EXPECT_EQ(typing_payload(room, {}, kMe)["names"], nlohmann::ordered_json::array());
  // Without a known own id nobody can be filtered out, so the one typing user stays in the list.
  EXPECT_EQ(typing_payload(room, {kMe}, std::nullopt)["names"].size(), 1u);
}

// ---- redactions ----

TEST(Redaction, RedactsFromContentOrTopLevel) {
  // Room version 11 moved redacts from the top level of the event into its content, so both places
  // have to be read.
  auto base = [] { return json{{"type", "m.room.redaction"}, {"sender", kBob}, {"event_id", "$r"}}; };
  json newer = base();
  newer["content"] = {{"redacts", "$a"}};
  json older = base();
  older["redacts"] = "$b";
  older["content"] = json::object();
  json none = base();
  // A redaction that was itself redacted gives no payload, unlike one that merely lacks a target,
  // which still gives a payload with an empty redacts.
  json redacted = base();
  redacted["content"] = json::object();
  redacted["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}}}};
  EXPECT_EQ(redaction_payload("!r:hs", ev(newer))->dump(), R"({"roomId":"!r:hs","redacts":"$a"})");
  EXPECT_EQ((*redaction_payload("!r:hs", ev(older)))["redacts"], "$b");
  EXPECT_EQ((*redaction_payload("!r:hs", ev(none)))["redacts"], "");
  EXPECT_FALSE(redaction_payload("!r:hs", ev(redacted)));
}

// ---- channel-state watch ----

matrix::TimelineEvent tl(json j) { return matrix::TimelineEvent{ev(std::move(j)), std::nullopt, std::nullopt}; }

// A room is reported when it is joined and the batch holds a watched state event for it, in either
// the timeline or the state section. Each other room here fails on one point: no string state_key,
// a membership other than joined, or a type that is not watched.
TEST(ChannelWatch, ChangedRooms) {
  ms::RoomUpdates batch;
  // The returned reference points into batch.rooms, so each use finishes before the next add can
  // grow the container.
  auto add = [&](const std::string& id, ms::Membership m) -> ms::RoomUpdate& {
    batch.rooms.emplace_back(*matrix::RoomId::parse(id));
    batch.rooms.back().membership = m;
    return batch.rooms.back();
  };
  // Listed out of order: the result is sorted.
  add("!z:hs", ms::Membership::Joined)
      .timeline.push_back(tl({{"type", "m.room.power_levels"}, {"state_key", ""}, {"content", json::object()}}));
  add("!b:hs", ms::Membership::Joined)
      .state.push_back(state_ptr({{"type", "raveda.quorvel.channel.signatures"}, {"state_key", ""}}));
  // The type alone is not enough: without a state_key this is an ordinary message event that
  // cannot change the power levels. The null state_key in the next room is treated the same way.
  add("!msg:hs", ms::Membership::Joined)
      .timeline.push_back(tl({{"type", "m.room.power_levels"}, {"content", json::object()}}));
  add("!null:hs", ms::Membership::Joined)
      .timeline.push_back(tl({{"type", "m.room.power_levels"}, {"state_key", nullptr}}));
  add("!inv:hs", ms::Membership::Invited)
      .state.push_back(state_ptr({{"type", "m.room.power_levels"}, {"state_key", ""}}));
  add("!left:hs", ms::Membership::Left)
      .timeline.push_back(tl({{"type", "m.room.power_levels"}, {"state_key", ""}}));
  add("!name:hs", ms::Membership::Joined).state.push_back(state_ptr({{"type", "m.room.name"}, {"state_key", ""}}));
  // The same room appears a second time in the batch with another watched event, yet it may be
  // listed only once in the result.
  auto& twice = add("!b:hs", ms::Membership::Joined);
  twice.state.push_back(state_ptr({{"type", "m.room.power_levels"}, {"state_key", ""}}));
  EXPECT_EQ(channel_state_changed_rooms(batch), (std::vector<std::string>{"!b:hs", "!z:hs"}));
}

// ---- invites ----

TEST(InvitePolicy, ReadsOneOfThreeModes) {
  struct Case {
    session::AccountDataContent content;
    const char* mode;
  };
  // Missing, malformed or unknown content falls back to "everybody". Mode names are
  // case-sensitive, so "Nobody" is unknown too, and an array holding a valid name is not read as a
  // mode.
  for (const Case& c : {Case{std::nullopt, "everybody"}, Case{"not json", "everybody"},
                        Case{R"({"mode":"nobody"})", "nobody"}, Case{R"({"mode":"contacts"})", "contacts"},
                        Case{R"({"mode":"everybody"})", "everybody"}, Case{R"({"mode":"Nobody"})", "everybody"},
                        Case{R"({"mode":0})", "everybody"}, Case{R"({"mode":null})", "everybody"},
                        Case{R"({})", "everybody"}, Case{R"(["nobody"])", "everybody"}}) {
    EXPECT_EQ(parse_group_invite_policy(c.content), c.mode) << c.content.value_or("<none>");
  }
}

// The ignored users are the keys of the object, returned sorted. Content of any other shape counts
// as an empty list, not as an error.
TEST(InvitePolicy, IgnoreListKeys) {
  EXPECT_EQ(parse_ignored_users(R"({"ignored_users":{"@b:hs":{},"@a:hs":{}}})"),
            (std::vector<std::string>{"@a:hs", "@b:hs"}));
  for (const char* bad : {"x", R"({"ignored_users":[]})", R"({})", R"({"ignored_users":"@a:hs"})"})
    EXPECT_TRUE(parse_ignored_users(std::string(bad)).empty()) << bad;
  EXPECT_TRUE(parse_ignored_users(std::nullopt).empty());
}

// The checks run in a fixed order: ignore list, then policy, then shared rooms. An ignored inviter
// is refused even when the policy cannot be read, while an unreadable ignore list leaves the
// invite undecided even under "everybody".
TEST(InvitePolicy, DecisionTable) {
  using Ignored = Result<std::vector<std::string>>;
  using Policy = Result<std::string>;
  const Error fail = make_error("read failed");
  struct Case {
    const char* what;
    Ignored ignored;
    Policy policy;
    bool shares;
    std::optional<bool> outcome;  // none: undecided
    bool asks_shares;
  };
  std::vector<Case> cases = {
      {"ignore list unreadable", Ignored(fail), Policy("everybody"), true, std::nullopt, false},
      {"ignored inviter, everybody", Ignored(std::vector<std::string>{kBob}), Policy("everybody"), true, false, false},
      {"ignored inviter, policy unreadable", Ignored(std::vector<std::string>{kBob}), Policy(fail), true, false, false},
      {"policy unreadable", Ignored(std::vector<std::string>{}), Policy(fail), true, std::nullopt, false},
      {"nobody", Ignored(std::vector<std::string>{}), Policy("nobody"), true, false, false},
      {"contacts, shares a room", Ignored(std::vector<std::string>{}), Policy("contacts"), true, true, true},
      {"contacts, no common room", Ignored(std::vector<std::string>{}), Policy("contacts"), false, false, true},
      {"everybody", Ignored(std::vector<std::string>{"@other:hs"}), Policy("everybody"), false, true, false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The callback records that it was called, because the shared-room lookup must run only under
    // "contacts"; the other rows expect a decision without it.
    auto r = decide_group_invite(c.ignored, c.policy, kBob, [&] {
      asked = true;
      return c.shares;
    });
    // Undecided comes back as an error, so a caller can tell a failed read from a refusal, which
    // is an ok result holding false.
    if (c.outcome) {
      ASSERT_TRUE(r.ok()) << c.what;
      EXPECT_EQ(*r, *c.outcome) << c.what;
    } else {
      EXPECT_FALSE(r.ok()) << c.what;
    }
    EXPECT_EQ(asked, c.asks_shares) << c.what;
  }
}

}  // namespace
}  // namespace mvx::sync
