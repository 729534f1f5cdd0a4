// The mail preferences kept as global account data: mail push on or off, and the mail
// screens' folder metadata (an object only the UI reads). Writes replace the whole item
// without reading it first; the last write wins.
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "mail/commands.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/client.h"
#include "session/account_data.h"
#include "session/client_access.h"

namespace mvx::mail {
namespace {

using app::Invocation;
using app::Json;

constexpr std::string_view kPushEnabledType = "raveda.quorvel.mail.push_enabled";
constexpr std::string_view kFolderMetaType = "raveda.quorvel.folder_meta";

Result<Json> cmd_get_mail_push_enabled(Invocation& inv) {
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto content = MVX_TRY(session::read_global_account_data(inv.ctx, *client, kPushEnabledType));
  if (!content) return Json(true);
  // Anything but {"enabled": <boolean>} reads as on.
  const auto doc = Json::parse(*content, nullptr, false);
  if (!doc.is_object()) return Json(true);
  auto it = doc.find("enabled");
  return Json(it != doc.end() && it->is_boolean() ? it->get<bool>() : true);
}

Result<Json> cmd_set_mail_push_enabled(Invocation& inv) {
  const bool enabled = MVX_TRY(inv.args.req<bool>("enabled"));
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  MVX_TRY(matrix::set_account_data(inv.ctx, *client, kPushEnabledType, matrix::Json{{"enabled", enabled}}));
  session::account_data_absent_reset();
  return Json(nullptr);
}

Result<Json> cmd_get_folder_meta(Invocation& inv) {
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto content = MVX_TRY(session::read_global_account_data(inv.ctx, *client, kFolderMetaType));
  return Json(content.value_or("{}"));
}

// The text must be one JSON object (account data is an object); it is sent as given, so the
// UI reads back its own key order, repeated keys and numbers.
Status check_folder_meta(const std::string& text) {
  try {
    const auto doc = matrix::Json::parse(text);
    // The reader's own refusal of a value that is not an object.
    (void)doc.get<matrix::Json::object_t>();
  } catch (const matrix::Json::exception& e) {
    return Error(ErrorKind::Parse, e.what());
  }
  return ok_status();
}

Result<Json> cmd_set_folder_meta(Invocation& inv) {
  auto text = MVX_TRY(inv.args.req<std::string>("json"));
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  MVX_TRY(check_folder_meta(text));
  MVX_TRY(matrix::set_account_data_text(inv.ctx, *client, kFolderMetaType, std::move(text)));
  session::account_data_absent_reset();
  return Json(nullptr);
}

}  // namespace

void register_mail_pref_commands(app::CommandRegistry& registry) {
  registry.add("get_mail_push_enabled", cmd_get_mail_push_enabled);
  registry.add("set_mail_push_enabled", cmd_set_mail_push_enabled);
  registry.add("get_folder_meta", cmd_get_folder_meta);
  registry.add("set_folder_meta", cmd_set_folder_meta);
}

}  // namespace mvx::mail
