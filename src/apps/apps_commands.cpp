// The mini-app, bot and SCORM commands: each reads its arguments, then calls the plain
// function that does the work.
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "apps/bots.h"
#include "apps/commands.h"
#include "apps/launch.h"
#include "apps/learning_proxy.h"
#include "apps/portal_open.h"
#include "apps/portal_status.h"
#include "apps/portal_upload.h"
#include "apps/registry.h"
#include "apps/room_apps.h"
#include "apps/scorm.h"
#include "apps/survey_export.h"
#include "apps/talvik_stream.h"
#include "platform/runtime/task.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"

namespace mvx::apps {
namespace {

using app::Invocation;
using app::Json;

// Turns a bare Status into a command answer: the error is moved out on failure, and success
// becomes JSON null because there is no value to return.
Result<Json> done(Status s) {
  if (!s.ok()) return std::move(s).error();
  return Json(nullptr);
}

// Without a signed-in user, or for an account other than the configured operator, the answer is an
// empty array and not an error, so the caller sees an empty catalogue. For the operator, registry
// entries whose catalog flag is off are left out.
Result<Json> cmd_miniapp_catalog(Invocation& inv) {
  Json out = Json::array();
  auto user = session::current_user_id(inv.app.state());
  if (!user || *user != settings::current().operator_account) return out;
  for (const auto& e : merge_app_registry({}))
    if (e.catalog) out.push_back(to_json(e));
  return out;
}

// MVX_TRY leaves the function with the argument's error, so the install is not attempted unless
// both ids were read.
Result<Json> cmd_install_app_in_room(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto app_id = MVX_TRY(inv.args.req<std::string>("appId"));
  return done(install_app_in_room(inv.ctx, inv.app.state(), room, app_id));
}

Result<Json> cmd_remove_app_from_room(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto app_id = MVX_TRY(inv.args.req<std::string>("appId"));
  return done(remove_app_from_room(inv.ctx, inv.app.state(), room, app_id));
}

Result<Json> cmd_room_apps_view(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  return room_apps_view(inv.ctx, inv.app.state(), room);
}

Result<Json> cmd_room_app_hint(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  return room_app_hint(inv.ctx, inv.app.state(), room);
}

// Takes the whole app handle where the neighbouring room commands pass only its state.
Result<Json> cmd_launch_room_app(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto app_id = MVX_TRY(inv.args.req<std::string>("appId"));
  return launch_room_app(inv.ctx, inv.app, room, app_id);
}

// Answers null once the call returns; nothing about the windows is reported back to the caller.
Result<Json> cmd_close_miniapp_windows_now(Invocation& inv) {
  const bool teardown = MVX_TRY(inv.args.req<bool>("teardown"));
  close_miniapp_windows_now(inv.app, teardown);
  return Json(nullptr);
}

Result<Json> cmd_focus_miniapp_window(Invocation& inv) {
  auto instance = MVX_TRY(inv.args.req<std::string>("instance"));
  focus_miniapp_window(inv.app, instance);
  return Json(nullptr);
}

Result<Json> cmd_bot_registry(Invocation& inv) { return bot_registry(inv.app.state()); }

Result<Json> cmd_add_bot_context(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto mxid = MVX_TRY(inv.args.req<std::string>("mxid"));
  return add_bot_context(inv.ctx, inv.app.state(), room, mxid);
}

Result<Json> cmd_add_bot_to_room(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto mxid = MVX_TRY(inv.args.req<std::string>("mxid"));
  // A missing acknowledgement is not an argument error here. It travels on as nullopt, and
  // add_bot_to_room refuses it with its own message after the account, catalogue and chat checks.
  auto acked = MVX_TRY(inv.args.opt<std::string>("ackedHistory"));
  return done(add_bot_to_room(inv.ctx, inv.app.state(), room, mxid, acked));
}

Result<Json> cmd_bot_dm_state(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto bot = MVX_TRY(inv.args.req<std::string>("botUserId"));
  return bot_dm_state(inv.ctx, inv.app.state(), room, bot);
}

Result<Json> cmd_prepare_scorm(Invocation& inv) {
  auto material = MVX_TRY(inv.args.req<std::string>("materialId"));
  // The root is resolved before the pool is involved, so a failure there ends the command with no
  // download started.
  auto file_path = MVX_TRY(inv.args.req<std::string>("filePath"));
  // Download and unpacking are file and network work: the blocking pool, not the task's.
  const auto root = MVX_TRY(scorm_root());
  // The lambda borrows root, material and file_path from this frame by reference, so the frame
  // must outlive the work: the call has to wait for the lambda to finish. Inside, use the context
  // passed as c, not inv.ctx.
  auto url = MVX_TRY(rt::run_blocking(inv.ctx, [&](const Context& c) {
    return prepare_scorm(c, root, material, file_path);
  }));
  return Json(url);
}

}  // namespace

// The strings are the names under which callers reach the commands, so renaming one breaks its
// callers even though the code still compiles. A handler written above stays unreachable until it
// is added here.
void register_apps_commands(app::CommandRegistry& r) {
  r.add("miniapp_catalog", cmd_miniapp_catalog);
  r.add("install_app_in_room", cmd_install_app_in_room);
  r.add("remove_app_from_room", cmd_remove_app_from_room);
  r.add("room_apps_view", cmd_room_apps_view);
  r.add("room_app_hint", cmd_room_app_hint);
  r.add("launch_room_app", cmd_launch_room_app);
  r.add("close_miniapp_windows_now", cmd_close_miniapp_windows_now);
  r.add("focus_miniapp_window", cmd_focus_miniapp_window);
  r.add("bot_registry", cmd_bot_registry);
  r.add("add_bot_context", cmd_add_bot_context);
  r.add("add_bot_to_room", cmd_add_bot_to_room);
  r.add("bot_dm_state", cmd_bot_dm_state);
  r.add("prepare_scorm", cmd_prepare_scorm);
  // The remaining command groups add themselves to the same registry, so their names share one
  // namespace with those above.
  register_portal_upload_commands(r);
  register_portal_open_commands(r);
  register_learning_commands(r);
  register_portal_status_commands(r);
  register_talvik_commands(r);
  surveyexport::register_survey_commands(r);
}

}  // namespace mvx::apps
