// The encryption subsystem's commands: thin handlers that read the arguments and call the
// subsystem's functions.
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "crypto/commands.h"
#include "crypto/devices.h"
#include "crypto/dlp_views.h"
#include "crypto/escrow_client.h"
#include "crypto/key_recovery.h"
#include "crypto/self_verification.h"
#include "crypto/utd_causes.h"
#include "platform/matrix/crypto/secret.h"

namespace mvx::crypto {
namespace {

using app::Invocation;
using app::Json;

// `path` and `body` are required, `expectUser` may be absent. MVX_TRY returns the first failure,
// so a bad argument ends the command before volq_report is called.
Result<Json> cmd_volq_report(Invocation& inv) {
  auto path = MVX_TRY(inv.args.req<std::string>("path"));
  auto body = MVX_TRY(inv.args.req<Json>("body"));
  auto expect_user = MVX_TRY(inv.args.opt<std::string>("expectUser"));
  return Json(MVX_TRY(volq_report(inv.ctx, inv.app.state(), path, body, expect_user)));
}

// A missing `eventId` is passed on as an empty optional; the result is a DTO, so it is turned into
// JSON here.
Result<Json> cmd_volq_request_room_key(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto session_id = MVX_TRY(inv.args.req<std::string>("sessionId"));
  auto event_id = MVX_TRY(inv.args.opt<std::string>("eventId"));
  auto dto = MVX_TRY(volq_request_room_key(inv.ctx, inv.app.state(), room_id, session_id, event_id));
  return dto.to_json();
}

Result<Json> cmd_recover_keys(Invocation& inv) { return Json(MVX_TRY(recover_keys(inv.ctx, inv.app))); }

Result<Json> cmd_recover_with_key(Invocation& inv) {
  auto key = MVX_TRY(inv.args.req<std::string>("key"));
  auto answer = recover_with_key(inv.ctx, inv.app, key);
  // The wipe has to come before the answer is unpacked: MVX_TRY on the next line may return early,
  // and the key's text would then stay behind in freed memory.
  matrix::crypto::wipe(key.data(), key.size());
  return Json(MVX_TRY(std::move(answer)));
}

Result<Json> cmd_recovery_state(Invocation& inv) { return Json(MVX_TRY(recovery_state(inv.ctx, inv.app))); }

Result<Json> cmd_escrow_pull_room_keys(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  return Json(MVX_TRY(escrow_pull_room_keys(inv.ctx, inv.app, room_id)));
}

// drain_utd_causes takes neither context nor state, so the invocation stays unnamed.
Result<Json> cmd_drain_utd_causes(Invocation&) { return drain_utd_causes(); }

// Only success or failure matters to the caller: success is answered as JSON null, failure leaves
// through MVX_TRY. The confirm and cancel handlers work the same way.
Result<Json> cmd_start_self_verification(Invocation& inv) {
  MVX_TRY(start_self_verification(inv.ctx, inv.app));
  return Json(nullptr);
}

Result<Json> cmd_verification_sas_state(Invocation& inv) { return verification_sas_state(inv.ctx, inv.app); }

Result<Json> cmd_confirm_verification(Invocation& inv) {
  MVX_TRY(confirm_verification(inv.ctx, inv.app));
  return Json(nullptr);
}

Result<Json> cmd_cancel_verification(Invocation& inv) {
  MVX_TRY(cancel_verification(inv.ctx, inv.app));
  return Json(nullptr);
}

Result<Json> cmd_own_verification_state(Invocation& inv) {
  return Json(MVX_TRY(own_verification_state(inv.ctx, inv.app)));
}

// Takes no context, unlike the other verification calls, so inv.ctx plays no part here.
Result<Json> cmd_accept_incoming_verification(Invocation& inv) {
  return Json(MVX_TRY(accept_incoming_verification(inv.app)));
}

Result<Json> cmd_my_devices(Invocation& inv) { return my_devices(inv.ctx, inv.app.state()); }

Result<Json> cmd_volq_dlp_summary(Invocation& inv) {
  // Reading a uint32_t only fixes the type; the range is applied in volq_dlp_summary, which turns
  // 0 into 1 and 365 into 90.
  auto days = MVX_TRY(inv.args.req<uint32_t>("days"));
  return Json(MVX_TRY(volq_dlp_summary(inv.ctx, inv.app.state(), days)));
}

Result<Json> cmd_volq_dlp_recent(Invocation& inv) {
  // A limit out of range is not an error: volq_dlp_recent clamps it, so 1000 asks for 500 records.
  auto limit = MVX_TRY(inv.args.req<uint32_t>("limit"));
  return Json(MVX_TRY(volq_dlp_recent(inv.ctx, inv.app.state(), limit)));
}

Result<Json> cmd_volq_dlp_screenshot(Invocation& inv) {
  // Read as 64 bits, unlike the two counts above, and put into the request path as a decimal
  // number.
  auto audit_id = MVX_TRY(inv.args.req<uint64_t>("auditId"));
  return Json(MVX_TRY(volq_dlp_screenshot(inv.ctx, inv.app.state(), audit_id)));
}

}  // namespace

// Installs the unable-to-decrypt hooks, then ties command names to handlers. Callers reach a
// command by its name, so renaming one here breaks them even though the handler still compiles.
void register_crypto_commands(app::CommandRegistry& r) {
  install_utd_hooks();
  r.add("volq_report", cmd_volq_report);
  r.add("volq_request_room_key", cmd_volq_request_room_key);
  r.add("recover_keys", cmd_recover_keys);
  r.add("recover_with_key", cmd_recover_with_key);
  r.add("recovery_state", cmd_recovery_state);
  r.add("escrow_pull_room_keys", cmd_escrow_pull_room_keys);
  r.add("drain_utd_causes", cmd_drain_utd_causes);
  r.add("start_self_verification", cmd_start_self_verification);
  r.add("verification_sas_state", cmd_verification_sas_state);
  r.add("confirm_verification", cmd_confirm_verification);
  r.add("cancel_verification", cmd_cancel_verification);
  r.add("own_verification_state", cmd_own_verification_state);
  r.add("accept_incoming_verification", cmd_accept_incoming_verification);
  r.add("my_devices", cmd_my_devices);
  r.add("volq_dlp_summary", cmd_volq_dlp_summary);
  r.add("volq_dlp_recent", cmd_volq_dlp_recent);
  r.add("volq_dlp_screenshot", cmd_volq_dlp_screenshot);
}

}  // namespace mvx::crypto
