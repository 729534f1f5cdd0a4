/*
 * Runs the new device's half of a QR sign-in as one straight, blocking sequence in which the first
 * failing step ends the run. Server discovery, client registration and the rendezvous come first,
 * then the handshake and the typed check code, and only after those are messages of the other
 * device read. Such messages pass through expect(), which turns a refusal into an error, and the
 * small readers reduce their JSON to plain structs. Progress goes out through a broadcast sender
 * that run() drops at the end, so subscribers see the end of a failed run too.
 */
#include "platform/matrix/oauth/qr/qr_login.h"

#include <fmt/format.h>

#include "platform/matrix/oauth/auth_code.h"
#include "platform/matrix/oauth/device_grant.h"
#include "platform/matrix/oauth/login.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/matrix/oauth/qr/secure_channel.h"
#include "platform/matrix/oauth/registration.h"
#include "platform/matrix/oauth/scopes.h"

namespace mvx::matrix::oauth {

namespace {

Error qr_error(std::string text) { return Error(ErrorKind::Generic, std::move(text)); }

std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A message without a textual "type" yields an empty string, which expect_message() reports as
// "?".
std::string type_of(const Json& m) { return string_member(m, "type").value_or(""); }

// Reads the next message and turns the other device's refusals into errors.
Result<Json> expect(const Context& ctx, SecureChannel& ch, std::string_view wanted) {
  // A transport or decryption error returns from here before the type is looked at.
  return expect_message(MVX_TRY(ch.receive_json(ctx)), wanted);
}

// The result is dropped because the caller is about to return its own error, which matters more.
// The five-second limit keeps a slow server from holding that error back.
void send_failure(const Context& ctx, SecureChannel& ch, std::string_view reason) {
  (void)ch.send_json(ctx.with_timeout(Millis(5000)),
                     Json{{"type", qr_message::kFailure}, {"reason", std::string(reason)}});
}

// Accepts a null object so that callers can pass on the result of a failed lookup unchecked.
std::optional<std::string> opt_string(const Json* obj, std::string_view key) {
  return obj ? string_member(*obj, key) : std::nullopt;
}

}  // namespace

Result<Json> expect_message(Json m, std::string_view wanted) {
  std::string type = type_of(m);
  // The wanted type is compared first, so a caller could even wait for a declined or failure
  // message without it being turned into an error.
  if (type == wanted) return m;
  if (type == qr_message::kDeclined) return qr_error("The sign-in was declined on the other device");
  if (type == qr_message::kFailure)
    return qr_error(fmt::format("The other device reported a failure: {}",
                                string_member(m, "reason").value_or("unknown")));
  return qr_error(fmt::format("The other device sent an unexpected message ({})", type.empty() ? "?" : type));
}

ProtocolsOffer read_protocols_offer(const Json& offer) {
  ProtocolsOffer out;
  // The flag is accumulated over the list, so the position does not matter and entries that are
  // not strings count as no match: ["other", 3, "device_authorization_grant"] gives true. A
  // missing list leaves it false.
  if (const Json* list = array_member(offer, "protocols"))
    for (const auto& p : *list) out.device_grant = out.device_grant || (p.is_string() && p == qr_message::kDeviceGrant);
  out.homeserver = trim_slash(string_member(offer, "homeserver").value_or(""));
  return out;
}

SecretsBundle read_secrets_bundle(const Json& secrets) {
  SecretsBundle bundle;
  // Null when the message has no such object; the three keys then stay unset and no error is
  // raised.
  const Json* cs = object_member(secrets, "cross_signing");
  bundle.master_key = opt_string(cs, "master_key");
  bundle.self_signing_key = opt_string(cs, "self_signing_key");
  bundle.user_signing_key = opt_string(cs, "user_signing_key");
  // Copied as it came, without a look at its fields.
  if (const Json* b = object_member(secrets, "backup")) bundle.backup = *b;
  return bundle;
}

// One run publishes at most six states, fewer than the 16 the channel is created with.
QrLogin::QrLogin(std::shared_ptr<Client> client, std::shared_ptr<const http::Client> http, Json client_metadata)
    : m_client(std::move(client)),
      m_http(std::move(http)),
      m_client_metadata(std::move(client_metadata)),
      m_progress(rt::Broadcast<QrProgressPtr>::channel(16).first) {}

rt::Broadcast<QrProgressPtr>::Receiver QrLogin::subscribe() const {
  if (m_progress) return m_progress->subscribe();
  return rt::Broadcast<QrProgressPtr>::channel(1).second;  // its sender is gone: closed
}

void QrLogin::publish(QrProgress p) const {
  // Does nothing once run() has dropped the sender.
  if (m_progress) m_progress->send(std::make_shared<const QrProgress>(std::move(p)));
}

Result<QrLoginResult> QrLogin::run(const Context& ctx) {
  if (m_ran) return qr_error("this QR sign-in has already run");
  // Set before the work starts, so a failed attempt uses the object up as well.
  m_ran = true;
  // The steps live in a separate function because MVX_TRY returns early from many places;
  // whichever way it ends, control comes back here and the sender is dropped.
  auto result = run_inner(ctx);
  m_progress.reset();  // ends every subscription
  return result;
}

Result<QrLoginResult> QrLogin::run_inner(const Context& ctx) {
  publish(QrProgress{QrProgress::Kind::Starting, {}, nullptr, {}});
  const std::string homeserver = trim_slash(m_client->homeserver_url());
  AuthServerMetadata metadata = MVX_TRY(discover_metadata(ctx, *m_http, homeserver));
  // Checked before a rendezvous exists, so no QR code is shown for a sign-in the server could not
  // complete. The endpoint is dereferenced further down and relies on this test.
  if (!metadata.device_authorization_endpoint || !metadata.supports_grant(kGrantDeviceCode))
    return qr_error("the authorization server does not support the device authorization grant");
  ClientRegistration reg = MVX_TRY(register_client(ctx, *m_http, metadata, m_client_metadata));

  SecureChannel channel = MVX_TRY(SecureChannel::create(ctx, m_http, homeserver));
  // Has to come before establish(), whose wait for the scan already polls at this interval.
  channel.rendezvous().set_poll_interval(m_poll);
  Bytes qr = MVX_TRY(channel.qr_code_data().to_bytes());
  publish(QrProgress{QrProgress::Kind::QrReady, std::move(qr), nullptr, {}});

  // Blocks until the other device has scanned the code and its first message has been opened and
  // answered. The check code exists only from here on.
  MVX_TRY(channel.establish(ctx));
  auto [code_tx, code_rx] = rt::Oneshot<uint8_t>::channel();
  auto sender = std::make_shared<CheckCodeSender>(std::move(code_tx));
  publish(QrProgress{QrProgress::Kind::QrScanned, {}, sender, {}});
  // Gives up this function's own reference. If it were kept, the wait below could not end as
  // closed when the other holders let go of the sender without entering a code.
  sender.reset();
  auto typed = code_rx.recv(ctx);
  // A closed channel means nobody can enter a code any more and gets its own text; other errors,
  // such as the context ending, are passed on unchanged.
  if (!typed) {
    if (rt::is_channel_closed(typed.error())) return qr_error("the check code was not entered");
    return std::move(typed).error();
  }
  // Compared before any protocol message is read, so a channel whose keys the user has not
  // confirmed never gets as far as a device code.
  if (*typed != channel.check_code()) return qr_error("The check code does not match the other device");

  const ProtocolsOffer offer = read_protocols_offer(MVX_TRY(expect(ctx, channel, qr_message::kProtocols)));
  if (!offer.device_grant) {
    send_failure(ctx, channel, "unsupported_protocol");
    return qr_error("the other device offers no sign-in method this device supports");
  }
  // The other device names its homeserver by server name. When that is not the name we know,
  // the user id the tokens belong to decides (the server name of a homeserver given by its
  // base URL is known only then).
  const std::string& offered = offer.homeserver;
  // Also reached when the name consisted of slashes only, since the reader trims them.
  if (offered.empty()) {
    send_failure(ctx, channel, "unexpected_message_received");
    return qr_error("the other device did not name its homeserver");
  }
  const bool known_same = offered == (m_server_name ? *m_server_name : homeserver) || offered == homeserver;

  // Chosen here because the same id goes into the requested scope and into the message to the
  // other device, and the session that comes back is checked against it.
  const std::string device_id = random_device_id();
  DeviceAuthorization auth = MVX_TRY(request_device_authorization(
      ctx, *m_http, *metadata.device_authorization_endpoint, reg.client_id, matrix_scope(device_id)));
  Json grant{{"verification_uri", auth.verification_uri}};
  if (auth.verification_uri_complete) grant["verification_uri_complete"] = *auth.verification_uri_complete;
  MVX_TRY(channel.send_json(ctx, Json{{"type", qr_message::kProtocol},
                                      {"protocol", qr_message::kDeviceGrant},
                                      {"device_authorization_grant", grant},
                                      {"device_id", device_id}}));
  // Polling for the token starts only after the other device has accepted; a refusal ends the run
  // here.
  MVX_TRY(expect(ctx, channel, qr_message::kProtocolAccepted));
  publish(QrProgress{QrProgress::Kind::WaitingForToken, {}, nullptr, auth.user_code});

  TokenResponse tokens = MVX_TRY(wait_for_device_token(ctx, *m_http, metadata.token_endpoint, reg.client_id, auth));
  Session session = MVX_TRY(session_from_tokens(ctx, *m_http, homeserver, metadata, reg.client_id, tokens));
  // Tokens bound to another device id would not match what the other device was told, so they are
  // refused before the client sees them.
  if (session.device_id != device_id) {
    send_failure(ctx, channel, "unexpected_message_received");
    return qr_error("the homeserver signed in another device than the one asked for");
  }
  // Skipped when the names already agreed above. It stands before restore_session(), so a session
  // on the wrong server is not put into the client.
  if (!known_same && std::string(session.user_id.server_name()) != offered) {
    send_failure(ctx, channel, "unexpected_message_received");
    return qr_error(fmt::format("the other device is signed in on another homeserver ({}, this device on {})",
                                offered, session.user_id.server_name()));
  }
  MVX_TRY(m_client->restore_session(ctx, std::move(session)));
  // Sent only after the session was restored, since the secrets are awaited as the reply to it.
  MVX_TRY(channel.send_json(ctx, Json{{"type", qr_message::kSuccess}}));

  publish(QrProgress{QrProgress::Kind::SyncingSecrets, {}, nullptr, {}});
  QrLoginResult result{reg.client_id, std::nullopt};
  result.secrets = read_secrets_bundle(MVX_TRY(expect(ctx, channel, qr_message::kSecrets)));
  // Follows the last read, as the mailbox is needed until the secrets have arrived.
  channel.rendezvous().close(ctx);
  publish(QrProgress{QrProgress::Kind::Done, {}, nullptr, {}});
  return result;
}

}  // namespace mvx::matrix::oauth
