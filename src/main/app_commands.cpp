/*
 * Answers the shell's own commands and gathers every subsystem's commands into one registry. A
 * handler takes what it needs from the Invocation and returns a Json or an error; MVX_TRY passes a
 * failed argument or step straight back. The two instance-mark commands first ask owner_probe,
 * then do their work on the data directory in the blocking pool. run() calls register_all_commands
 * before the AppHandle exists and the event loop starts, and that call also installs the seams.
 */
#include "main/app_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/app_handle.h"
#include "app/build_info.h"
#include "app/deep_links.h"
#include "app/dispatcher.h"
#include "app/instance_marks.h"
#include "app/panic_log.h"
#include "app/tray_tooltip.h"
#include "calls/commands.h"
#include "platform/http/http.h"
#include "platform/runtime/task.h"
#include "platform/settings/settings.h"
#include "notify/commands.h"
#include "mail/commands.h"
#include "apps/commands.h"
#include "rooms/commands.h"
#include "saved/commands.h"
#include "saved/saved_memo.h"
#include "send/commands.h"
#include "session/client_access.h"
#include "session/commands.h"
#include "sync/commands.h"
#include "sync/roomlist.h"
#include "timeline/commands.h"
#include "crypto/commands.h"
#include "session/owner_probe.h"
#include "session/storecrypto.h"
#include "session/session_types.h"
#include "session/storelock.h"

namespace mvx::app {

namespace {

Json ordered(nlohmann::ordered_json j) { return j; }

Result<Json> cmd_ping(Invocation& inv) {
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  return Json(ping_greeting(inv.app.shell().name(), name));
}

Result<Json> cmd_host_platform(Invocation&) { return Json("macos"); }

Result<Json> cmd_build_info(Invocation&) { return ordered(build_info_json()); }

// The keychain's health is passed as a callable, not a value, so telemetry_meta decides whether
// and when to check it.
Result<Json> cmd_telemetry_meta(Invocation& inv) {
  auto [device_id, user_id] = session::client_ids(inv.app.state());
  auto dto = telemetry_meta(inv.ctx, std::move(device_id), std::move(user_id), session::storecrypto::keychain(),
                            [] { return session::storecrypto::keychain_healthy(); });
  return ordered(dto.to_json());
}

Result<Json> cmd_check_desktop_update(Invocation& inv) {
  http::Client client;
  // There is no error path here: whatever check_desktop_update returns goes into the answer.
  auto info = check_desktop_update(inv.ctx, manifest_fetch_via(client),
                                   settings::current().version_manifest_origin);
  return ordered(update_info_json(info));
}

// No text is answered as null, not as an error.
Result<Json> cmd_read_panic_log(Invocation& inv) {
  auto text = read_panic_log(inv.app.data_dir());
  return text ? Json(*text) : Json(nullptr);
}

Result<Json> cmd_clear_panic_log(Invocation& inv) {
  MVX_TRY(clear_panic_log(inv.app.data_dir()));
  return Json(nullptr);
}

// Never succeeds: the fixed text is returned as an error, after the lock has been released at the
// end of its own block.
Result<Json> cmd_close_duplicate_instance(Invocation&) {
  // Waits out a store-lock step in progress on another thread, touching nothing.
  { auto g = session::storelock::STATE().lock(); }
  return make_error(std::string(kDuplicateInstanceText));
}

Result<Json> cmd_take_instance_marks(Invocation& inv) {
  // Built up front because both early ways out share it: a process that is not the owner and a
  // take that failed or was cut short answer alike, so the caller sees no marks rather than an
  // error.
  const Json empty = ordered(instancemarks::to_json(instancemarks::Taken{}));
  if (!session::owner_probe(inv.ctx, inv.app)) return empty;
  auto dir = inv.app.data_dir();
  auto taken = rt::spawn_blocking([dir](const Context&) { return instancemarks::take(dir); }).join(inv.ctx);
  if (!taken) return empty;
  return ordered(instancemarks::to_json(taken.value()));
}

Result<Json> cmd_ack_instance_marks(Invocation& inv) {
  // The batch is parsed before ownership is asked, so a malformed one is an error even in a
  // process that is not the owner, while a well-formed one then gets 0.
  auto names = MVX_TRY(inv.args.req<std::vector<std::string>>("batch"));
  if (!session::owner_probe(inv.ctx, inv.app)) return Json(0);
  auto dir = inv.app.data_dir();
  auto count = rt::spawn_blocking([dir, names = std::move(names)](const Context&) {
                 return instancemarks::ack(dir, names);
               }).join(inv.ctx);
  // A failed join also answers 0, the same as a batch of which nothing was acknowledged.
  return Json(count ? count.value() : uint64_t{0});
}

Result<Json> cmd_set_tray_tooltip(Invocation& inv) {
  auto unread = MVX_TRY(inv.args.req<uint32_t>("unread"));
  MVX_TRY(set_tray_tooltip(inv.app, unread));
  return Json(nullptr);
}

}  // namespace

// The shell's name fills the first place and the caller's the second: "gtk" and "Anna" give "Мост
// gtk работает (привет, Anna)".
std::string ping_greeting(std::string_view shell_name, std::string_view name) {
  return fmt::format("Мост {} работает (привет, {})", shell_name, name);
}

void register_app_commands(CommandRegistry& r) {
  r.add("ping", cmd_ping);
  r.add("host_platform", cmd_host_platform);
  r.add("build_info", cmd_build_info);
  r.add("telemetry_meta", cmd_telemetry_meta);
  r.add("check_desktop_update", cmd_check_desktop_update);
  r.add("read_panic_log", cmd_read_panic_log);
  r.add("clear_panic_log", cmd_clear_panic_log);
  r.add("close_duplicate_instance", cmd_close_duplicate_instance);
  r.add("take_instance_marks", cmd_take_instance_marks);
  r.add("ack_instance_marks", cmd_ack_instance_marks);
  r.add("set_tray_tooltip", cmd_set_tray_tooltip);
}

// The probe captures nothing and gets the AppHandle at each call; it holds the pending_oauth lock
// only for the has_value check.
void install_seams() {
  // The deep-link handler hands the browser sign-in's return to the UI only while the session
  // has that sign-in pending.
  set_signin_pending_probe([](AppHandle& app) { return app.state().pending_oauth.lock()->has_value(); });
  // The room list marks the saved-messages room.
  sync::set_saved_room_hook(saved::list_saved_room);
}

void register_all_commands(CommandRegistry& r) {
  register_app_commands(r);
  session::register_session_commands(r);
  session::register_storage_commands(r);
  session::register_signin_commands(r);
  sync::register_engine_commands(r);
  sync::register_roomlist_commands(r);
  sync::register_forum_commands(r);
  timeline::register_timeline_commands(r);
  rooms::register_rooms_commands(r);
  crypto::register_crypto_commands(r);
  notify::register_notify_commands(r);
  saved::register_saved_commands(r);
  mail::register_mail_commands(r);
  apps::register_apps_commands(r);
  calls::register_calls_commands(r);
  send::register_send_commands(r);
  install_seams();
}

}  // namespace mvx::app
