// Local push-rule evaluation: glob matching, dotted keys, every condition kind, the default
// rule set and a user's own rules over it. Every event is evaluated twice, over its tree and
// over a view of its text as simdjson parses it, and both must pick the same rule.
#include <gtest/gtest.h>

#include "platform/matrix/event.h"
#include "platform/matrix/json_view.h"
#include "platform/matrix/push_evaluator.h"

namespace mvx::matrix {
namespace {

// Rules about the user's own name derive from this id: its localpart "ann" is what "ann: ping"
// matches, while the display name in group() is the longer "Ann Lee". Some event texts below spell
// the id out literally, so a change here has to be made there as well.
const std::string kMe = "@ann:example.org";

// The rule for the event of `text`, over the tree parse_json_text builds of it and over the
// view of an event kept as that text; a difference fails the test.
const PushRule* matching_text(const PushRuleEvaluator& rules, const std::string& text, const PushRoomContext& room) {
  const Json tree = parse_json_text(text);
  const PushRule* by_tree = rules.matching_rule(tree, room);
  // One parser serves both views below, and it is declared ahead of them so that it is still alive
  // while they are read.
  JsonViewParser parser;
  const Event kept = Event::from_checked_text("x", std::nullopt, text);
  const PushRule* by_view = rules.matching_rule_view(kept.peek_view(parser), room);
  // Ids are compared, with "none" standing for a null result, so that a failure prints which rule
  // each reading chose instead of two addresses.
  EXPECT_EQ(by_tree ? by_tree->rule_id : "none", by_view ? by_view->rule_id : "none") << "tree and view differ on " << text;
  // Agreeing on the rule is not enough: the notify, highlight and sound values worked out from
  // each reading have to be equal too.
  EXPECT_EQ(rules.evaluate(tree, room), rules.evaluate_view(kept.peek_view(parser), room)) << text;
  return by_tree;
}
// Takes an event built as a tree through dump_json and back, so the text reading is exercised as
// well. Duplicate keys cannot be expressed this way, because a Json object holds one value per
// key; such cases call matching_text directly.
const PushRule* matching(const PushRuleEvaluator& rules, const Json& event, const PushRoomContext& room) {
  const PushRule* r = matching_text(rules, dump_json(event), room);
  // This compares addresses, not contents: the original tree must lead to the very same rule
  // object as the tree parsed back from its text.
  EXPECT_EQ(r, rules.matching_rule(event, room));
  return r;
}
// Ties the two entry points together: evaluate must give what actions_of makes of the rule that
// matching_rule picks. With no matching rule the result has to equal a default-constructed
// PushActions.
PushActions evaluated(const PushRuleEvaluator& rules, const Json& event, const PushRoomContext& room) {
  const PushRule* r = matching(rules, event, room);
  const PushActions a = rules.evaluate(event, room);
  EXPECT_EQ(a, r ? PushRuleEvaluator::actions_of(r->actions) : PushActions{});
  return a;
}
// Maps "no rule matched" to the id "none", so the tables can write their expectation as a plain
// string in either case.
std::string rule_name(const PushRule* r) { return r ? r->rule_id : std::string("none"); }

Json message(std::string body, std::string sender = "@bob:example.org", Json extra = Json::object()) {
  Json content = {{"msgtype", "m.text"}, {"body", std::move(body)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) content[it.key()] = it.value();
  return {{"type", "m.room.message"}, {"sender", std::move(sender)}, {"event_id", "$e"}, {"content", content}};
}

// Five members keep the one-to-one rule, which needs exactly two, out of play. The sender has
// power level 0 and no notification levels are listed, so a permission check falls back to the
// default of 50 and fails unless a test raises the level.
PushRoomContext group(int64_t members = 5) {
  return {.room_id = "!r:example.org", .member_count = members, .own_display_name = "Ann Lee",
          .sender_power_level = 0, .notification_power_levels = {}};
}

TEST(PushGlob, Cases) {
  struct Case {
    const char* pattern;
    const char* value;
    // Also decides what an empty pattern means. In "a  b" the place between the two spaces has no
    // word character on either side, so it matches; in "a b" every place touches a letter, so it
    // does not.
    bool word_boundary;
    bool expected;
  } cases[] = {
      {"m.notice", "m.notice", false, true},
      {"M.NOTICE", "m.notice", false, true},        // case-insensitive
      {"m.notice", "m.notice2", false, false},      // the whole value
      {"m.*", "m.room.message", false, true},
      {"*", "", false, true},
      {"?", "", false, false},
      {"?", "я", false, true},                       // one character, not one byte
      {"??", "я", false, false},
      {"a*c?e", "abbbcde", false, true},
      {"ann", "hi ann!", true, true},
      {"ann", "hi anne", true, false},               // not on a word boundary
      {"ann", "Ann", true, true},
      {"ann", "joanna", true, false},
      {"@room", "look @room now", true, true},
      {"an*", "and then", true, true},
      {"", "", false, true},
      {"", "", true, true},                          // an empty word: a place between non-word characters
      {"", "a  b", true, true},
      {"", "ab", true, false},
      {"", "a b", true, false},
      {"Ö", "x ö y", true, false},                   // ASCII folding only
      {"ö", "x ö y", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(push_glob_match(c.pattern, c.value, c.word_boundary), c.expected)
        << c.pattern << " ~ " << c.value << (c.word_boundary ? " (words)" : "");
}

// An unescaped dot steps into a nested object, a backslash before a dot makes it part of the key,
// and a doubled backslash stands for one. The C++ literals double each backslash again:
// "content.x\\\\y" is the path content.x\\y, which names the key x\y.
TEST(PushEventValue, DottedKeysWithEscapes) {
  Json ev = {{"content", {{"m.relates_to", {{"rel_type", "m.replace"}}}, {"a", {{"b", 1}}}, {"x\\y", 2}}}};
  EXPECT_EQ(*push_event_value(ev, "content.m\\.relates_to.rel_type"), "m.replace");
  EXPECT_EQ(*push_event_value(ev, "content.a.b"), 1);
  EXPECT_EQ(*push_event_value(ev, "content.x\\\\y"), 2);
  EXPECT_EQ(push_event_value(ev, "content.m.relates_to.rel_type"), nullptr);  // unescaped dot: another path
  // content.a.b is the number 1, so there is nothing to step into for "c". The lookup answers null
  // here, just as it does for a key that is absent.
  EXPECT_EQ(push_event_value(ev, "content.a.b.c"), nullptr);
}

TEST(PushDefaults, WhatNotifiesAndHighlights) {
  // With no rule set given, the evaluator works from the default rules for this user, which is
  // what all the cases below rely on.
  PushRuleEvaluator rules(std::nullopt, kMe);
  const PushActions none{};
  const PushActions notify{.notify = true, .highlight = false, .sound = std::nullopt};
  const PushActions notify_sound{.notify = true, .highlight = false, .sound = "default"};
  // A mention of the user both highlights and plays a sound, whereas the room-wide mention below
  // highlights silently. Keeping the two apart shows which kind of rule decided.
  const PushActions mention{.notify = true, .highlight = true, .sound = "default"};
  const PushActions room_mention{.notify = true, .highlight = true, .sound = std::nullopt};

  // Several cases differ from a neighbour in one respect. "annual report" contains "ann" but not
  // as a word, so it is just a message. A sender at level 50 may notify the room under the default
  // requirement, but once the room asks for 100 the same level is too low, and the event falls
  // through to the plain message rule: it notifies without highlighting.
  struct Case {
    const char* what;
    Json event;
    PushRoomContext room;
    PushActions expected;
  } cases[] = {
      {"a message in a group", message("hello"), group(), notify},
      {"a message in a one-to-one room", message("hello"), group(2), notify_sound},
      {"an encrypted event", {{"type", "m.room.encrypted"}, {"sender", "@bob:example.org"}, {"content", Json::object()}},
       group(), notify},
      {"a notice", message("bot says", "@bot:example.org", {{"msgtype", "m.notice"}}), group(), none},
      {"an edit", message("* fixed", "@bob:example.org", {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$x"}}}}),
       group(), none},
      {"a reaction", {{"type", "m.reaction"}, {"sender", "@bob:example.org"}, {"content", Json::object()}}, group(), none},
      {"the own display name", message("ask ann lee about it"), group(), mention},
      {"the own localpart", message("ann: ping"), group(), mention},
      {"the localpart inside a word", message("annual report"), group(), notify},
      {"an intentional mention", message("hey", "@bob:example.org", {{"m.mentions", {{"user_ids", {kMe}}}}}), group(),
       mention},
      // With "m.mentions", the legacy name rules no longer apply.
      {"a name with m.mentions of someone else",
       message("ann lee", "@bob:example.org", {{"m.mentions", {{"user_ids", {"@carl:example.org"}}}}}), group(), notify},
      {"@room from an ordinary member", message("@room lunch"), group(), notify},
      {"@room from a moderator", message("@room lunch"),
       PushRoomContext{.room_id = "!r:example.org", .member_count = 5, .own_display_name = "", .sender_power_level = 50,
                       .notification_power_levels = {}},
       room_mention},
      {"a room mention needing 100",
       message("hey", "@bob:example.org", {{"m.mentions", {{"room", true}}}}),
       PushRoomContext{.room_id = "!r:example.org", .member_count = 5, .own_display_name = "", .sender_power_level = 50,
                       .notification_power_levels = {{"room", 100}}},
       notify},
      {"an invitation for me",
       {{"type", "m.room.member"}, {"state_key", kMe}, {"sender", "@bob:example.org"}, {"content", {{"membership", "invite"}}}},
       group(), notify_sound},
      {"someone else's join",
       {{"type", "m.room.member"}, {"state_key", "@carl:example.org"}, {"sender", "@carl:example.org"},
        {"content", {{"membership", "join"}}}},
       group(), none},
      {"an unknown event type", {{"type", "org.example.thing"}, {"sender", "@bob:example.org"}, {"content", Json::object()}},
       group(), none},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluated(rules, c.event, c.room), c.expected) << c.what;
}

// Each override rule here would capture every event if one check were missing. "future" would win
// if an unknown condition kind were skipped instead of failing the rule. "off" and
// ".m.rule.master" have no conditions to fail, so being disabled is all that keeps them from
// deciding.
TEST(PushUserRules, OrderKindsDisabledAndUnknownConditions) {
  // A rule set as the server sends it: a user's rules in front of some defaults.
  Json body = {{"global",
                {{"override",
                  {{{"rule_id", "future"}, {"enabled", true}, {"actions", {"notify", {{"set_tweak", "highlight"}}}},
                    {"conditions", {{{"kind", "org.example.unknown"}}}}},
                   {{"rule_id", "off"}, {"enabled", false}, {"actions", {"notify", {{"set_tweak", "highlight"}}}},
                    {"conditions", Json::array()}},
                   {{"rule_id", ".m.rule.master"}, {"default", true}, {"enabled", false}, {"actions", Json::array()},
                    {"conditions", Json::array()}}}},
                 {"content",
                  {{{"rule_id", "deploy"}, {"pattern", "deploy*"}, {"enabled", true},
                    {"actions", {"notify", {{"set_tweak", "highlight"}, {"value", true}}}}}}},
                 {"room", {{{"rule_id", "!quiet:example.org"}, {"enabled", true}, {"actions", {"dont_notify"}}}}},
                 {"sender", {{{"rule_id", "@boss:example.org"}, {"enabled", true},
                              {"actions", {"notify", {{"set_tweak", "sound"}, {"value", "bell"}}}}}}},
                 {"underride",
                  {{{"rule_id", ".m.rule.message"}, {"default", true}, {"enabled", true}, {"actions", {"notify"}},
                    {"conditions", {{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.message"}}}}},
                   {{"rule_id", "big"}, {"enabled", true}, {"actions", {"notify"}},
                    {"conditions", {{{"kind", "room_member_count"}, {"is", ">=10"}}}}}}}}}};
  auto set = parse_push_rules(body);
  // This has to be a fatal check, since value() is taken from the result on the next line.
  ASSERT_TRUE(set.ok());
  PushRuleEvaluator rules(std::move(set).value(), kMe);
  // Going through matching() means each expectation below also checks that the tree and the text
  // reading agree.
  auto rule_id = [&](const Json& ev, const PushRoomContext& room) { return rule_name(matching(rules, ev, room)); };
  EXPECT_EQ(rule_id(message("deployment done"), group()), "deploy");  // content before room and underride
  EXPECT_TRUE(rules.evaluate(message("deployment done"), group()).highlight);
  PushRoomContext quiet = group();
  // The plain message rule would match here too and notify. The room rule comes first, and its
  // match ends the search even though its action is not to notify.
  quiet.room_id = "!quiet:example.org";
  EXPECT_EQ(rule_id(message("hi"), quiet), "!quiet:example.org");
  EXPECT_FALSE(rules.evaluate(message("hi"), quiet).notify);
  // The sound name is passed on as the rule gives it, not reduced to "default". The sender rule
  // also has to win over the underride message rule, which sets no sound.
  EXPECT_EQ(rules.evaluate(message("hi", "@boss:example.org"), group()).sound, "bell");
  EXPECT_EQ(rule_id(message("hi"), group()), ".m.rule.message");
  // A topic event is no m.room.message, so the message rule cannot hide the result of "big". Its
  // condition is ">=10": 12 members satisfy it and 9 do not, which leaves no rule at all.
  const Json topic = {{"type", "m.room.topic"}, {"state_key", ""}, {"sender", "@bob:example.org"}, {"content", Json::object()}};
  EXPECT_EQ(rule_id(topic, group(12)), "big");
  EXPECT_EQ(rule_id(topic, group(9)), "none");
}

// One rule set whose rules each test one kind of condition, evaluated on events that tell
// them apart: which rule decides is the first whose conditions all hold, whatever order the
// conditions are written in and however many keys the set reads.
TEST(PushUserRules, EachConditionKindDecides) {
  // Returns its argument unchanged; the parameter type is the point, as it makes a braced list be
  // read as one Json condition.
  auto cond = [](Json c) { return c; };
  auto match = [](std::string_view key, std::string_view pattern) {
    return Json{{"kind", "event_match"}, {"key", key}, {"pattern", pattern}};
  };
  auto prop = [](std::string_view kind, std::string_view key, Json value) {
    return Json{{"kind", kind}, {"key", key}, {"value", std::move(value)}};
  };
  // A vector, not a Json: a braced list of one Json makes an array of it with g++ but a copy of
  // it with clang.
  auto override_rule = [](std::string id, std::vector<Json> conditions) {
    return Json{{"rule_id", std::move(id)}, {"enabled", true}, {"actions", {"notify"}}, {"conditions", Json(std::move(conditions))}};
  };
  Json overrides = Json::array({
      // The type test written last still decides for other types.
      override_rule("deploy_topic", {match("content.topic", "deploy ?? *"), match("type", "m.room.topic")}),
      override_rule("escaped_key", {match("content.org\\.example\\.tag", "urgent")}),
      override_rule("level", {prop("event_property_is", "content.level", 3)}),
      override_rule("flag_null", {prop("event_property_is", "content.flag", nullptr)}),
      override_rule("flag_false", {prop("event_property_is", "content.flag", false)}),
      override_rule("tagged", {prop("event_property_contains", "content.tags", "ops")}),
      override_rule("object_value", {prop("event_property_is", "content.level", {{"a", 1}})}),  // never holds
      override_rule("alert_from_mod",
                    {match("type", "org.example.alert"), cond({{"kind", "sender_notification_permission"}, {"key", "alert"}})}),
      override_rule("name", {match("type", "org.example.named"), cond({{"kind", "contains_display_name"}})}),
      override_rule("small_room", {match("type", "org.example.count"), cond({{"kind", "room_member_count"}, {"is", "<=3"}})}),
  });
  // Enough further keys that the event's values no longer fit the evaluator's first table.
  for (int i = 0; i < 20; ++i)
    overrides.push_back(override_rule("k" + std::to_string(i), {match("content.k" + std::to_string(i), "v*")}));
  // The overrides are copied in here, so rules have to be appended before this point. The content
  // pattern "re?ease*ok" is searched in the body on word boundaries: in "the RELEASE went ok" the
  // star covers " went ", while in "release is okay" the "ok" runs on into "ay" and does not
  // count.
  Json body = {{"global",
                {{"override", overrides},
                 {"content", {{{"rule_id", "wild"}, {"pattern", "re?ease*ok"}, {"enabled", true}, {"actions", {"notify"}}}}},
                 {"sender", {{{"rule_id", "@boss:example.org"}, {"enabled", true}, {"actions", {"notify"}}}}}}}};
  auto set = parse_push_rules(body);
  ASSERT_TRUE(set.ok());
  // A rule set that is passed in stands on its own, without the defaults being added. The case
  // "release is okay" depends on this: it expects "none", although the default message rule would
  // match it.
  PushRuleEvaluator rules(std::move(set).value(), kMe);

  // Type, sender and content are all these rules look at. Most cases use the type "x", which none
  // of the rules testing a type accepts, so the content key alone decides.
  auto event = [](std::string type, Json content, std::string sender = "@bob:example.org") {
    return Json{{"type", std::move(type)}, {"sender", std::move(sender)}, {"content", std::move(content)}};
  };
  // The level equals the one required for "alert", which shows that reaching it is enough. In a
  // plain group() the sender has 0 and no entry exists for the key, so the default of 50 applies
  // and the rule fails.
  PushRoomContext mod = group();
  mod.sender_power_level = 20;
  mod.notification_power_levels = {{"alert", 20}};
  // A display name holding a glob character, to show that names are matched literally. "Axxn"
  // would match if the star were a wildcard; "a*n says" matches because case is still ignored.
  PushRoomContext star = group();
  star.own_display_name = "A*n";
  struct Case {
    const char* what;
    Json event;
    PushRoomContext room;
    const char* expected;
  } cases[] = {
      {"a glob on another key", event("m.room.topic", {{"topic", "Deploy v2 tonight"}}), group(), "deploy_topic"},
      {"'?' is exactly one character", event("m.room.topic", {{"topic", "deploy v22 tonight"}}), group(), "none"},
      {"the right glob, the wrong type", event("m.room.name", {{"topic", "deploy v2 tonight"}}), group(), "none"},
      {"no word boundaries off the body", event("m.room.topic", {{"topic", "xdeploy v2 x"}}), group(), "none"},
      {"an escaped dot in a key", event("x", {{"org.example.tag", "URGENT"}}), group(), "escaped_key"},
      {"the unescaped path is another key", event("x", {{"org", {{"example", {{"tag", "urgent"}}}}}}), group(), "none"},
      {"an integer value", event("x", {{"level", 3}}), group(), "level"},
      {"an integer is no string", event("x", {{"level", "3"}}), group(), "none"},
      {"a null value", event("x", {{"flag", nullptr}}), group(), "flag_null"},
      {"a missing value is not null", event("x", Json::object()), group(), "none"},
      {"false is not null", event("x", {{"flag", false}}), group(), "flag_false"},
      {"contained in an array", event("x", {{"tags", {"dev", "ops"}}}), group(), "tagged"},
      {"a string is no array", event("x", {{"tags", "ops"}}), group(), "none"},
      {"a sender at the key's level", event("org.example.alert", Json::object()), mod, "alert_from_mod"},
      {"a sender below the default 50", event("org.example.alert", Json::object()), group(), "none"},
      {"the display name on word boundaries", event("org.example.named", {{"body", "hi, ann lee!"}}), group(), "name"},
      {"the display name inside a word", event("org.example.named", {{"body", "joann leeway"}}), group(), "none"},
      {"a '*' in a name is no wildcard", event("org.example.named", {{"body", "Axxn"}}), star, "none"},
      {"a '*' in a name matches itself", event("org.example.named", {{"body", "a*n says"}}), star, "name"},
      {"a room small enough", event("org.example.count", Json::object()), group(3), "small_room"},
      {"a room too big", event("org.example.count", Json::object()), group(4), "none"},
      {"the last of many keys", event("x", {{"k19", "value"}}), group(), "k19"},
      {"an early key among many", event("x", {{"k19", "nope"}, {"k2", "v"}}), group(), "k2"},
      {"a content glob", event("m.room.message", {{"body", "the RELEASE went ok"}}), group(), "wild"},
      {"a content glob inside a word", event("m.room.message", {{"body", "release is okay"}}), group(), "none"},
      {"a sender rule", event("x", Json::object(), "@boss:example.org"), group(), "@boss:example.org"},
      {"a sender that is no string", {{"type", "x"}, {"sender", 7}, {"content", Json::object()}}, group(), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_name(matching(rules, c.event, c.room)), c.expected) << c.what;
}

// A bare number means equality, like "==". Text that does not parse as a whole makes the condition
// fail, not hold: ">=" lacks its number, and "2 " has a trailing space, so it fails even with
// exactly 2 members.
TEST(PushConditions, RoomMemberCountForms) {
  struct Case {
    const char* is;
    int64_t members;
    bool expected;
  } cases[] = {{"2", 2, true}, {"==2", 3, false}, {"<3", 2, true}, {"<3", 3, false}, {">3", 4, true},
               {"<=3", 3, true}, {">=3", 2, false}, {"x", 2, false}, {">=", 2, false}, {"2 ", 2, false}};
  for (const auto& c : cases) {
    // The rule is put together by hand, without parse_push_rules. Its enabled flag is left at the
    // default, which has to be on for the true cases to pass. The set is built afresh in each
    // round because the evaluator takes it by move.
    PushRuleset set;
    PushRule r;
    r.kind = PushRuleKind::Override;
    r.rule_id = "count";
    r.actions = Json::array({"notify"});
    r.conditions = Json::array({{{"kind", "room_member_count"}, {"is", c.is}}});
    set.rules.push_back(r);
    PushRuleEvaluator rules(std::move(set), kMe);
    // The set holds a single rule, so notify says directly whether its condition held; when it
    // fails, no rule matches and nothing notifies.
    EXPECT_EQ(evaluated(rules, message("x"), group(c.members)).notify, c.expected) << c.is << " with " << c.members;
  }
}

// Texts as the server may send them, read both ways: what a tree cannot show (duplicate
// keys, numbers of other kinds, values of the wrong type at a key) decides the same.
TEST(PushTextAndTree, SameRuleOverEitherReading) {
  auto match = [](std::string_view key, std::string_view pattern) {
    return Json{{"kind", "event_match"}, {"key", key}, {"pattern", pattern}};
  };
  auto prop = [](std::string_view kind, std::string_view key, Json value) {
    return Json{{"kind", kind}, {"key", key}, {"value", std::move(value)}};
  };
  // A vector, not a Json: a braced list of one Json makes an array of it with g++ but a copy of
  // it with clang.
  auto override_rule = [](std::string id, std::vector<Json> conditions) {
    return Json{{"rule_id", std::move(id)}, {"enabled", true}, {"actions", {"notify"}}, {"conditions", Json(std::move(conditions))}};
  };
  // The user's rules in front of the server defaults (mentions, @room, one-to-one, ...).
  Json overrides = Json::array({
      override_rule("level3", {prop("event_property_is", "content.level", 3)}),
      override_rule("big", {prop("event_property_is", "content.big", Json(uint64_t{18446744073709551615ULL}))}),
      override_rule("on", {prop("event_property_is", "content.on", true)}),
      override_rule("none", {prop("event_property_is", "content.none", nullptr)}),
      override_rule("ops", {prop("event_property_contains", "content.tags", "ops")}),
      override_rule("seven", {prop("event_property_contains", "content.nums", 7)}),
      override_rule("deep", {match("content.a\\.b.c\\\\d", "x*")}),
      override_rule("topic", {match("type", "m.room.topic"), match("content.topic", "dep?oy *")}),
  });
  Json body = {{"global", {{"override", overrides}}}};
  auto set = parse_push_rules(body);
  ASSERT_TRUE(set.ok());
  // parse_push_rules keeps the user's rules; the defaults follow them.
  PushRuleset rules_set = std::move(set).value();
  // Appending is what gives the user precedence: among rules of one kind the earlier decides, so
  // the user's overrides are tried before the default ones. With content {"level":3} the result is
  // "level3", although .m.rule.message further down holds as well.
  for (PushRule& r : PushRuleEvaluator::default_rules(kMe).rules) rules_set.rules.push_back(std::move(r));
  PushRuleEvaluator rules(std::move(rules_set), kMe);

  // Level 50 just meets the default requirement for notifying a room, as group() lists no levels
  // of its own. The same texts sent from a plain group() show the refusal.
  PushRoomContext moderator = group();
  moderator.sender_power_level = 50;
  // The common members without the enclosing braces, so a case can add content twice or with the
  // wrong type. In raw strings backslashes belong to the JSON: "c\\d" there is the key c\d, which
  // the "deep" rule, an ordinary literal, has to write with four backslashes.
  const std::string msg = R"("type":"m.room.message","sender":"@bob:example.org","event_id":"$e")";
  // Numbers compare by value, so 3.0 equals 3, while 3.5, -3 and the string "3" do not, and 1 is
  // not true. 18446744073709551615 is the largest unsigned 64-bit value, beyond the signed range.
  // Contains looks at direct elements, so [["ops"]] fails. A value of the wrong type fails that
  // condition alone: with a string as content, the message rule still holds through the event's
  // type.
  struct Case {
    const char* what;
    // Kept as text because a Json tree could not carry the duplicate keys: the last one would
    // already have replaced the others, and 3.0 or an integer would depend on how dump_json writes
    // it.
    std::string text;
    PushRoomContext room;
    const char* expected;
  } cases[] = {
      {"a plain message", "{" + msg + R"(,"content":{"msgtype":"m.text","body":"hi"}})", group(), ".m.rule.message"},
      {"one-to-one", "{" + msg + R"(,"content":{"body":"hi"}})", group(2), ".m.rule.room_one_to_one"},
      {"the last of duplicate types", R"({"type":"m.room.message","type":"m.reaction","sender":"@b:x","content":{}})",
       group(), ".m.rule.reaction"},
      {"the last of duplicate contents",
       "{" + msg + R"(,"content":{"msgtype":"m.notice"},"content":{"msgtype":"m.text","body":"x"}})", group(),
       ".m.rule.message"},
      {"the last of duplicate values", "{" + msg + R"(,"content":{"level":3,"level":4}})", group(), ".m.rule.message"},
      {"an integer", "{" + msg + R"(,"content":{"level":3}})", group(), "level3"},
      {"a float of the same value", "{" + msg + R"(,"content":{"level":3.0}})", group(), "level3"},
      {"a float of another value", "{" + msg + R"(,"content":{"level":3.5}})", group(), ".m.rule.message"},
      {"a negative integer", "{" + msg + R"(,"content":{"level":-3}})", group(), ".m.rule.message"},
      {"a string of digits", "{" + msg + R"(,"content":{"level":"3"}})", group(), ".m.rule.message"},
      {"an integer beyond int64", "{" + msg + R"(,"content":{"big":18446744073709551615}})", group(), "big"},
      {"true", "{" + msg + R"(,"content":{"on":true}})", group(), "on"},
      {"1 is not true", "{" + msg + R"(,"content":{"on":1}})", group(), ".m.rule.message"},
      {"null", "{" + msg + R"(,"content":{"none":null}})", group(), "none"},
      {"an object is not null", "{" + msg + R"(,"content":{"none":{}}})", group(), ".m.rule.message"},
      {"contained", "{" + msg + R"(,"content":{"tags":["dev",1,null,"ops"]}})", group(), "ops"},
      {"contained as a number", "{" + msg + R"(,"content":{"nums":[1,7.0]}})", group(), "seven"},
      {"nested arrays do not count", "{" + msg + R"(,"content":{"tags":[["ops"]]}})", group(), ".m.rule.message"},
      {"escaped dots and backslashes", "{" + msg + R"(,"content":{"a.b":{"c\\d":"xyz"}}})", group(), "deep"},
      {"the unescaped path", "{" + msg + R"(,"content":{"a":{"b":{"c\\d":"xyz"}}}})", group(), ".m.rule.message"},
      {"a glob over another key", R"({"type":"m.room.topic","state_key":"","sender":"@b:x","content":{"topic":"DEPLOY now"}})",
       group(), "topic"},
      {"a glob over a number", R"({"type":"m.room.topic","state_key":"","sender":"@b:x","content":{"topic":5}})", group(),
       "none"},
      {"a notice", "{" + msg + R"(,"content":{"msgtype":"m.notice","body":"ann"}})", group(), ".m.rule.suppress_notices"},
      {"an intentional mention", "{" + msg + R"(,"content":{"body":"x","m.mentions":{"user_ids":["@ann:example.org"]}}})",
       group(), ".m.rule.is_user_mention"},
      {"user_ids that are no array", "{" + msg + R"(,"content":{"body":"x","m.mentions":{"user_ids":"@ann:example.org"}}})",
       group(), ".m.rule.message"},
      {"m.mentions that is no object: the name rules still hold", "{" + msg + R"(,"content":{"body":"ann lee","m.mentions":1}})",
       group(), ".m.rule.contains_display_name"},
      {"m.mentions silences the name rules", "{" + msg + R"(,"content":{"body":"ann lee","m.mentions":{}}})", group(),
       ".m.rule.message"},
      {"the display name", "{" + msg + R"(,"content":{"body":"Ann Lee, look"}})", group(), ".m.rule.contains_display_name"},
      {"a body that is no string", "{" + msg + R"(,"content":{"body":["ann lee"]}})", group(), ".m.rule.message"},
      {"the localpart", "{" + msg + R"(,"content":{"body":"ping ann"}})", group(), ".m.rule.contains_user_name"},
      {"a room mention from a moderator", "{" + msg + R"(,"content":{"body":"x","m.mentions":{"room":true}}})", moderator,
       ".m.rule.is_room_mention"},
      {"a room mention from a member", "{" + msg + R"(,"content":{"body":"x","m.mentions":{"room":true}}})", group(),
       ".m.rule.message"},
      {"room: 1 is no room mention", "{" + msg + R"(,"content":{"body":"x","m.mentions":{"room":1}}})", moderator,
       ".m.rule.message"},
      {"@room from a moderator", "{" + msg + R"(,"content":{"body":"@room: lunch"}})", moderator, ".m.rule.roomnotif"},
      {"an edit", "{" + msg + R"(,"content":{"body":"x","m.relates_to":{"rel_type":"m.replace","event_id":"$a"}}})", group(),
       ".m.rule.suppress_edits"},
      {"an invitation", R"({"type":"m.room.member","state_key":"@ann:example.org","sender":"@b:x","content":{"membership":"invite"}})",
       group(), ".m.rule.invite_for_me"},
      {"a tombstone", R"({"type":"m.room.tombstone","state_key":"","sender":"@b:x","content":{}})", group(),
       ".m.rule.tombstone"},
      {"a sender that is no string", R"({"type":"m.room.message","sender":7,"content":{"body":"hi"}})", group(),
       ".m.rule.message"},
      {"content that is no object", R"({"type":"m.room.message","sender":"@b:x","content":"ann lee"})", group(),
       ".m.rule.message"},
      {"no object at all", R"(["m.room.message"])", group(), "none"},
  };
  // Calls matching_text, not matching, so the text reaches both readings exactly as written above,
  // without passing through dump_json first.
  for (const auto& c : cases) EXPECT_EQ(rule_name(matching_text(rules, c.text, c.room)), c.expected) << c.what;
}

}  // namespace
}  // namespace mvx::matrix
