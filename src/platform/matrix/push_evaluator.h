// Evaluating push rules on the client: which events of a room notify the user and which of
// them highlight, decided locally from the user's rule set as a homeserver would.
//
//   PushRuleEvaluator rules(ruleset_or_nothing, own_user_id);  // nothing: the default rule set
//   PushRoomContext room{.room_id = id, .member_count = 5, .own_display_name = "Ann", .sender_power_level = 0,
//                        .notification_power_levels = {{"room", 50}}};
//   PushActions a = rules.evaluate(event_json, room);
//   if (a.notify) ++unread_notifications; if (a.highlight) ++highlights;
//
// Rules are tried by kind (override, content, room, sender, underride), each kind in the rule
// set's order; disabled rules are skipped and the first rule whose conditions all hold gives
// the actions. An event that no rule matches does not notify. Without the user's rule set
// (no "m.push_rules" account data yet) the server-default rules of the client-server API are
// used, with the user id's localpart as the pattern of ".m.rule.contains_user_name".
//
// Conditions: event_match (a glob with '*' and '?' matched case-insensitively against the whole
// string at a dotted key, "content.body" on word boundaries), event_property_is and
// event_property_contains (exact scalar values at a dotted key; "\." escapes a dot in a key),
// contains_display_name (the own room display name in "content.body", on word boundaries),
// room_member_count ("2", "==2", "<2", ">2", "<=2", ">=2") and sender_notification_permission
// (the sender's power level reaches the room's level for the key, 50 by default). A condition
// of an unknown kind never holds, so the rule does not match. An event with "m.mentions" in its
// content skips the legacy mention rules (".m.rule.contains_display_name",
// ".m.rule.contains_user_name", ".m.rule.roomnotif").
//
// Actions: "notify" notifies; "dont_notify" and "coalesce" are treated as no action; the tweak
// "highlight" (value true when absent) highlights and "sound" names the sound. The sender's own
// events are the caller's to leave out (a homeserver never notifies a sender).
//
// Case folding is ASCII only: letters outside ASCII compare as they are and count as word
// characters.
//
// The rule set is read once when the evaluator is built (conditions parsed, keys split into
// paths, actions decoded); evaluating an event looks each of its values up at most once and
// tests a rule's event type before its other conditions. Over a JsonView of an event's parsed
// text (Event::peek_view) the answers are those over its tree, without building the tree.
//
// Threads: an evaluator is immutable once built; evaluate() may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/json_util.h"
#include "platform/matrix/push_rules.h"

namespace mvx::matrix {

class JsonView;

namespace detail {
struct CompiledPushRules;
}

// What the rules need to know about the event's room.
struct PushRoomContext {
  std::string room_id{};                   // for room rules (timeline events may not carry it)
  int64_t member_count = 0;                // joined members
  std::string own_display_name{};          // the user's display name in the room ("" for none)
  int64_t sender_power_level = 0;
  // "notifications" of the room's power levels; a key not listed needs 50.
  std::map<std::string, int64_t, std::less<>> notification_power_levels{};
};

struct PushActions {
  bool notify = false;
  bool highlight = false;
  std::optional<std::string> sound{};
  bool operator==(const PushActions&) const = default;
};

class PushRuleEvaluator {
 public:
  // `rules`: the user's rule set as the server keeps it; nothing for the default rule set.
  PushRuleEvaluator(std::optional<PushRuleset> rules, std::string own_user_id);

  PushActions evaluate(const Json& event, const PushRoomContext& room) const;
  // The rule that gives the actions, or nothing when none matches.
  const PushRule* matching_rule(const Json& event, const PushRoomContext& room) const;
  // The same over a view of the event (its tree, or its text as simdjson parsed it): the same
  // answers as over the event's tree.
  PushActions evaluate_view(const JsonView& event, const PushRoomContext& room) const;
  const PushRule* matching_rule_view(const JsonView& event, const PushRoomContext& room) const;

  const PushRuleset& rules() const { return m_rules; }
  const std::string& own_user_id() const { return m_own; }

  // The server-default rule set for a user (the client-server API's predefined rules).
  static PushRuleset default_rules(std::string_view own_user_id);
  // The actions of a rule's action list.
  static PushActions actions_of(const Json& actions);

 private:
  PushRuleset m_rules;
  std::string m_own;
  // The rule set read once: conditions parsed, keys split, globs prepared, actions decoded.
  std::shared_ptr<const detail::CompiledPushRules> m_compiled;
};

// A glob ('*' any run, '?' one character) matched case-insensitively against the whole of
// `value`, or, with `word_boundary`, against any part of it bounded by non-word characters or
// its ends.
bool push_glob_match(std::string_view pattern, std::string_view value, bool word_boundary = false);

// The value at a dotted key ("content.m\.relates_to.rel_type") of an event, or nullptr.
const Json* push_event_value(const Json& event, std::string_view dotted_key);

}  // namespace mvx::matrix
