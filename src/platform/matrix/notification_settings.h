// Notification settings: the user's push rules read as per-room modes, the default modes of
// the four classes of rooms and rule switches, over a local copy of the rule set.
//
//   NotificationSettings settings(client, MVX_TRY(get_push_rules(ctx, *client)));
//   settings.adopt(sync_copy);                                  // a newer copy from sync
//   auto own = settings.user_defined_room_mode("!r:hs");         // local, no request
//   MVX_TRY(settings.set_room_mode(ctx, "!r:hs", RoomNotificationMode::Mute));
//
// Room modes as push rules: mute is an override rule whose id is the room id, matching the
// room and with no action; "all messages" and "mentions and keywords" are a room rule whose id
// is the room id, with "notify" or with no action (the server's mention and keyword rules come
// first, so they still notify). Class defaults are the server's underride rules
// ".m.rule.message", ".m.rule.encrypted", ".m.rule.room_one_to_one" and
// ".m.rule.encrypted_room_one_to_one": "all messages" when enabled with "notify", otherwise
// "mentions and keywords".
//
// Writes go to the homeserver; after each change the rule set is read back from the server
// and becomes the local copy, so reads right after a write see it. A rule the local copy does
// not have, or the server answers 404 for, fails with kRuleNotFound (is_rule_not_found()).
// Ids that go into rule ids or glob patterns must pass checked_rule_id_part().
//
// Threads: every member may be called from any thread; the local copy's lock is never held
// across a request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/matrix/push_rules.h"

namespace mvx::matrix {

enum class RoomNotificationMode { AllMessages, MentionsAndKeywords, Mute };

inline constexpr std::string_view kRuleNotFound = "push rule not found";
bool is_rule_not_found(const Error& e);
Error rule_not_found_error(PushRuleKind kind, std::string_view rule_id);

// The underride rule that holds the default of a class of rooms.
std::string_view default_mode_rule_id(bool encrypted, bool one_to_one);

// A Matrix user id (`user`) or room id that may be placed into a rule id or an event_match
// pattern: it must parse, and may hold no glob character ("*", "?", "[", "]") and no "/" or
// "\". The id itself, or the parser's (or our) error.
Result<std::string> checked_rule_id_part(std::string_view id, bool user);

class NotificationSettings {
 public:
  NotificationSettings(std::shared_ptr<Client> client, PushRuleset rules);

  // Takes a newer copy of the rules (sync's "m.push_rules").
  void adopt(PushRuleset rules);
  // Reads the rules from the server and takes them.
  Status reload(const Context& ctx);
  PushRuleset rules() const;

  // --- reads of the local copy ---
  std::optional<RoomNotificationMode> user_defined_room_mode(std::string_view room_id) const;
  RoomNotificationMode default_room_mode(bool encrypted, bool one_to_one) const;
  Result<bool> is_rule_enabled(PushRuleKind kind, std::string_view rule_id) const;

  // --- writes ---
  // Replaces the room's own rules with the ones of `mode`.
  Status set_room_mode(const Context& ctx, std::string_view room_id, RoomNotificationMode mode);
  // Deletes the room's own rules (nothing is sent when it has none).
  Status delete_user_defined_room_rules(const Context& ctx, std::string_view room_id);
  Status set_default_room_mode(const Context& ctx, bool encrypted, bool one_to_one, RoomNotificationMode mode);
  Status set_rule_enabled(const Context& ctx, PushRuleKind kind, std::string_view rule_id, bool enabled);
  // A user rule added or replaced, or deleted (a rule the server does not have fails with
  // kRuleNotFound; the caller decides whether that counts as done).
  Status put_rule(const Context& ctx, const NewPushRule& rule);
  Status delete_rule(const Context& ctx, PushRuleKind kind, std::string_view rule_id);

 private:
  Status changed(const Context& ctx);  // reads the rules back after a change

  std::shared_ptr<Client> m_client;
  mutable std::mutex m_mu;  // guards m_rules; never held across a request
  PushRuleset m_rules;
};

// The mode of a room's own rules in `rules`, without a settings object.
std::optional<RoomNotificationMode> room_mode_in(const PushRuleset& rules, std::string_view room_id);
RoomNotificationMode default_mode_in(const PushRuleset& rules, bool encrypted, bool one_to_one);

}  // namespace mvx::matrix
