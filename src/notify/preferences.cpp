/*
 * Reads and writes the notification switches kept in the user's account data, and brings the push
 * rules in line for the two switches that need it. Every call looks up the client and puts its
 * whole work under one 30-second deadline. The two rule-changing setters order their steps
 * differently: one stores the switch first, the other last.
 */
#include "notify/preferences.h"

#include <fmt/format.h>

#include "notify/notify_common.h"
#include "platform/matrix/account_actions.h"
#include "session/account_data.h"
#include "session/client_access.h"

namespace mvx::notify {

namespace {

// An unset switch is on, except the activity-only one, which narrows notifications and so starts
// off.
bool default_of(std::string_view type) { return type != kActivityOnlyType; }

}  // namespace

// Absent content, unparsable content and a non-boolean "enabled" all give the fallback; the string
// "true" does not count as true.
bool read_switch(const std::optional<std::string>& content, bool fallback) {
  auto obj = parsed_object(content);
  auto it = obj.find("enabled");
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

Result<bool> get_switch(const Context& outer, app::AppState& state, std::string_view type) {
  auto client = MVX_TRY(session::client_from(state));
  const Context ctx = outer.with_timeout(kRequestDeadline);
  auto content = MVX_TRY(session::read_global_account_data(ctx, *client, type));
  return read_switch(content, default_of(type));
}

Status set_switch(const Context& outer, app::AppState& state, std::string_view type, bool enabled) {
  auto client = MVX_TRY(session::client_from(state));
  const Context ctx = outer.with_timeout(kRequestDeadline);
  MVX_TRY(matrix::set_account_data(ctx, *client, type, nlohmann::json{{"enabled", enabled}}));
  // Reached only after a successful write, since a failed one returns above.
  session::account_data_absent_reset();
  return ok_status();
}

Status set_notifications_enabled(const Context& outer, app::AppState& state, bool enabled) {
  auto client = MVX_TRY(session::client_from(state));
  const Context ctx = outer.with_timeout(kRequestDeadline);
  MVX_TRY(matrix::set_account_data(ctx, *client, kMasterEnabledType, nlohmann::json{{"enabled", enabled}}));
  session::account_data_absent_reset();
  // The server mutes every push of the user while the app-wide switch is off.
  auto settings = MVX_TRY(notification_settings_for(ctx, client));
  // The master rule silences pushes when it is on, hence the inversion: enabled = false turns the
  // rule on.
  auto st = settings->set_rule_enabled(ctx, matrix::PushRuleKind::Override, kMasterRule, !enabled);
  if (!st.ok()) {
    // A server without this rule is no failure: the stored switch stands and the call succeeds.
    // Any other error is returned, though the switch is already saved by then.
    if (matrix::is_rule_not_found(st.error())) {
      fmt::print(stderr, "[notifications] .m.rule.master на сервере нет — серверное глушение недоступно\n");
      return ok_status();
    }
    return make_error("push-правило .m.rule.master не изменено: " + st.error().message);
  }
  return ok_status();
}

Status set_my_activity_only(const Context& outer, app::AppState& state, bool enabled) {
  auto client = MVX_TRY(session::client_from(state));
  const Context ctx = outer.with_timeout(kRequestDeadline);
  auto settings = MVX_TRY(notification_settings_for(ctx, client));
  const auto mode = enabled ? matrix::RoomNotificationMode::MentionsAndKeywords : matrix::RoomNotificationMode::AllMessages;
  // Each pair is {encrypted, one_to_one}, and the four cover every combination, so no class of
  // rooms keeps its old default.
  constexpr std::pair<bool, bool> kClasses[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (auto [encrypted, one_to_one] : kClasses) MVX_TRY(settings->set_default_room_mode(ctx, encrypted, one_to_one, mode));
  // The flag is saved last, so it changes only once all four modes were accepted. A failure midway
  // leaves the earlier classes changed and the flag as it was.
  MVX_TRY(matrix::set_account_data(ctx, *client, kActivityOnlyType, nlohmann::json{{"enabled", enabled}}));
  session::account_data_absent_reset();
  return ok_status();
}

}  // namespace mvx::notify
