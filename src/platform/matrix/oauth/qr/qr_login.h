// Signing this (new) device in with a QR code that a signed-in device of the same user scans.
//
//   QrLogin login(client, http, client_metadata_json);
//   auto progress = login.subscribe();            // QrProgress states, in order
//   Result<QrLoginResult> r = login.run(ctx);     // on success the client holds the session
//
// run(): discovers the authorization server through the homeserver, registers the client,
// opens a rendezvous and publishes QrReady with the QR code's bytes; waits for the other
// device to scan it and set up the secure channel, then publishes QrScanned with the check
// code sender and waits for the code the user reads on the other device (a wrong code fails
// the sign-in). The other device offers the device authorization grant; this device asks the
// authorization server for a device code bound to a new device id, hands the verification
// URI to the other device and publishes WaitingForToken with the user code while the other
// device approves. Once the tokens arrive it restores the OAuth session into the client,
// tells the other device, receives the secrets bundle (SyncingSecrets) and publishes Done.
//
// The sign-in sets no time-out of its own beyond the device code's lifetime: the rendezvous
// expiring, the other device giving up, or the caller's context end it. Errors are the texts
// shown to the user; nothing secret is ever logged or put in a message.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.h"
#include "platform/matrix/client.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/oauth/qr/check_code.h"
#include "platform/matrix/oauth/qr/qr_code_data.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

struct QrProgress {
  enum class Kind { Starting, QrReady, QrScanned, WaitingForToken, SyncingSecrets, Done };
  Kind kind = Kind::Starting;
  Bytes qr_data;                     // QrReady: the binary QR code data
  SharedCheckCodeSender check_code;  // QrScanned
  std::string user_code;             // WaitingForToken
};

using QrProgressPtr = std::shared_ptr<const QrProgress>;

// What the other device hands over at the end (private keys: never log them).
struct SecretsBundle {
  std::optional<std::string> master_key;
  std::optional<std::string> self_signing_key;
  std::optional<std::string> user_signing_key;
  std::optional<Json> backup;  // {"algorithm", "key", "backup_version"}
};

struct QrLoginResult {
  std::string client_id;
  std::optional<SecretsBundle> secrets;
};

class QrLogin {
 public:
  // `client_metadata`: the registration document (ClientMetadata::to_json with the device
  // code grant).
  QrLogin(std::shared_ptr<Client> client, std::shared_ptr<const http::Client> http, Json client_metadata);

  // Progress states sent after this call. The subscription ends (closed) when run() returns;
  // a subscription made after that is closed at once.
  rt::Broadcast<QrProgressPtr>::Receiver subscribe() const;

  // Runs once; a second call fails.
  Result<QrLoginResult> run(const Context& ctx);

  void set_rendezvous_poll_interval(std::chrono::milliseconds d) { m_poll = d; }
  // The Matrix server name of the homeserver as far as it is known: the other device names its
  // server in its offer. An offer of another name is checked against the server name of the
  // user the tokens are for, and a difference ends the sign-in.
  void set_server_name(std::string name) { m_server_name = std::move(name); }

 private:
  std::shared_ptr<Client> m_client;
  std::shared_ptr<const http::Client> m_http;
  Json m_client_metadata;
  std::optional<rt::Broadcast<QrProgressPtr>::Sender> m_progress;
  bool m_ran = false;
  std::chrono::milliseconds m_poll{500};
  std::optional<std::string> m_server_name;

  Result<QrLoginResult> run_inner(const Context& ctx);
  void publish(QrProgress p) const;
};

// The messages of the sign-in protocol over the secure channel.
namespace qr_message {
inline constexpr std::string_view kProtocols = "m.login.protocols";
inline constexpr std::string_view kProtocol = "m.login.protocol";
inline constexpr std::string_view kProtocolAccepted = "m.login.protocol_accepted";
inline constexpr std::string_view kSuccess = "m.login.success";
inline constexpr std::string_view kDeclined = "m.login.declined";
inline constexpr std::string_view kFailure = "m.login.failure";
inline constexpr std::string_view kSecrets = "m.login.secrets";
inline constexpr std::string_view kDeviceGrant = "device_authorization_grant";
}  // namespace qr_message

// Readers of the other device's messages.
// The message when it is of type `wanted`; otherwise the error shown: the other device
// declined, reported a failure (with its reason), or sent another message.
Result<Json> expect_message(Json message, std::string_view wanted);

// "m.login.protocols": whether the device authorization grant is among the "protocols", and the
// "homeserver" named (without trailing '/'; empty when none).
struct ProtocolsOffer {
  bool device_grant = false;
  std::string homeserver;
};
ProtocolsOffer read_protocols_offer(const Json& offer);

// "m.login.secrets": the cross-signing keys given as texts and the "backup" object, if any.
SecretsBundle read_secrets_bundle(const Json& secrets);

}  // namespace mvx::matrix::oauth
