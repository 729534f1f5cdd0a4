// The commands of the sign-in flows: device grant, browser, QR from a signed-in device, phone.
#include "session/commands.h"

#include "app/dispatcher.h"
#include "session/signin/browser.h"
#include "session/signin/device_grant.h"
#include "session/signin/msc4108.h"
#include "session/signin/phone.h"

namespace mvx::session {

namespace {

using app::Invocation;
using app::Json;

// The flow's own result is the command's answer, so its error reaches the caller unchanged.
Result<Json> cmd_qr_begin(Invocation& inv) { return signin::qr_begin(inv.ctx, inv.app); }

// MVX_TRY ends the command with the flow's error, so the Json is built only from a successful
// value.
Result<Json> cmd_qr_poll(Invocation& inv) { return Json(MVX_TRY(signin::qr_poll(inv.ctx, inv.app))); }

Result<Json> cmd_start_login(Invocation& inv) { return Json(MVX_TRY(signin::start_login(inv.ctx, inv.app))); }

Result<Json> cmd_finish_login(Invocation& inv) {
  // Read before the flow is called, so a bad argument ends the command without touching the
  // sign-in.
  auto url = MVX_TRY(inv.args.req<std::string>("callbackUrl"));
  MVX_TRY(signin::finish_login(inv.ctx, inv.app, url));
  return Json(nullptr);
}

Result<Json> cmd_phone_login_start(Invocation& inv) {
  auto phone = MVX_TRY(inv.args.req<std::string>("phone"));
  return signin::phone_login_start(inv.ctx, inv.app, phone);
}

Result<Json> cmd_phone_login_verify(Invocation& inv) {
  auto ref = MVX_TRY(inv.args.req<std::string>("verificationRef"));
  auto code = MVX_TRY(inv.args.req<std::string>("code"));
  // The name stays an optional, which leaves a missing one for the flow to deal with. All three
  // arguments are read before the verification starts.
  auto name = MVX_TRY(inv.args.opt<std::string>("deviceName"));
  MVX_TRY(signin::phone_login_verify(inv.ctx, inv.app, ref, code, name));
  return Json(nullptr);
}

Result<Json> cmd_msc4108_begin(Invocation& inv) {
  MVX_TRY(signin::msc4108_begin(inv.ctx, inv.app));
  return Json(nullptr);
}

Result<Json> cmd_msc4108_check_code(Invocation& inv) {
  // The code arrives as a number held in one byte, not as text, so a leading zero carries no
  // meaning: 07 and 7 are the same code.
  auto code = MVX_TRY(inv.args.req<uint8_t>("code"));
  MVX_TRY(signin::msc4108_check_code(inv.app, code));
  return Json(nullptr);
}

}  // namespace

void register_signin_commands(app::CommandRegistry& r) {
  // The handlers are local to this file and are reached through these strings, so a renamed string
  // breaks callers that still use the old one.
  r.add("qr_begin", cmd_qr_begin);
  r.add("qr_poll", cmd_qr_poll);
  r.add("start_login", cmd_start_login);
  r.add("finish_login", cmd_finish_login);
  r.add("phone_login_start", cmd_phone_login_start);
  r.add("phone_login_verify", cmd_phone_login_verify);
  r.add("msc4108_begin", cmd_msc4108_begin);
  r.add("msc4108_check_code", cmd_msc4108_check_code);
}

}  // namespace mvx::session
