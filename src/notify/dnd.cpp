#include "notify/dnd.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "notify/notify_common.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/ids.h"
#include "rooms/people_dto.h"
#include "session/account_data.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace mvx::notify {

namespace {

using matrix::Json;
using matrix::NewPushRule;
using matrix::PushRuleKind;
using OJson = nlohmann::ordered_json;

Json sound_notify(bool highlight) {
  Json a = Json::array({"notify", Json{{"set_tweak", "sound"}, {"value", "default"}}});
  if (highlight) a.push_back(Json{{"set_tweak", "highlight"}});
  return a;
}

std::string allow_rule_id(bool user, std::string_view id) {
  return std::string(user ? kAllowUserPrefix : kAllowRoomPrefix) + std::string(id);
}

std::string_view kind_name(bool user) { return user ? "user" : "room"; }

Status put_allow_rule(const Context& ctx, matrix::NotificationSettings& settings, bool user, const std::string& id) {
  auto st = settings.put_rule(ctx, dnd_allow_rule(user, id));
  if (!st.ok()) {
    fmt::print(stderr, "[notifications] DND allow rule put failed: {}\n", st.error().message);
    return make_error("push-правило исключения не установлено: " + st.error().message);
  }
  fmt::print(stderr, "[notifications] DND allow rule put: {}={}\n", kind_name(user), id);
  return ok_status();
}

// A rule the server no longer has counts as deleted; any other answer is the failure.
Status delete_own_rule(const Context& ctx, matrix::NotificationSettings& settings, std::string_view rule_id) {
  auto st = settings.delete_rule(ctx, PushRuleKind::Override, rule_id);
  if (!st.ok() && !matrix::is_rule_not_found(st.error())) return st;
  return ok_status();
}

// What removing the do-not-disturb rules did.
struct RulesRemoved {
  std::optional<Error> silence;  // the catch-all could not be deleted: nothing else was
  std::optional<Error> left;     // the catch-all went, some rule after it did not
};

// Deletes every do-not-disturb rule of ours that the server has.
Result<RulesRemoved> remove_dnd_rules(const Context& ctx, matrix::NotificationSettings& settings) {
  MVX_TRY(settings.reload(ctx));
  std::vector<std::string> ids;
  for (const auto& r : settings.rules().rules)
    if (r.kind == PushRuleKind::Override && !r.is_default && r.rule_id.starts_with(kDndRulePrefix))
      ids.push_back(r.rule_id);
  // The catch-all first: while it silences, every exception stays in place. When it cannot be
  // deleted nothing else is, and do-not-disturb goes on as it was, exceptions and all. Once it
  // is gone each of the others is tried, and the first failure among them is answered.
  std::stable_partition(ids.begin(), ids.end(), [](const std::string& id) { return id == kDndSilenceRule; });
  RulesRemoved out;
  for (const auto& id : ids) {
    auto st = delete_own_rule(ctx, settings, id);
    if (st.ok()) continue;
    if (id == kDndSilenceRule) {
      out.silence = std::move(st).error();
      return out;
    }
    if (!out.left) out.left = std::move(st).error();
  }
  return out;
}

bool dnd_rules_installed(const matrix::NotificationSettings& settings) {
  return settings.rules().find(PushRuleKind::Override, kDndSilenceRule) != nullptr;
}

}  // namespace

DndState dnd_state_from(const std::optional<std::string>& content, uint64_t now) {
  DndState s;
  if (!content) return s;
  auto obj = parsed_object(content);
  if (auto it = obj.find("until_ts"); it != obj.end() && it->is_number_unsigned()) s.until_ts = it->get<uint64_t>();
  if (auto it = obj.find("enabled"); it != obj.end() && it->is_boolean()) s.stored_enabled = it->get<bool>();
  if (auto it = obj.find("except_mentions"); it != obj.end() && it->is_boolean()) s.except_mentions = it->get<bool>();
  // With an end time, on exactly while it lies ahead; without one, the stored flag decides.
  s.enabled = s.until_ts != 0 ? s.until_ts > now : s.stored_enabled;
  return s;
}

OJson dnd_state_dto(const DndState& s) {
  OJson out = OJson::object();
  out["enabled"] = s.enabled;
  out["untilTs"] = s.until_ts;
  out["exceptMentions"] = s.except_mentions;
  return out;
}

DndExceptions dnd_exceptions_from(const std::optional<std::string>& content) {
  DndExceptions out;
  auto obj = parsed_object(content);
  if (auto it = obj.find("users"); it != obj.end() && it->is_array()) out.users = session::json_string_array(*it);
  if (auto it = obj.find("rooms"); it != obj.end() && it->is_array()) out.rooms = session::json_string_array(*it);
  return out;
}

Result<DndExceptions> read_dnd_exceptions(const Context& ctx, matrix::Client& client, bool prefer_server) {
  auto content = MVX_TRY(session::read_global_account_data_prefer(ctx, client, kDndExceptionsType, prefer_server));
  return dnd_exceptions_from(content);
}

void retain_ids_except(std::vector<std::string>& ids, std::string_view id) {
  std::erase_if(ids, [&](const std::string& x) { return x == id; });
}

NewPushRule dnd_allow_rule(bool user, const std::string& id) {
  return NewPushRule{
      .kind = PushRuleKind::Override, .rule_id = allow_rule_id(user, id), .actions = sound_notify(false),
      .conditions = Json::array({Json{{"key", user ? "sender" : "room_id"}, {"kind", "event_match"}, {"pattern", id}}})};
}

std::vector<NewPushRule> dnd_mention_rules(const std::string& own_user_id) {
  std::vector<NewPushRule> out;
  out.push_back({.kind = PushRuleKind::Override, .rule_id = std::string(kDndMentionUserRule),
                 .actions = sound_notify(true),
                 .conditions = Json::array({Json{{"kind", "event_property_contains"},
                                                 {"key", "content.m\\.mentions.user_ids"},
                                                 {"value", own_user_id}}})});
  out.push_back({.kind = PushRuleKind::Override, .rule_id = std::string(kDndMentionNameRule),
                 .actions = sound_notify(true), .conditions = Json::array({Json{{"kind", "contains_display_name"}}})});
  out.push_back({.kind = PushRuleKind::Override, .rule_id = std::string(kDndMentionRoomRule),
                 .actions = Json::array({"notify", Json{{"set_tweak", "highlight"}}}),
                 .conditions = Json::array({Json{{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"},
                                                 {"value", true}},
                                            Json{{"kind", "sender_notification_permission"}, {"key", "room"}}})});
  return out;
}

NewPushRule dnd_silence_rule() {
  return NewPushRule{.kind = PushRuleKind::Override, .rule_id = std::string(kDndSilenceRule),
                     .actions = Json::array(), .conditions = Json::array()};
}

Status set_dnd_enabled(const Context& outer, app::AppState& state, uint64_t duration_ms, bool except_mentions) {
  auto client = MVX_TRY(session::client_from(state));
  const std::string me = MVX_TRY(own_user_id(*client));
  auto lock = session::account_data_write_lock(*client, kDndType);
  auto guard = MVX_TRY(lock->lock(outer.with_timeout(kRequestDeadline)));
  // Each request has its own bound, so one slow rule cannot use up the time of the others.
  auto step = [&outer] { return outer.with_timeout(kRequestDeadline); };
  const uint64_t until_ts = duration_ms == 0 ? 0 : saturating_add(now_ms(), duration_ms);
  MVX_TRY(matrix::set_account_data(
      step(), *client, kDndType,
      nlohmann::json{{"enabled", true}, {"except_mentions", except_mentions}, {"until_ts", until_ts}}));
  session::account_data_absent_reset();

  auto settings = MVX_TRY(notification_settings_for(step(), client));
  // The catch-all first: a rule put without a place goes above the user's other override
  // rules, and every rule put after it goes above it.
  if (auto st = settings->put_rule(step(), dnd_silence_rule()); !st.ok())
    return make_error("push-правило «не беспокоить» не установлено: " + st.error().message);
  // Past the catch-all, one rule that fails does not stop the others: the command answers the
  // first failure, and calling it again puts the whole set once more.
  std::optional<Error> first_failure;
  auto keep = [&first_failure](Status st) {
    if (!st.ok() && !first_failure) first_failure = std::move(st).error();
  };
  for (auto& rule : dnd_mention_rules(me)) {
    Status st = except_mentions ? settings->put_rule(step(), rule) : delete_own_rule(step(), *settings, rule.rule_id);
    if (!st.ok()) keep(make_error("push-правило упоминаний не включено: " + st.error().message));
  }
  auto lists = read_dnd_exceptions(step(), *client, true);
  if (!lists.ok()) {
    keep(std::move(lists).error());
  } else {
    for (const auto& [user, ids] : {std::pair{true, &lists->users}, std::pair{false, &lists->rooms}})
      for (const auto& id : *ids)
        if (matrix::checked_rule_id_part(id, user).ok()) keep(put_allow_rule(step(), *settings, user, id));
  }
  if (first_failure) return std::move(*first_failure);
  return ok_status();
}

Result<bool> disable_dnd(const Context& outer, app::AppState& state, bool only_if_expired) {
  auto client = MVX_TRY(session::client_from(state));
  auto lock = session::account_data_write_lock(*client, kDndType);
  auto guard = MVX_TRY(lock->lock(outer.with_timeout(kRequestDeadline)));
  const Context ctx = outer.with_timeout(2 * kRequestDeadline);
  if (only_if_expired) {
    auto content = MVX_TRY(session::read_global_account_data_for_write(ctx, *client, kDndType));
    const uint64_t now = now_ms();
    auto s = dnd_state_from(content, now);
    if (!(s.until_ts != 0 && s.until_ts <= now)) return false;
  }
  auto settings = MVX_TRY(notification_settings_for(ctx, client));
  auto removed = remove_dnd_rules(ctx, *settings);
  if (!removed.ok()) return make_error("push-правило «не беспокоить» не снято: " + removed.error().message);
  if (removed->silence) return make_error("push-правило «не беспокоить» не снято: " + removed->silence->message);
  if (removed->left) {
    // Nothing silences any more, so do-not-disturb is over, but an exception rule left behind
    // would still ring through rooms the user muted. The item says it ended a moment ago (off,
    // with an end time that has passed): the UI's poll, or any repeat of this command, removes
    // what is left and clears it.
    fmt::print(stderr, "[notifications] DND off, exception rules left: {}\n", removed->left->message);
    MVX_TRY(matrix::set_account_data(ctx, *client, kDndType,
                                     nlohmann::json{{"enabled", false}, {"except_mentions", false}, {"until_ts", now_ms()}}));
    session::account_data_absent_reset();
    return make_error("«не беспокоить» выключен, но push-правила исключений не сняты: " + removed->left->message);
  }
  MVX_TRY(matrix::set_account_data(ctx, *client, kDndType, nlohmann::json::object()));
  session::account_data_absent_reset();
  return true;
}

Result<DndState> get_dnd_state(const Context& outer, app::AppState& state, bool prefer_server) {
  auto client = MVX_TRY(session::client_from(state));
  const Context ctx = outer.with_timeout(kRequestDeadline);
  auto content = MVX_TRY(session::read_global_account_data_prefer(ctx, *client, kDndType, prefer_server));
  return dnd_state_from(content, now_ms());
}

Status change_dnd_exception(const Context& outer, app::AppState& state, bool user, std::string_view id, bool add) {
  // An id becomes part of a rule id and a glob pattern: only a proper Matrix id may.
  const bool usable = matrix::checked_rule_id_part(id, user).ok();
  if (add && !usable) return std::move(matrix::checked_rule_id_part(id, user)).error();
  auto client = MVX_TRY(session::client_from(state));
  auto dnd_lock = session::account_data_write_lock(*client, kDndType);
  auto dnd_guard = MVX_TRY(dnd_lock->lock(outer.with_timeout(kRequestDeadline)));
  auto lock = session::account_data_write_lock(*client, kDndExceptionsType);
  auto guard = MVX_TRY(lock->lock(outer.with_timeout(kRequestDeadline)));
  auto step = [&outer] { return outer.with_timeout(kRequestDeadline); };

  auto lists = MVX_TRY(read_dnd_exceptions(step(), *client, true));
  auto& list = user ? lists.users : lists.rooms;
  const bool listed = std::find(list.begin(), list.end(), id) != list.end();

  // The server's rule changes before the list does: the list names an exception only once its
  // rule is in place (while do-not-disturb is on) and drops it only once the rule is gone. A
  // failed change leaves the list as it was, and calling again repairs a rule that is missing,
  // out of place or left behind, even when the list already says so.
  if (usable) {
    auto settings = MVX_TRY(notification_settings_for(step(), client));
    MVX_TRY(settings->reload(step()));
    const std::string rule_id = allow_rule_id(user, id);
    if (add && dnd_rules_installed(*settings)) {
      // Put again even when listed: the rule goes back above the catch-all.
      MVX_TRY(put_allow_rule(step(), *settings, user, std::string(id)));
    } else if (!add && settings->rules().find(PushRuleKind::Override, rule_id) != nullptr) {
      auto st = settings->delete_rule(step(), PushRuleKind::Override, rule_id);
      if (!st.ok() && !matrix::is_rule_not_found(st.error())) {
        fmt::print(stderr, "[notifications] DND allow rule delete error: {}\n", st.error().message);
        return make_error("push-правило исключения не снято: " + st.error().message);
      }
      fmt::print(stderr, "[notifications] DND allow rule deleted: {}={}{}\n", kind_name(user), id,
                 st.ok() ? "" : " (его не было)");
    }
  }
  if (listed == add) return ok_status();
  if (add) {
    list.emplace_back(id);
  } else {
    retain_ids_except(list, id);
  }
  nlohmann::json content = {{"rooms", lists.rooms}, {"users", lists.users}};
  MVX_TRY(matrix::set_account_data(step(), *client, kDndExceptionsType, content));
  session::account_data_absent_reset();
  return ok_status();
}

namespace {

// The direct chats of users: a joined room whose only direct-chat target is that user.
std::vector<std::string> resolve_exception_room_ids(const matrix::sync::RoomStore* rooms, const DndExceptions& lists) {
  std::vector<std::string> out = lists.rooms;
  if (!rooms) return out;
  std::map<std::string, std::string, std::less<>> dm_of;  // user -> first such room by id
  for (const auto& room : rooms->joined_rooms()) {
    auto targets = room.direct_targets();
    if (targets.size() == 1) dm_of.emplace(targets.front(), room.id());
  }
  for (const auto& u : lists.users) {
    if (!matrix::UserId::parse(u).ok()) continue;
    auto it = dm_of.find(u);
    if (it == dm_of.end()) continue;
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace

Result<OJson> get_dnd_exceptions(const Context& outer, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  const Context ctx = outer.with_timeout(kRequestDeadline);
  auto lists = MVX_TRY(read_dnd_exceptions(ctx, *client, false));
  auto cs = sync::client_sync_for(ctx, client);
  OJson out = OJson::object();
  out["users"] = lists.users;
  out["rooms"] = lists.rooms;
  out["roomIds"] = resolve_exception_room_ids(cs.ok() ? (*cs)->rooms.get() : nullptr, lists);
  return out;
}

Result<OJson> dnd_exceptions_resolved(const Context& outer, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto lists = MVX_TRY(read_dnd_exceptions(outer.with_timeout(kRequestDeadline), *client, false));
  OJson contacts = OJson::array();
  for (const auto& u : lists.users) {
    auto id = matrix::UserId::parse(u);
    if (!id.ok()) continue;
    std::optional<std::string> name, avatar;
    if (auto p = matrix::get_profile(outer.with_timeout(std::chrono::seconds(15)), *client, *id); p.ok()) {
      name = p->displayname;
      avatar = p->avatar_url;
    }
    contacts.push_back(rooms::user_dto(u, name, avatar));
  }
  auto cs = sync::client_sync_for(outer, client);
  OJson chats = OJson::array();
  for (const auto& r : lists.rooms) {
    std::string name = r;
    if (matrix::RoomId::parse(r).ok() && cs.ok()) {
      if (auto room = (*cs)->rooms->room(r)) {
        auto dn = room->display_name();
        if (!dn.text.empty()) {
          name = dn.text;
        } else if (auto explicit_name = room->info().explicit_name(); explicit_name && !explicit_name->empty()) {
          name = *explicit_name;
        }
      }
    }
    OJson chat = OJson::object();
    chat["roomId"] = r;
    chat["name"] = std::move(name);
    chats.push_back(std::move(chat));
  }
  OJson out = OJson::object();
  out["contacts"] = std::move(contacts);
  out["chats"] = std::move(chats);
  return out;
}

}  // namespace mvx::notify
