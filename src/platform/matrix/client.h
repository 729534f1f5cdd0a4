// Client: one signed-in (or signing-in) device on one homeserver, over one store directory.
//
//   auto client = MVX_TRY(Client::build(ctx, {.homeserver_url = "https://hs.example",
//                                             .store_dir = dir, .store_key = key}));
//   MVX_TRY(client->login_password(ctx, "alice", password, {}));
//   Json rooms = MVX_TRY(client->request(ctx, "GET", {"_matrix", "client", "v3", "joined_rooms"}));
//
// Requests. request()/send() build the URL from path segments (each one percent-encoded, so a
// room id or user id is passed as it is), attach the access token and apply the request
// time-out (30 s unless configured) on top of the context's deadline. On 429 the client waits
// for the server's retry_after_ms (or Retry-After) and tries again, at most a few times and
// only while the wait ends before the context's deadline. On 401 M_UNKNOWN_TOKEN with a
// refresh token at hand it renews the access token once (at /refresh for native sessions, at
// the OAuth token endpoint for OAuth sessions), announces SessionChange::TokensRefreshed and
// retries; when the token cannot be renewed it announces SessionChange::UnknownToken with the
// server's soft_logout flag and answers the 401. Errors: see api_error.h.
//
// Events. Room events the client hands out pass through resolve_event(), which asks the
// installed Decryptor (NoDecryptor until end-to-end encryption is installed) about encrypted
// ones.
//
// Threads: every member may be called from any thread; session reads are brief locks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/matrix/client_fwd.h"
#include "platform/matrix/decryptor.h"
#include "platform/matrix/encryptor.h"
#include "platform/matrix/event.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/responses.h"
#include "platform/matrix/session.h"
#include "platform/matrix/store.h"
#include "platform/matrix/url.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix {

struct ClientConfig {
  std::string homeserver_url{};               // "https://host[:port]" (a trailing '/' is dropped)
  std::filesystem::path store_dir{};
  std::optional<StoreKey> store_key{};        // none: values are stored unencrypted
  std::chrono::milliseconds request_timeout{30000};
  size_t max_rate_limit_retries = 3;
  std::chrono::milliseconds max_rate_limit_wait{60000};  // a longer wait is not waited for
  http::ClientOptions http{};
};

// A request to the homeserver with a raw body.
struct ApiRequest {
  std::string method = "GET";
  std::vector<std::string> path;              // segments, e.g. {"_matrix", "client", "v3", "rooms", id}
  Query query;
  std::optional<std::string> body;
  // Instead of `body` (used when it is unset): bytes the caller keeps alive for the call, handed
  // to the transport in place, so that a large upload is not copied on its way.
  std::optional<std::string_view> body_view;
  std::string content_type = "application/json";
  bool authenticated = true;
  bool refresh_on_unknown_token = true;
  std::optional<std::chrono::milliseconds> timeout;  // instead of ClientConfig::request_timeout
  // Streams the answer into this file instead of Response::body.
  std::optional<std::filesystem::path> download_to;
  // Largest answer accepted, in bytes after decoding (see http::Request::max_body_bytes).
  std::optional<uint64_t> max_body_bytes;
};

struct LoginOptions {
  std::optional<std::string> device_id;                    // reuse this device
  std::optional<std::string> initial_device_display_name;
  bool request_refresh_token = false;
};

class Client {
 public:
  // Opens (and locks) the store; makes no request.
  static Result<std::shared_ptr<Client>> build(const Context& ctx, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& homeserver_url() const;
  std::optional<UserId> user_id() const;
  std::optional<std::string> device_id() const;
  std::optional<std::string> access_token() const;
  std::optional<Session> session() const;
  bool logged_in() const { return session().has_value(); }
  Store& store();

  // Announcements of token refreshes and of tokens the server no longer accepts. A receiver
  // sees what is sent after it was made.
  rt::Broadcast<SessionChange>::Receiver session_changes() const;

  // --- requests ---
  Result<Json> request(const Context& ctx, std::string_view method, std::vector<std::string> path,
                       Query query = {}, std::optional<Json> body = std::nullopt);
  Result<http::Response> send(const Context& ctx, const ApiRequest& request);

  // --- sessions ---
  // `user` is a localpart or a full user id.
  Result<Session> login_password(const Context& ctx, std::string_view user, std::string_view password,
                                 const LoginOptions& options = {});
  Result<Session> login_token(const Context& ctx, std::string_view login_token, const LoginOptions& options = {});
  // Adopts an exported session without a request. Fails when the store belongs to another
  // account or device.
  Status restore_session(const Context& ctx, Session session);
  Result<WhoamiResponse> whoami(const Context& ctx);
  // Ends the session on the server with the homeserver's own logout and forgets it here; a
  // token the server already forgot counts as logged out. Nothing is refreshed on the way.
  // (A homeserver that delegates its sign-in has no logout for OAuth sessions: those end by
  // revoking their token at the authorization server, oauth::revoke_token, then
  // forget_session.)
  Status logout(const Context& ctx);
  // Forgets the session here without a request: later requests fail as not signed in.
  void forget_session();
  // Renews the access token now (the same path an unknown token takes).
  Status refresh_access_token(const Context& ctx);
  Result<OpenIdToken> request_openid_token(const Context& ctx);
  Status set_device_display_name(const Context& ctx, std::string_view device_id, std::string_view display_name);

  // --- events ---
  void set_decryptor(std::shared_ptr<Decryptor> decryptor);
  TimelineEvent resolve_event(const Context& ctx, const RoomId& room, Event event) const;
  // The send path's encryptor (none by default; null removes it).
  void set_encryptor(std::shared_ptr<Encryptor> encryptor);
  std::shared_ptr<Encryptor> encryptor() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace mvx::matrix
