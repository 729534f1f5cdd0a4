// The commands of the session core: restore, whoami, logout and reset, passcode, ownership
// probes, device name, log upload.
#include "session/commands.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "platform/matrix/client.h"
#include "platform/runtime/task.h"
#include "session/client_access.h"
#include "session/device_name.h"
#include "session/logout.h"
#include "session/owner_probe.h"
#include "session/restore.h"
#include "session/send_logs.h"
#include "session/storecrypto.h"
#include "session/storelock.h"

namespace mvx::session {

namespace {

using app::Invocation;
using app::Json;

Result<Json> cmd_auth_status(Invocation& inv) { return Json(auth_status(inv.app.state())); }

Result<Json> cmd_ensure_session(Invocation& inv) {
  bool signed_in = MVX_TRY(ensure_session(inv.ctx, inv.app));
  return Json(signed_in);
}

Result<Json> cmd_whoami(Invocation& inv) {
  std::string user, device;
  uint64_t nonce = 0;
  {
    // User, device and generation are copied under one lock, so they describe the same client even
    // if another sign-in replaces it right afterwards. The lock is released before the answer is
    // built.
    auto g = inv.app.state().client_slot.lock();
    // The slot can be empty or hold an entry without a client; both count as not signed in.
    if (!g->has_value() || !(*g)->client) return make_error(std::string(kNotSignedIn));
    auto& client = *(*g)->client;
    if (auto id = client.user_id()) user = id->str();
    device = client.device_id().value_or("");
    nonce = (*g)->generation;
  }
  Json out = Json::object();
  out["userId"] = user;
  out["deviceId"] = device;
  // Sent as a string because a 64-bit value above 2^53 loses digits in a reader that keeps JSON
  // numbers as doubles.
  out["sessionNonce"] = std::to_string(nonce);
  return out;
}

Result<Json> cmd_logout(Invocation& inv) {
  auto voluntary = MVX_TRY(inv.args.opt<bool>("voluntary"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  auto answer = logout(inv.ctx, inv.app, voluntary, session);
  // logout answers either a text or a bool. The text becomes the command's error, the bool its
  // result, so false is still a successful command.
  if (auto* text = std::get_if<std::string>(&answer)) return make_error(*text);
  return Json(std::get<bool>(answer));
}

Result<Json> cmd_reset_local_data(Invocation& inv) {
  // Here a returned value means failure and carries its text; an empty result is success and
  // answers null.
  if (auto text = reset_local_data_and_relogin(inv.ctx, inv.app)) return make_error(*text);
  return Json(nullptr);
}

Result<Json> cmd_passcode_get(Invocation&) {
  auto record = MVX_TRY(storecrypto::load_passcode());
  // No stored record answers null, which callers can tell apart from a failed load, since that
  // ends in an error.
  return record ? Json(*record) : Json(nullptr);
}

Result<Json> cmd_passcode_set(Invocation& inv) {
  // Required, and handed on without being parsed here, so this command does not check the record's
  // shape.
  auto record = MVX_TRY(inv.args.req<std::string>("json"));
  MVX_TRY(storecrypto::save_passcode(record));
  return Json(nullptr);
}

Result<Json> cmd_passcode_clear(Invocation&) {
  MVX_TRY(storecrypto::clear_passcode());
  return Json(nullptr);
}

Result<Json> cmd_store_owned(Invocation&) { return Json(store_owned()); }

Result<Json> cmd_store_owned_probe(Invocation& inv) { return Json(owner_probe(inv.ctx, inv.app)); }

Result<Json> cmd_suggested_device_name(Invocation&) { return Json(build_device_display_name()); }

Result<Json> cmd_send_logs(Invocation& inv) {
  // A missing text or filename ends the command before anything is sent. Only the image may be
  // absent, and then no screenshot is posted.
  auto text = MVX_TRY(inv.args.req<std::string>("text"));
  auto filename = MVX_TRY(inv.args.req<std::string>("filename"));
  auto image = MVX_TRY(inv.args.opt<std::string>("imageB64"));
  MVX_TRY(send_logs(inv.ctx, inv.app, text, filename, image));
  return Json(nullptr);
}

}  // namespace

// The handlers are local to this namespace block, so this registration is how the rest of the
// program reaches them. The strings are what callers depend on and need not match the function
// names: "reset_local_data_and_relogin" runs cmd_reset_local_data.
void register_session_commands(app::CommandRegistry& r) {
  r.add("auth_status", cmd_auth_status);
  r.add("ensure_session", cmd_ensure_session);
  r.add("whoami", cmd_whoami);
  r.add("logout", cmd_logout);
  r.add("reset_local_data_and_relogin", cmd_reset_local_data);
  r.add("passcode_get", cmd_passcode_get);
  r.add("passcode_set", cmd_passcode_set);
  r.add("passcode_clear", cmd_passcode_clear);
  r.add("store_owned", cmd_store_owned);
  r.add("store_owned_probe", cmd_store_owned_probe);
  r.add("suggested_device_name", cmd_suggested_device_name);
  r.add("send_logs", cmd_send_logs);
}

}  // namespace mvx::session
