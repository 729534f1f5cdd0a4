// The notification commands: thin handlers over preferences, room modes, do-not-disturb and
// auto-delete.
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "notify/autodelete.h"
#include "notify/commands.h"
#include "notify/dnd.h"
#include "notify/message_notify.h"
#include "notify/notify_common.h"
#include "notify/preferences.h"
#include "notify/room_modes.h"
#include "platform/matrix/ids.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/notifications.h"

namespace mvx::notify {
namespace {

using app::Invocation;
using app::Json;
using matrix::RoomNotificationMode;

// ---- preferences ----

app::Handler switch_getter(std::string_view type) {
  // The lambda keeps only the view, not a copy of the text, and lives on in the registry. `type`
  // must therefore outlive it, which the constants passed in register_notify_commands do.
  return [type](Invocation& inv) -> Result<Json> { return Json(MVX_TRY(get_switch(inv.ctx, inv.app.state(), type))); };
}

// Writes the account-data item and nothing else. Switches that must also change push rules have
// their own handlers below, so do not register them through this one. `type` must outlive the
// handler, as for switch_getter.
app::Handler switch_setter(std::string_view type) {
  return [type](Invocation& inv) -> Result<Json> {
    const bool enabled = MVX_TRY(inv.args.req<bool>("enabled"));
    MVX_TRY(set_switch(inv.ctx, inv.app.state(), type, enabled));
    return Json(nullptr);
  };
}

// Goes through set_notifications_enabled instead of switch_setter because the server's master push
// rule has to change along with the stored switch.
Result<Json> cmd_set_notifications_enabled(Invocation& inv) {
  const bool enabled = MVX_TRY(inv.args.req<bool>("enabled"));
  MVX_TRY(set_notifications_enabled(inv.ctx, inv.app.state(), enabled));
  return Json(nullptr);
}

// Also more than a stored flag: set_my_activity_only rewrites the default modes of the room
// classes before it saves the switch.
Result<Json> cmd_set_my_activity_only(Invocation& inv) {
  const bool enabled = MVX_TRY(inv.args.req<bool>("enabled"));
  MVX_TRY(set_my_activity_only(inv.ctx, inv.app.state(), enabled));
  return Json(nullptr);
}

// ---- room modes ----

struct RoomSettings {
  // Shared ownership keeps the settings object alive for the whole command.
  std::shared_ptr<matrix::NotificationSettings> settings;
  // The id as the parser gives it back, which the handlers use in place of the raw argument.
  std::string room_id;
};

// The id is parsed first, so a malformed one fails before the client is looked up or a request is
// made. The deadline set here covers only getting the settings; a handler that then writes starts
// a fresh one from inv.ctx.
Result<RoomSettings> room_settings(Invocation& inv, const std::string& room_id) {
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto ctx = inv.ctx.with_timeout(kRequestDeadline);
  auto settings = MVX_TRY(notification_settings_for(ctx, client));
  return RoomSettings{std::move(settings), id.str()};
}

Result<Json> cmd_room_notif_mode(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto rs = MVX_TRY(room_settings(inv, room_id));
  auto mode = rs.settings->user_defined_room_mode(rs.room_id);
  // "default" means the room has no mode of its own, which differs from having AllMessages set on
  // it.
  return Json(mode ? std::string(mode_name(*mode)) : std::string("default"));
}

Result<Json> cmd_room_muted(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto rs = MVX_TRY(room_settings(inv, room_id));
  // A room without a mode of its own holds an empty optional, which never equals Mute, so the
  // answer is false.
  return Json(rs.settings->user_defined_room_mode(rs.room_id) == RoomNotificationMode::Mute);
}

// Unmuting sets AllMessages on the room and does not bring back the mode it had before the mute.
// To make the room follow the defaults again, use cmd_reset_room_notif_mode.
Result<Json> cmd_set_room_mute(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  const bool muted = MVX_TRY(inv.args.req<bool>("muted"));
  auto rs = MVX_TRY(room_settings(inv, room_id));
  MVX_TRY(rs.settings->set_room_mode(inv.ctx.with_timeout(kRequestDeadline), rs.room_id,
                                     muted ? RoomNotificationMode::Mute : RoomNotificationMode::AllMessages));
  return Json(nullptr);
}

// Both arguments are read before the settings are fetched, so a missing one costs no request.
Result<Json> cmd_set_room_notif_mode(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto mode = MVX_TRY(inv.args.req<std::string>("mode"));
  auto rs = MVX_TRY(room_settings(inv, room_id));
  MVX_TRY(rs.settings->set_room_mode(inv.ctx.with_timeout(kRequestDeadline), rs.room_id, mode_from_name(mode)));
  return Json(nullptr);
}

// Deletes the room's own rules instead of writing a mode, which is what lets the default for its
// class apply again.
Result<Json> cmd_reset_room_notif_mode(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto rs = MVX_TRY(room_settings(inv, room_id));
  MVX_TRY(rs.settings->delete_user_defined_room_rules(inv.ctx.with_timeout(kRequestDeadline), rs.room_id));
  return Json(nullptr);
}

Result<Json> cmd_rooms_notif_modes(Invocation& inv) {
  auto ids = MVX_TRY(inv.args.req<std::vector<std::string>>("roomIds"));
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  // One deadline is shared by the settings, the exception lists and the sync lookup, so the three
  // together must finish within 30 seconds.
  auto ctx = inv.ctx.with_timeout(kRequestDeadline);
  auto settings = MVX_TRY(notification_settings_for(ctx, client));
  auto lists = MVX_TRY(read_dnd_exceptions(ctx, *client, false));
  // Sorting happens before the addresses of the lists go into the report input; keep it ahead of
  // the call.
  std::sort(lists.users.begin(), lists.users.end());
  std::sort(lists.rooms.begin(), lists.rooms.end());
  auto cs = MVX_TRY(sync::client_sync_for(ctx, client));
  const auto rules = settings->rules();
  // The input holds bare pointers to locals and to the room store owned by `cs`. They stay valid
  // because the report is built before this function returns, so `in` must not be kept beyond it.
  ModeReportInput in{.rules = &rules, .rooms = cs->rooms.get(), .excepted_rooms = &lists.rooms,
                     .excepted_users = &lists.users};
  return rooms_notif_modes(in, ids);
}

// Any text other than "mentions" selects AllMessages. The mode is written for encrypted and then
// for unencrypted rooms of the class under one deadline; if the second write fails, the first has
// already taken effect.
Result<Json> cmd_set_default_chat_notify_mode(Invocation& inv) {
  const bool one_to_one = MVX_TRY(inv.args.req<bool>("oneToOne"));
  auto mode = MVX_TRY(inv.args.req<std::string>("mode"));
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto ctx = inv.ctx.with_timeout(kRequestDeadline);
  auto settings = MVX_TRY(notification_settings_for(ctx, client));
  const auto target = mode == "mentions" ? RoomNotificationMode::MentionsAndKeywords : RoomNotificationMode::AllMessages;
  MVX_TRY(settings->set_default_room_mode(ctx, true, one_to_one, target));
  MVX_TRY(settings->set_default_room_mode(ctx, false, one_to_one, target));
  return Json(nullptr);
}

// Reads only the encrypted class, because the setter above writes the same mode to both. Whatever
// is not AllMessages is reported as "mentions".
Result<Json> cmd_default_chat_notify_mode(Invocation& inv) {
  const bool one_to_one = MVX_TRY(inv.args.req<bool>("oneToOne"));
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto settings = MVX_TRY(notification_settings_for(inv.ctx.with_timeout(kRequestDeadline), client));
  const bool all = settings->default_room_mode(true, one_to_one) == RoomNotificationMode::AllMessages;
  return Json(all ? "all" : "mentions");
}

// Switches the server's own @room rule on or off for the whole account, not for a single room.
Result<Json> cmd_set_room_mentions_notify(Invocation& inv) {
  const bool enabled = MVX_TRY(inv.args.req<bool>("enabled"));
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto ctx = inv.ctx.with_timeout(kRequestDeadline);
  auto settings = MVX_TRY(notification_settings_for(ctx, client));
  MVX_TRY(settings->set_rule_enabled(ctx, matrix::PushRuleKind::Override, kRoomNotifRule, enabled));
  return Json(nullptr);
}

// A missing client is an error, but settings that cannot be loaded or a rule that cannot be found
// are reported as false, so the page still gets a plain boolean.
Result<Json> cmd_room_mentions_notify(Invocation& inv) {
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto settings = notification_settings_for(inv.ctx.with_timeout(kRequestDeadline), client);
  if (!settings.ok()) return Json(false);
  auto enabled = (*settings)->is_rule_enabled(matrix::PushRuleKind::Override, kRoomNotifRule);
  return Json(enabled.ok() && *enabled);
}

// ---- do-not-disturb ----

Result<Json> cmd_set_dnd_enabled(Invocation& inv) {
  // Both arguments are read before set_dnd_enabled runs, so a call lacking one changes nothing.
  const uint64_t duration = MVX_TRY(inv.args.req<uint64_t>("durationMs"));
  const bool except_mentions = MVX_TRY(inv.args.req<bool>("exceptMentions"));
  MVX_TRY(set_dnd_enabled(inv.ctx, inv.app.state(), duration, except_mentions));
  return Json(nullptr);
}

// The boolean that disable_dnd returns is passed on to the page, unlike the setters that answer
// null.
Result<Json> cmd_disable_dnd(Invocation& inv) {
  const bool only_if_expired = MVX_TRY(inv.args.req<bool>("onlyIfExpired"));
  return Json(MVX_TRY(disable_dnd(inv.ctx, inv.app.state(), only_if_expired)));
}

Result<Json> cmd_get_dnd_state(Invocation& inv) {
  const bool prefer_server = MVX_TRY(inv.args.req<bool>("preferServer"));
  return dnd_state_dto(MVX_TRY(get_dnd_state(inv.ctx, inv.app.state(), prefer_server)));
}

// One factory serves four commands. `user` picks both the argument to read and the kind of
// exception, and `add` the direction: (true, false) reads "userId" and removes that user. The
// flags are captured by value because the handler outlives this call.
app::Handler exception_editor(bool user, bool add) {
  return [user, add](Invocation& inv) -> Result<Json> {
    auto id = MVX_TRY(inv.args.req<std::string>(user ? "userId" : "roomId"));
    MVX_TRY(change_dnd_exception(inv.ctx, inv.app.state(), user, id, add));
    return Json(nullptr);
  };
}

Result<Json> cmd_get_dnd_exceptions(Invocation& inv) { return get_dnd_exceptions(inv.ctx, inv.app.state()); }

Result<Json> cmd_dnd_exceptions_resolved(Invocation& inv) { return dnd_exceptions_resolved(inv.ctx, inv.app.state()); }

// ---- auto-delete ----

Result<Json> cmd_get_autodelete_ttls(Invocation& inv) { return get_autodelete_ttls(inv.ctx, inv.app.state()); }

Result<Json> cmd_set_autodelete_ttl(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  const uint64_t ttl = MVX_TRY(inv.args.req<uint64_t>("ttlSecs"));
  return set_autodelete_ttl(inv.ctx, inv.app.state(), room_id, ttl);
}

// The lifetime comes with the call; this handler does not look up the one stored for the room, so
// the caller must supply it.
Result<Json> cmd_autodelete_sweep(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  const uint64_t ttl = MVX_TRY(inv.args.req<uint64_t>("ttlSecs"));
  return Json(MVX_TRY(autodelete_sweep(inv.ctx, inv.app.state(), room_id, ttl)));
}

// ---- taskbar ----

Result<Json> cmd_set_taskbar_badge(Invocation& inv) {
  (void)MVX_TRY(inv.args.req<uint32_t>("unread"));  // the count is accepted; nothing shows it
  return Json(nullptr);
}

}  // namespace

// The strings are the names by which the commands are invoked, so renaming one breaks its callers.
// The master and activity switches share the generic getter but not the generic setter, since
// changing them also touches push rules.
void register_notify_commands(app::CommandRegistry& r) {
  r.add("set_notifications_enabled", cmd_set_notifications_enabled);
  r.add("get_notifications_enabled", switch_getter(kMasterEnabledType));
  r.add("set_message_preview_enabled", switch_setter(kMessagePreviewType));
  r.add("get_message_preview_enabled", switch_getter(kMessagePreviewType));
  r.add("set_my_activity_only", cmd_set_my_activity_only);
  r.add("get_my_activity_only", switch_getter(kActivityOnlyType));

  r.add("room_notif_mode", cmd_room_notif_mode);
  r.add("room_muted", cmd_room_muted);
  r.add("set_room_mute", cmd_set_room_mute);
  r.add("set_room_notif_mode", cmd_set_room_notif_mode);
  r.add("reset_room_notif_mode", cmd_reset_room_notif_mode);
  r.add("rooms_notif_modes", cmd_rooms_notif_modes);
  r.add("set_default_chat_notify_mode", cmd_set_default_chat_notify_mode);
  r.add("default_chat_notify_mode", cmd_default_chat_notify_mode);
  r.add("set_room_mentions_notify", cmd_set_room_mentions_notify);
  r.add("room_mentions_notify", cmd_room_mentions_notify);

  r.add("set_dnd_enabled", cmd_set_dnd_enabled);
  r.add("disable_dnd", cmd_disable_dnd);
  r.add("get_dnd_state", cmd_get_dnd_state);
  r.add("add_dnd_exception_user", exception_editor(true, true));
  r.add("remove_dnd_exception_user", exception_editor(true, false));
  r.add("add_dnd_exception_room", exception_editor(false, true));
  r.add("remove_dnd_exception_room", exception_editor(false, false));
  r.add("get_dnd_exceptions", cmd_get_dnd_exceptions);
  r.add("dnd_exceptions_resolved", cmd_dnd_exceptions_resolved);

  r.add("get_autodelete_ttls", cmd_get_autodelete_ttls);
  r.add("set_autodelete_ttl", cmd_set_autodelete_ttl);
  r.add("autodelete_sweep", cmd_autodelete_sweep);

  r.add("set_taskbar_badge", cmd_set_taskbar_badge);

  // Connects sync to the message notices. Without this line the commands would still work, but
  // message_notify_handler would not be installed by this registration.
  sync::set_message_notify_handler(message_notify_handler);
}

}  // namespace mvx::notify
