/*
 * Translates between Matrix push rules and notification modes, and keeps a local rule set that the
 * reads use. A write goes to the server first and then through changed(), which fetches the whole
 * set and replaces the local copy, so the copy is never patched by hand. The mutex covers only the
 * copy: methods that need the rules around a request take a snapshot or a short lock. The free
 * functions hold the reading logic and work on a rule set passed to them, with no lock.
 */
#include "platform/matrix/notification_settings.h"

#include <fmt/format.h>

#include "platform/matrix/ids.h"

namespace mvx::matrix {

namespace {

// Actions may mix strings and objects, so the type is tested before get(). For ["notify",
// {"set_tweak": "sound"}] the result is true; an empty or non-array value gives false.
bool has_notify(const Json& actions) {
  if (!actions.is_array()) return false;
  for (const auto& a : actions)
    if (a.is_string() && a.get<std::string>() == "notify") return true;
  return false;
}

// A server default rule counts as absent here, so callers do not take it for the room's own rule.
const PushRule* user_rule(const PushRuleset& rules, PushRuleKind kind, std::string_view id) {
  const PushRule* r = rules.find(kind, id);
  return r && !r->is_default ? r : nullptr;
}

// A group room gets ["notify"] alone; a one-to-one room also gets the default sound tweak.
Json all_messages_actions(bool one_to_one) {
  Json a = Json::array({"notify"});
  if (one_to_one) a.push_back(Json{{"set_tweak", "sound"}, {"value", "default"}});
  return a;
}

// Turns a 404 into the error that is_rule_not_found() recognises, and passes success and other
// failures through unchanged.
Status not_found_or(Status st, PushRuleKind kind, std::string_view rule_id) {
  if (!st.ok() && st.error().http_status == 404) return rule_not_found_error(kind, rule_id);
  return st;
}

}  // namespace

bool is_rule_not_found(const Error& e) { return e.errcode == kRuleNotFound; }

Error rule_not_found_error(PushRuleKind kind, std::string_view rule_id) {
  Error e(ErrorKind::Generic, fmt::format("{}: {}/{}", kRuleNotFound, push_rule_kind_name(kind), rule_id));
  // is_rule_not_found() compares this field, not the message, so the message can carry the kind
  // and rule id.
  e.errcode = std::string(kRuleNotFound);
  return e;
}

std::string_view default_mode_rule_id(bool encrypted, bool one_to_one) {
  if (one_to_one) return encrypted ? ".m.rule.encrypted_room_one_to_one" : ".m.rule.room_one_to_one";
  return encrypted ? ".m.rule.encrypted" : ".m.rule.message";
}

Result<std::string> checked_rule_id_part(std::string_view id, bool user) {
  if (user) {
    MVX_TRY(UserId::parse(id));
  } else {
    MVX_TRY(RoomId::parse(id));
  }
  // The id also serves as an event_match pattern, where a glob character would widen the match:
  // "!a*:hs" would cover "!ab:hs" too. A slash would add a separator to the rule's path.
  if (id.find_first_of("*?[]/\\") != std::string_view::npos)
    return make_error(fmt::format("идентификатор не годится для push-правила: {}", id));
  return std::string(id);
}

std::optional<RoomNotificationMode> room_mode_in(const PushRuleset& rules, std::string_view room_id) {
  // Override comes before room because push rules are evaluated in that order, so a mute wins
  // while both exist. A disabled override, or one that notifies, is passed over and the room rule
  // decides.
  if (const PushRule* o = user_rule(rules, PushRuleKind::Override, room_id); o && o->enabled && !has_notify(o->actions))
    return RoomNotificationMode::Mute;
  if (const PushRule* r = user_rule(rules, PushRuleKind::Room, room_id); r && r->enabled)
    return has_notify(r->actions) ? RoomNotificationMode::AllMessages : RoomNotificationMode::MentionsAndKeywords;
  // Empty means that neither rule sets a mode; the caller can then fall back to default_mode_in().
  return std::nullopt;
}

RoomNotificationMode default_mode_in(const PushRuleset& rules, bool encrypted, bool one_to_one) {
  const PushRule* r = rules.find(PushRuleKind::Underride, default_mode_rule_id(encrypted, one_to_one));
  // A missing or disabled rule reads the same as one without "notify". Mute is never returned for
  // a class default.
  return r && r->enabled && has_notify(r->actions) ? RoomNotificationMode::AllMessages
                                                   : RoomNotificationMode::MentionsAndKeywords;
}

NotificationSettings::NotificationSettings(std::shared_ptr<Client> client, PushRuleset rules)
    : m_client(std::move(client)), m_rules(std::move(rules)) {}

void NotificationSettings::adopt(PushRuleset rules) {
  std::lock_guard g(m_mu);
  m_rules = std::move(rules);
}

Status NotificationSettings::reload(const Context& ctx) {
  // The request runs before adopt() takes the lock. If it fails, the previous copy stays in place.
  auto rules = MVX_TRY(get_push_rules(ctx, *m_client));
  adopt(std::move(rules));
  return ok_status();
}

// Runs after the server has accepted a write, so an error from here concerns the read-back and
// does not mean that the change was refused.
Status NotificationSettings::changed(const Context& ctx) { return reload(ctx); }

// Returns a copy, which callers can walk without the lock while adopt() replaces the original.
PushRuleset NotificationSettings::rules() const {
  std::lock_guard g(m_mu);
  return m_rules;
}

std::optional<RoomNotificationMode> NotificationSettings::user_defined_room_mode(std::string_view room_id) const {
  std::lock_guard g(m_mu);
  return room_mode_in(m_rules, room_id);
}

RoomNotificationMode NotificationSettings::default_room_mode(bool encrypted, bool one_to_one) const {
  std::lock_guard g(m_mu);
  return default_mode_in(m_rules, encrypted, one_to_one);
}

Result<bool> NotificationSettings::is_rule_enabled(PushRuleKind kind, std::string_view rule_id) const {
  std::lock_guard g(m_mu);
  const PushRule* r = m_rules.find(kind, rule_id);
  if (!r) return rule_not_found_error(kind, rule_id);
  return r->enabled;
}

Status NotificationSettings::set_room_mode(const Context& ctx, std::string_view room_id, RoomNotificationMode mode) {
  const std::string id = MVX_TRY(checked_rule_id_part(room_id, false));
  // Snapshot from before the write; it decides below whether an opposite rule has to be deleted.
  const PushRuleset now = rules();
  if (mode == RoomNotificationMode::Mute) {
    NewPushRule mute{.kind = PushRuleKind::Override, .rule_id = id, .actions = Json::array(),
                     .conditions = Json::array({Json{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", id}}})};
    // The new rule is stored before the old one is deleted. If this request fails, the room's
    // earlier rules are untouched and there is no moment without a rule.
    MVX_TRY(put_push_rule(ctx, *m_client, mute));
    if (user_rule(now, PushRuleKind::Room, id)) {
      auto st = not_found_or(delete_push_rule(ctx, *m_client, PushRuleKind::Room, id), PushRuleKind::Room, id);
      // A rule that is already gone is the wanted end state, so not-found is ignored here.
      if (!st.ok() && !is_rule_not_found(st.error())) return st;
    }
  } else {
    Json actions = mode == RoomNotificationMode::AllMessages
                       ? Json::array({"notify", Json{{"set_tweak", "sound"}, {"value", "default"}}})
                       : Json::array();
    MVX_TRY(put_push_rule(ctx, *m_client, {.kind = PushRuleKind::Room, .rule_id = id, .actions = std::move(actions)}));
    // user_rule() does not look at `enabled`, so a disabled override is removed as well.
    if (user_rule(now, PushRuleKind::Override, id)) {
      auto st = not_found_or(delete_push_rule(ctx, *m_client, PushRuleKind::Override, id), PushRuleKind::Override, id);
      if (!st.ok() && !is_rule_not_found(st.error())) return st;
    }
  }
  return changed(ctx);
}

Status NotificationSettings::delete_user_defined_room_rules(const Context& ctx, std::string_view room_id) {
  const PushRuleset now = rules();
  bool any = false;
  // Walks the snapshot, since the requests inside the loop must run without the lock.
  for (const PushRule& r : now.rules) {
    if (r.is_default || r.rule_id != room_id) continue;
    // Sender and content rules are left alone even if their id equals the room id.
    if (r.kind != PushRuleKind::Override && r.kind != PushRuleKind::Room && r.kind != PushRuleKind::Underride) continue;
    auto st = not_found_or(delete_push_rule(ctx, *m_client, r.kind, r.rule_id), r.kind, r.rule_id);
    if (!st.ok() && !is_rule_not_found(st.error())) return st;
    // Set after a not-found answer too: the local copy still listed that rule, so it needs the
    // read-back.
    any = true;
  }
  if (!any) return ok_status();
  return changed(ctx);
}

Status NotificationSettings::set_default_room_mode(const Context& ctx, bool encrypted, bool one_to_one,
                                                   RoomNotificationMode mode) {
  const std::string_view id = default_mode_rule_id(encrypted, one_to_one);
  const bool all = mode == RoomNotificationMode::AllMessages;
  MVX_TRY(not_found_or(
      set_push_rule_actions(ctx, *m_client, PushRuleKind::Underride, id, all ? all_messages_actions(one_to_one) : Json::array()),
      PushRuleKind::Underride, id));
  // "notify" has no effect in a disabled rule, so it is switched on as well. The other modes skip
  // this, because a disabled rule already reads as MentionsAndKeywords.
  if (all) {
    bool enabled = true;
    {
      // The inner block releases the lock before the next request. A rule absent from the local
      // copy is taken as enabled, so no second request follows.
      std::lock_guard g(m_mu);
      if (const PushRule* r = m_rules.find(PushRuleKind::Underride, id)) enabled = r->enabled;
    }
    if (!enabled)
      MVX_TRY(not_found_or(set_push_rule_enabled(ctx, *m_client, PushRuleKind::Underride, id, true),
                           PushRuleKind::Underride, id));
  }
  return changed(ctx);
}

Status NotificationSettings::set_rule_enabled(const Context& ctx, PushRuleKind kind, std::string_view rule_id,
                                              bool enabled) {
  MVX_TRY(not_found_or(set_push_rule_enabled(ctx, *m_client, kind, rule_id, enabled), kind, rule_id));
  return changed(ctx);
}

Status NotificationSettings::put_rule(const Context& ctx, const NewPushRule& rule) {
  MVX_TRY(put_push_rule(ctx, *m_client, rule));
  return changed(ctx);
}

Status NotificationSettings::delete_rule(const Context& ctx, PushRuleKind kind, std::string_view rule_id) {
  auto st = not_found_or(delete_push_rule(ctx, *m_client, kind, rule_id), kind, rule_id);
  // Not-found is returned to the caller here, without a read-back.
  if (!st.ok()) return st;
  return changed(ctx);
}

}  // namespace mvx::matrix
