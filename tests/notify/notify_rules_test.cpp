// The pure parts of the notification settings: room modes and class defaults read from a rule
// set, the mode report, the readers of the account-data items, the clock arithmetic, and the
// commands' refusals before anything is asked of a client.
#include <limits>

#include <gtest/gtest.h>

#include "notify/autodelete.h"
#include "notify/dnd.h"
#include "notify/notify_common.h"
#include "notify/preferences.h"
#include "notify/room_modes.h"
#include "platform/matrix/notification_settings.h"
#include "platform/matrix/push_evaluator.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/roomlist/roomlist_fixture.h"

namespace mvx::notify {
namespace {

using namespace mvx::sync::testing;
using matrix::PushRuleKind;
using matrix::RoomNotificationMode;
using nlohmann::json;

// Puts the extra rules, in the order given, in front of the server defaults for the test user. All
// kinds share one flat list, so the lookups have to tell rules apart by kind and id.
matrix::PushRuleset ruleset_with(std::vector<matrix::PushRule> extra) {
  auto rules = matrix::PushRuleEvaluator::default_rules(uid("me"));
  rules.rules.insert(rules.rules.begin(), extra.begin(), extra.end());
  return rules;
}

// Leaves the conditions unset: kind, rule id and actions are all the mode lookups below need to
// recognise a room's own rule.
matrix::PushRule user_rule(PushRuleKind kind, const std::string& id, json actions) {
  return {.kind = kind, .rule_id = id, .actions = std::move(actions)};
}

// The same empty action list means Mute on an override rule but MentionsAndKeywords on a room
// rule, so the rule's kind decides and not the actions alone.
TEST(RoomModes, OwnRulesAndClassDefaults) {
  auto rules = ruleset_with({user_rule(PushRuleKind::Override, rid("muted"), json::array()),
                             user_rule(PushRuleKind::Room, rid("loud"), json::array({"notify"})),
                             user_rule(PushRuleKind::Room, rid("quiet"), json::array())});
  EXPECT_EQ(matrix::room_mode_in(rules, rid("muted")), RoomNotificationMode::Mute);
  EXPECT_EQ(matrix::room_mode_in(rules, rid("loud")), RoomNotificationMode::AllMessages);
  EXPECT_EQ(matrix::room_mode_in(rules, rid("quiet")), RoomNotificationMode::MentionsAndKeywords);
  // A room without a rule of its own gives nullopt and not a mode, so callers can tell "follows
  // the default" from a chosen mode.
  EXPECT_EQ(matrix::room_mode_in(rules, rid("none")), std::nullopt);
  // A server-default rule never counts as a room's own, whatever its id.
  EXPECT_EQ(matrix::room_mode_in(rules, ".m.rule.master"), std::nullopt);
  // With untouched defaults all four classes, encrypted or not and one-to-one or not, notify for
  // every message.
  for (bool enc : {false, true})
    for (bool one : {false, true})
      EXPECT_EQ(matrix::default_mode_in(rules, enc, one), RoomNotificationMode::AllMessages);
  // Silences the encrypted group class only. The lookup for (encrypted, not one-to-one) then turns
  // to mentions while the unencrypted group keeps its own answer, which shows that the classes are
  // read from separate rules.
  for (auto& r : rules.rules)
    if (r.rule_id == ".m.rule.encrypted") r.actions = json::array();
  EXPECT_EQ(matrix::default_mode_in(rules, true, false), RoomNotificationMode::MentionsAndKeywords);
  EXPECT_EQ(matrix::default_mode_in(rules, false, false), RoomNotificationMode::AllMessages);
}

// A name that is not an exact match is no error: it falls back to AllMessages, so "Mute" with a
// capital leaves the room loud.
TEST(RoomModes, NamesAreExactAndCaseSensitive) {
  EXPECT_EQ(mode_from_name("mentions"), RoomNotificationMode::MentionsAndKeywords);
  EXPECT_EQ(mode_from_name("mute"), RoomNotificationMode::Mute);
  for (const char* other : {"Mute", "MENTIONS", "all", "default", ""})
    EXPECT_EQ(mode_from_name(other), RoomNotificationMode::AllMessages) << other;
}

TEST(RoomModes, ReportOverRoomsOfTheStore) {
  // Paired with the reset at the end of the test, so that this configuration does not carry over
  // into other tests.
  sync::set_people_config(test_people());
  Fixture fx(uid("me"));
  RoomSpec dm{.id = rid("dm"), .joined = {uid("me"), uid("ann")}, .encrypted = true};
  RoomSpec group{.id = rid("group"), .joined = {uid("me"), uid("ann"), uid("bo")}, .encrypted = true};
  RoomSpec plain{.id = rid("plain"), .joined = {uid("me"), uid("ann"), uid("bo")}};  // encryption undetermined
  // A single-member room is not one-to-one. It takes the encrypted group default and so reports
  // "all", although the one-to-one default is silenced below.
  RoomSpec solo{.id = rid("solo"), .joined = {uid("me")}, .encrypted = true};
  RoomSpec excepted{.id = rid("exc"), .joined = {uid("me"), uid("ann"), uid("bo")}};
  RoomSpec muted{.id = rid("muted"), .joined = {uid("me"), uid("ann")}};
  // The m.direct content maps a user to the rooms shared with them; it is what makes the first
  // room a direct chat with ann.
  json direct = json::array({{{"type", "m.direct"}, {"content", {{uid("ann"), {rid("dm")}}}}}});
  fx.apply({dm, group, plain, solo, excepted, muted}, direct);

  // The second rule belongs to a room the store does not hold. Its mode can still be reported,
  // because an own rule needs no knowledge of the room.
  auto rules = ruleset_with({user_rule(PushRuleKind::Override, rid("muted"), json::array()),
                             user_rule(PushRuleKind::Room, rid("elsewhere"), json::array())});
  // Silences two of the four classes, encrypted one-to-one and unencrypted group, so the expected
  // report differs by class: dm gives "mentions" and group gives "all".
  for (auto& r : rules.rules)
    if (r.rule_id == ".m.rule.encrypted_room_one_to_one" || r.rule_id == ".m.rule.message") r.actions = json::array();
  // The muted room is listed as an exception too, to show that a room's own rule is looked at
  // before the exceptions: it still reports "mute".
  std::vector<std::string> ex_rooms = {rid("exc"), rid("muted")};
  std::vector<std::string> ex_users;
  // The input holds pointers, not copies, so the vectors and rules must outlive it, and the later
  // change to ex_users takes effect without building it again.
  ModeReportInput in{.rules = &rules, .rooms = fx.rooms.get(), .excepted_rooms = &ex_rooms, .excepted_users = &ex_users};
  // The request mixes in a room with neither a rule nor a store entry, a malformed id and a
  // repeated id. The first two are left out of the report and the repeat adds no second key.
  auto out = rooms_notif_modes(in, {rid("dm"), rid("group"), rid("plain"), rid("solo"), rid("exc"), rid("muted"), rid("elsewhere"),
                                    rid("unknown"), "not-a-room", rid("dm")});
  // Comparing ordered_json also compares key order, so the report must follow the order of the
  // request. The room with undetermined encryption is absent because its class cannot be chosen,
  // while the excepted room, equally undetermined, reports "all" through its exception.
  EXPECT_EQ(out, nlohmann::ordered_json::parse(R"({")" + rid("dm") + R"(":"mentions",")" + rid("group") +
                                               R"(":"all",")" + rid("solo") + R"(":"all",")" + rid("exc") +
                                               R"(":"all",")" + rid("muted") + R"(":"mute",")" + rid("elsewhere") +
                                               R"(":"mentions"})"));
  // An excepted user's direct chat reports "all" even where the default is "mentions".
  ex_users = {uid("ann")};
  EXPECT_EQ(rooms_notif_modes(in, {rid("dm")})[rid("dm")], "all");
  EXPECT_TRUE(rooms_notif_modes(in, {}).empty());
  sync::reset_people_config();
}

// The flag selects the expected kind of id: true for a user, false for a room. Glob characters are
// refused because event_match patterns are globs, and a slash because a rule id becomes one
// segment of a request path.
TEST(RuleIdParts, OnlyPlainMatrixIdsGoIntoRulesAndPatterns) {
  EXPECT_TRUE(matrix::checked_rule_id_part(uid("ann"), true).ok());
  EXPECT_TRUE(matrix::checked_rule_id_part(rid("r"), false).ok());
  for (const char* bad : {"*", "@*:hs", "@a?:hs", "@a/b:hs", "@a\\b:hs", "@[a]:hs", "ann", ""})
    EXPECT_FALSE(matrix::checked_rule_id_part(bad, true).ok()) << bad;
  EXPECT_FALSE(matrix::checked_rule_id_part("!*:hs", false).ok());
  // A well-formed user id is still refused where a room id is wanted.
  EXPECT_FALSE(matrix::checked_rule_id_part(uid("ann"), false).ok());
}

TEST(ItemReaders, SwitchesDndStateExceptionsAndTtls) {
  // Each entry is content, fallback, expected value. Only a real JSON boolean overrides the
  // fallback: missing content, unparsable text, the string "false" and the number 1 all leave it
  // in force.
  const std::vector<std::tuple<std::optional<std::string>, bool, bool>> switches = {
      {std::nullopt, true, true}, {R"({"enabled":false})", true, false}, {R"({"enabled":"false"})", true, true},
      {R"({"enabled":1})", false, false}, {"not json", false, false}, {R"({"enabled":true})", false, true}};
  for (const auto& [content, fallback, want] : switches) EXPECT_EQ(read_switch(content, fallback), want);

  const uint64_t now = 1'000'000;
  struct DndCase {
    std::optional<std::string> content;
    bool enabled;
    uint64_t until;
  };
  // A non-zero end decides by itself: with now at 1000000, an end of 1000001 is on even with the
  // flag false, and an end of 1000000 is off even with the flag true. An end that is zero,
  // negative, fractional or a string counts as 0, meaning no end, and then the flag decides. An
  // expired end is still reported in until_ts.
  const std::vector<DndCase> dnd = {
      {std::nullopt, false, 0},
      {"{}", false, 0},
      {R"({"enabled":true,"until_ts":0})", true, 0},
      {R"({"enabled":false,"until_ts":1000001})", true, 1000001},  // a future end wins over the flag
      {R"({"enabled":true,"until_ts":1000000})", false, 1000000},  // expired exactly now
      {R"({"enabled":true,"until_ts":"5"})", true, 0},
      {R"({"enabled":true,"until_ts":-5})", true, 0},
      {R"({"enabled":true,"until_ts":2.5})", true, 0},
      {"garbage", false, 0}};
  for (const auto& c : dnd) {
    auto s = dnd_state_from(c.content, now);
    EXPECT_EQ(s.enabled, c.enabled) << c.content.value_or("(none)");
    EXPECT_EQ(s.until_ts, c.until) << c.content.value_or("(none)");
  }
  // The DTO renames the stored keys to camel case, and comparing the dump pins their order as
  // well.
  EXPECT_EQ(dnd_state_dto(dnd_state_from(R"({"enabled":true,"except_mentions":true,"until_ts":0})", now)).dump(),
            R"({"enabled":true,"untilTs":0,"exceptMentions":true})");

  // A list that is not an array reads as empty without spoiling the other one. Inside a list,
  // non-strings are skipped and duplicates are kept.
  auto ex = dnd_exceptions_from(R"({"users":"x","rooms":["!a:hs",3,"!b:hs","!a:hs"]})");
  EXPECT_TRUE(ex.users.empty());
  EXPECT_EQ(ex.rooms, (std::vector<std::string>{"!a:hs", "!b:hs", "!a:hs"}));
  // Removes every occurrence of the id, not just the first, so a duplicated exception does not
  // survive its removal.
  retain_ids_except(ex.rooms, "!a:hs");
  EXPECT_EQ(ex.rooms, (std::vector<std::string>{"!b:hs"}));

  // Only the object under "ttls" is taken, and its values pass through unchecked: "x" is still
  // there, so whoever uses a value has to check its type.
  EXPECT_EQ(autodelete_map_from(R"({"ttls":{"!a:hs":60,"!b:hs":"x"},"other":1})").dump(), R"({"!a:hs":60,"!b:hs":"x"})");
  EXPECT_TRUE(autodelete_map_from(R"({"ttls":[1]})").empty());
  EXPECT_TRUE(autodelete_map_from(std::nullopt).empty());
}

TEST(Clock, SaturatesInsteadOfWrapping) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(saturating_add(5, 7), 12u);
  // Plain unsigned addition would wrap here: the maximum minus 1, plus 7, comes out as 5.
  EXPECT_EQ(saturating_add(kMax - 1, 7), kMax);
  // The clock is in milliseconds and the lifetime in seconds: 10000 - 3 * 1000 = 7000. When the
  // lifetime reaches back past zero, as 11 seconds does here, the cutoff is 0, and no unsigned
  // timestamp lies before that.
  EXPECT_EQ(sweep_cutoff(10'000, 3), 7'000u);
  EXPECT_EQ(sweep_cutoff(10'000, 11), 0u);       // before the epoch
  EXPECT_EQ(sweep_cutoff(10'000, kMax / 10), 0u);  // the product does not fit
}

TEST(Sweep, CollectsOnlyOwnOldMessages) {
  const uint64_t cutoff = 5000;
  // Builds an event that qualifies for the sweep and overrides the given top-level keys, so each
  // refusal below has exactly one cause.
  auto ev = [](json patch) {
    json e = {{"type", "m.room.message"}, {"sender", uid("me")}, {"event_id", "$e"}, {"origin_server_ts", 4000}};
    e.update(patch);
    return e;
  };
  EXPECT_TRUE(sweep_collects(ev(json::object()), uid("me"), cutoff));
  EXPECT_TRUE(sweep_collects(ev({{"type", "m.room.encrypted"}}), uid("me"), cutoff));
  EXPECT_TRUE(sweep_collects(ev({{"type", "m.sticker"}}), uid("me"), cutoff));
  EXPECT_FALSE(sweep_collects(ev({{"type", "m.reaction"}}), uid("me"), cutoff));
  EXPECT_FALSE(sweep_collects(ev({{"type", "m.room.name"}}), uid("me"), cutoff));
  EXPECT_FALSE(sweep_collects(ev({{"sender", uid("ann")}}), uid("me"), cutoff));
  // The cutoff is exclusive: 4000 is collected against 5000, but 5000 itself is not.
  EXPECT_FALSE(sweep_collects(ev({{"origin_server_ts", 5000}}), uid("me"), cutoff));
  // A zero timestamp is numerically older than the cutoff yet is not collected, and neither is one
  // that is not a number. An event without a usable age is kept.
  EXPECT_FALSE(sweep_collects(ev({{"origin_server_ts", 0}}), uid("me"), cutoff));
  EXPECT_FALSE(sweep_collects(ev({{"origin_server_ts", "1"}}), uid("me"), cutoff));
  // An event already redacted is passed over, so it is not redacted again.
  EXPECT_FALSE(sweep_collects(ev({{"unsigned", {{"redacted_because", json::object()}}}}), uid("me"), cutoff));
}

TEST(DndRules, AllowRulesMatchTheIdAndMentionRulesTheUser) {
  // The flag means a user when true and a room when false, and it selects the id prefix. The user
  // rule compares the sender with the id itself, used as a pattern, so an id of "*" would match
  // every sender.
  auto rule = dnd_allow_rule(true, uid("ann"));
  EXPECT_EQ(rule.rule_id, "raveda.quorvel.call.dnd.allow.user." + uid("ann"));
  EXPECT_EQ(rule.conditions->dump(), R"([{"key":"sender","kind":"event_match","pattern":")" + uid("ann") + R"("}])");
  EXPECT_EQ(dnd_allow_rule(false, rid("r")).rule_id, "raveda.quorvel.call.dnd.allow.room." + rid("r"));
  // No actions means no notification, and a condition list that is present but empty matches every
  // event. Together they make the rule silence everything that no earlier rule has let through.
  EXPECT_TRUE(dnd_silence_rule().actions.empty());
  EXPECT_TRUE(dnd_silence_rule().conditions->empty());
}

// Refusals that come before any client is consulted, and the commands without a client.
TEST(NotifyCommands, ArgumentErrorsFirstThenNoClient) {
  // No client is set in this harness, so a command that looked for one before checking its
  // arguments would answer "не залогинен".
  testutil::DispatchHarness h;
  // Each case breaks a single argument: wrong type, negative or fractional duration, absent
  // lifetime, a count of 2^32, which is one past 32 bits, or an id that is not plain.
  const std::vector<std::pair<std::string, nlohmann::ordered_json>> arg_errors = {
      {"set_notifications_enabled", {{"enabled", "yes"}}},
      {"set_dnd_enabled", {{"durationMs", -1}, {"exceptMentions", false}}},
      {"set_dnd_enabled", {{"durationMs", 1.5}, {"exceptMentions", false}}},
      {"set_autodelete_ttl", {{"roomId", rid("r")}}},
      {"set_taskbar_badge", {{"unread", 4294967296LL}}},
      {"add_dnd_exception_user", {{"userId", "*"}}},
      {"add_dnd_exception_room", {{"roomId", "!a/b:hs"}}},
      {"room_notif_mode", {{"roomId", "nope"}}}};
  for (const auto& [cmd, args] : arg_errors) {
    auto a = h.call(cmd, args);
    // Makes sure the command exists, since a misspelt name could otherwise pass as a refusal.
    ASSERT_TRUE(a.taken) << cmd;
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_NE(a.error(), "не залогинен") << cmd << ": " << a.error();
  }
  // These are called without arguments, so the missing client is the only thing left to refuse
  // them for.
  for (const char* cmd : {"get_notifications_enabled", "get_autodelete_ttls", "get_dnd_exceptions", "room_mentions_notify"}) {
    auto a = h.call(cmd);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.error(), "не залогинен") << cmd;
  }
  // 4294967295 is the largest count accepted. The badge needs no client, so the call succeeds here
  // and returns null.
  auto badge = h.call("set_taskbar_badge", {{"unread", 4294967295LL}});
  EXPECT_TRUE(badge.ok);
  EXPECT_TRUE(badge.value.is_null());
}

}  // namespace
}  // namespace mvx::notify

namespace mvx::notify {
namespace {

// Wraps the rules as the m.push_rules account-data event that sync delivers. The other three kinds
// are sent as empty lists, so each event stands for a complete rule set.
json push_rules_event(json override_rules, json room_rules) {
  return {{"type", "m.push_rules"},
          {"content", {{"global", {{"override", std::move(override_rules)}, {"room", std::move(room_rules)},
                                   {"content", json::array()}, {"sender", json::array()},
                                   {"underride", json::array()}}}}}};
}

// The settings follow sync's copy of the rules without asking the server (the fixture's
// homeserver is unreachable), and the room commands answer from it.
TEST(NotificationSettingsCopy, FollowsSyncsPushRules) {
  sync::set_people_config(test_people());
  Fixture fx(uid("me"));
  const json mute_a = {{"rule_id", rid("a")}, {"default", false}, {"enabled", true}, {"actions", json::array()},
                       {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", rid("a")}}}}};
  // Delivers the room and the rules in one sync step, before the settings are first asked for.
  fx.apply({RoomSpec{.id = rid("a"), .joined = {uid("me")}}},
           json::array({push_rules_event(json::array({mute_a}), json::array())}));
  auto settings = notification_settings_for(tctx(), fx.client);
  ASSERT_TRUE(settings.ok()) << settings.error().message;
  EXPECT_EQ((*settings)->user_defined_room_mode(rid("a")), RoomNotificationMode::Mute);

  const json quiet_b = {{"rule_id", rid("b")}, {"default", false}, {"enabled", true}, {"actions", json::array()}};
  // The second event holds only the rule for b. It replaces the earlier set and is not merged into
  // it, so room a loses its mode below.
  fx.apply({RoomSpec{.id = rid("b"), .joined = {uid("me")}}},
           json::array({push_rules_event(json::array(), json::array({quiet_b}))}));
  auto again = notification_settings_for(tctx(), fx.client);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), settings->get());  // one object per client
  EXPECT_EQ((*again)->user_defined_room_mode(rid("a")), std::nullopt);
  EXPECT_EQ((*again)->user_defined_room_mode(rid("b")), RoomNotificationMode::MentionsAndKeywords);

  testutil::DispatchHarness h;
  // The commands find their client through the session state, so the fixture's client is placed
  // there and taken out again at the end.
  session::set_client(h.state, fx.client);
  EXPECT_EQ(h.call("room_notif_mode", {{"roomId", rid("b")}}).value, "mentions");
  // Room a has lost its own rule, which the command reports as "default" and not as the mode that
  // default would give.
  EXPECT_EQ(h.call("room_notif_mode", {{"roomId", rid("a")}}).value, "default");
  // Only Mute counts as muted; a room set to mentions does not.
  EXPECT_EQ(h.call("room_muted", {{"roomId", rid("b")}}).value, false);
  EXPECT_EQ(h.call("room_mentions_notify").value, false);  // no ".m.rule.roomnotif" in this copy
  session::set_client(h.state, nullptr);
  sync::reset_people_config();
}

// Before sync has delivered any rules, they are read from the server.
}  // namespace
}  // namespace mvx::notify

#include "platform/http/test_server.h"

namespace mvx::notify {
namespace {

// The server refuses the third class default: the group classes stay changed, the
// one-to-one ones are not asked for, and the activity-only item is not written.
TEST(ActivityOnly, StopsAtTheFirstRefusedClass) {
  testutil::TestServer server([](const testutil::ReceivedRequest& r) {
    testutil::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    // Tested before the method, so reading or writing this rule is refused alike. Every other
    // write gets an empty object with the default status, which counts as success.
    if (r.target.find("encrypted_room_one_to_one") != std::string::npos) {
      reply.status = 403;
      reply.body = R"({"errcode":"M_FORBIDDEN","error":"нельзя"})";
    } else if (r.method == "GET" && r.target.find("/pushrules/") != std::string::npos) {
      reply.body = json{{"global", {{"override", json::array()}, {"underride", json::array()}}}}.dump();
    } else {
      reply.body = "{}";
    }
    return reply;
  });
  // Points the client at the local server, on the port it was given.
  Fixture fx(uid("me"), "http://127.0.0.1:" + std::to_string(server.port()));
  testutil::DispatchHarness h;
  session::set_client(h.state, fx.client);
  auto a = h.call("set_my_activity_only", {{"enabled", true}});
  EXPECT_FALSE(a.ok);
  // The server's error code must reach the command's caller, not only a general failure.
  EXPECT_NE(a.error().find("M_FORBIDDEN"), std::string::npos) << a.error();
  std::vector<std::string> puts;
  for (const auto& r : server.requests())
    if (r.method == "PUT") puts.push_back(r.target);
  // An assertion, because the lines below index into the list. A fourth PUT would mean that work
  // went on after the refusal.
  ASSERT_EQ(puts.size(), 3u);
  // The trailing "/actions" matters: without it, ".m.rule.encrypted" would also match the
  // one-to-one rule, whose id begins the same way.
  EXPECT_NE(puts[0].find("/underride/.m.rule.encrypted/actions"), std::string::npos) << puts[0];
  EXPECT_NE(puts[1].find("/underride/.m.rule.message/actions"), std::string::npos) << puts[1];
  EXPECT_NE(puts[2].find("encrypted_room_one_to_one"), std::string::npos) << puts[2];
  session::set_client(h.state, nullptr);
}

// Before sync has delivered the rules, the copy is read from the server, once: its rule is in
// it and a second call asks nothing.
TEST(NotificationSettingsCopy, WithoutSyncsCopyAsksTheServer) {
  testutil::TestServer server([](const testutil::ReceivedRequest& r) {
    testutil::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = "{}";
    if (r.method == "GET" && r.target.find("/pushrules/") != std::string::npos)
      reply.body = json{{"global",
                         {{"override", json::array({{{"rule_id", rid("muted")},
                                                     {"default", false},
                                                     {"enabled", true},
                                                     {"conditions", json::array({{{"kind", "event_match"},
                                                                                  {"key", "room_id"},
                                                                                  {"pattern", rid("muted")}}})},
                                                     {"actions", json::array()}}})},
                          {"underride", json::array()}}}}
                       .dump();
    return reply;
  });
  // Nothing is applied to this fixture, so sync has no rules to offer and the first call has to
  // fetch them.
  Fixture fx(uid("me"), "http://127.0.0.1:" + std::to_string(server.port()));
  // Bounds both calls, so a request that hangs ends as an error and does not stall the test.
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
  auto first = notification_settings_for(ctx, fx.client);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)->user_defined_room_mode(rid("muted")), RoomNotificationMode::Mute);
  auto second = notification_settings_for(ctx, fx.client);
  ASSERT_TRUE(second.ok()) << second.error().message;
  // The same object comes back, so the fetched copy is kept with it for later calls.
  EXPECT_EQ(first->get(), second->get());
  size_t asked = 0;
  // Adds 1 for each GET of the push rules; other requests the client may make do not disturb the
  // count.
  for (const auto& r : server.requests()) asked += r.method == "GET" && r.target.find("/pushrules/") != std::string::npos;
  EXPECT_EQ(asked, 1u);
}

}  // namespace
}  // namespace mvx::notify
