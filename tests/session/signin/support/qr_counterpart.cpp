/*
 * Plays the signed-in side of a QR sign-in in one blocking call, from the scanned bytes to the
 * secrets bundle. The options choose where the exchange bends or stops, and the result records
 * what the new device sent up to that point. An early return with a result is therefore a normal
 * outcome for several scenarios, and callers must look at the protocol message and success flag
 * rather than only at whether the call succeeded.
 */
#include "session/signin/support/qr_counterpart.h"

#include "platform/matrix/oauth/qr/qr_code_data.h"
#include "platform/matrix/oauth/qr/qr_login.h"
#include "platform/matrix/oauth/qr/secure_channel.h"

namespace mvx::testutil {

namespace mo = matrix::oauth;

Result<QrCounterpartResult> run_qr_counterpart(const Context& ctx, const DelegatedStack& stack,
                                               const mo::Bytes& qr_data, const QrCounterpartOptions& options,
                                               const std::function<void(uint8_t)>& on_check_code) {
  auto http = std::make_shared<const http::Client>();
  mo::QrCodeData code = MVX_TRY(mo::QrCodeData::from_bytes(qr_data));
  if (code.intent != mo::QrIntent::Login) return Error(ErrorKind::Generic, "counterpart: not a login code");
  mo::SecureChannel ch = MVX_TRY(mo::SecureChannel::connect(ctx, http, code));
  // Set before establish, so the handshake already uses the short interval.
  ch.rendezvous().set_poll_interval(Millis(100));
  MVX_TRY(ch.establish(ctx));
  QrCounterpartResult out;
  out.check_code = ch.check_code();
  // Runs on this thread before anything is offered, so the exchange waits until the callback
  // returns.
  on_check_code(out.check_code);
  MVX_TRY(ch.send_json(ctx, matrix::Json{{"type", mo::qr_message::kProtocols},
                                         {"protocols", {mo::qr_message::kDeviceGrant}},
                                         {"homeserver", options.offered_homeserver.value_or(stack.server_name)}}));
  out.protocol = MVX_TRY(ch.receive_json(ctx));
  // A message without a type also ends here, because an empty optional never equals the expected
  // string.
  if (matrix::string_member(out.protocol, "type") != std::string(mo::qr_message::kProtocol))
    return out;  // the new device gave up (m.login.failure); the test looks at what it sent
  if (options.decline) {
    MVX_TRY(ch.send_json(ctx, matrix::Json{{"type", mo::qr_message::kDeclined}}));
    return out;
  }
  // A missing grant object and a grant without the complete URI both end in the error below.
  const matrix::Json* grant = matrix::object_member(out.protocol, "device_authorization_grant");
  auto uri = grant ? matrix::string_member(*grant, "verification_uri_complete") : std::nullopt;
  if (!uri) return Error(ErrorKind::Generic, "counterpart: no verification_uri_complete");
  MVX_TRY(ch.send_json(ctx, matrix::Json{{"type", mo::qr_message::kProtocolAccepted}}));
  MVX_TRY(stack.approve_device(*uri, options.user, options.deny_at_server));
  // After a denial no success is awaited, so success_seen stays false.
  if (options.deny_at_server) return out;
  matrix::Json success = MVX_TRY(ch.receive_json(ctx));
  out.success_seen = matrix::string_member(success, "type") == std::string(mo::qr_message::kSuccess);
  // Any other answer still yields a result, with success_seen false and no secrets sent.
  if (out.success_seen && options.send_secrets) {
    MVX_TRY(ch.send_json(ctx, matrix::Json{{"type", mo::qr_message::kSecrets},
                                           {"cross_signing", {{"master_key", "bWFzdGVy"},
                                                              {"self_signing_key", "c2VsZg"},
                                                              {"user_signing_key", "dXNlcg"}}},
                                           {"backup", {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                                                       {"key", "YmFja3Vw"},
                                                       {"backup_version", "1"}}}}));
  }
  return out;
}

}  // namespace mvx::testutil
