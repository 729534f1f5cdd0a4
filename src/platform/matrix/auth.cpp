// Sign-in, session restore, whoami, logout, OpenID tokens and the device's display name.
#include <fmt/format.h>

#include "platform/matrix/api_error.h"
#include "platform/matrix/client.h"
#include "platform/matrix/client_impl.h"
#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

namespace {

using detail::v3;

// Adds only the options that are set, so without a device_id the server picks the device. A false
// request_refresh_token leaves the key out instead of sending false.
Json login_body(Json base, const LoginOptions& options) {
  if (options.device_id) base["device_id"] = *options.device_id;
  if (options.initial_device_display_name) base["initial_device_display_name"] = *options.initial_device_display_name;
  if (options.request_refresh_token) base["refresh_token"] = true;
  return base;
}

// A store that already belongs to a device is signed into again only as that device.
Status check_store_free_for(Store& store, const Context& ctx, const LoginOptions& options) {
  // An empty store passes. If it belongs to device D1, a login naming no device is refused as
  // well, since the server could hand out a new one. The user is not compared here, because only
  // the login answer states the full user id; adopt_login does that.
  auto account = MVX_TRY(store.account(ctx));
  if (account && (!options.device_id || *options.device_id != account->device_id))
    return Error(ErrorKind::Generic,
                 fmt::format("the matrix store already belongs to {} (device {}); sign in on an empty store",
                             account->user_id, account->device_id));
  return ok_status();
}

// Leaves authenticated at its default. The login callers switch it off, because there is no token
// yet and send would stop with "not signed in".
ApiRequest post(std::vector<std::string> path, const Json& body) {
  ApiRequest req;
  req.method = "POST";
  req.path = std::move(path);
  req.body = dump_json(body);
  return req;
}

}  // namespace

// Last step of both logins: binds the store to the account, then installs the session. It compares
// user and device again because only the server's answer tells which ones were really signed in;
// on a mismatch the session slot stays untouched.
Result<Session> Client::Impl::adopt_login(const Context& ctx, LoginResponse login) {
  auto account = MVX_TRY(store->account(ctx));
  if (account && (account->user_id != login.user_id.str() || account->device_id != login.device_id))
    return Error(ErrorKind::Generic,
                 fmt::format("the matrix store belongs to {} (device {}), not to the account signed in",
                             account->user_id, account->device_id));
  // Saved before the session is set, so a failed write leaves the client signed out rather than
  // holding a session its store does not know.
  if (!account) MVX_TRY(store->save_account(ctx, StoreAccount{login.user_id.str(), login.device_id}));
  Session s{std::move(login.user_id), std::move(login.device_id), std::move(login.access_token),
            std::move(login.refresh_token), std::nullopt};
  session.with([&](auto& slot) { slot = s; });
  return s;
}

Result<Session> Client::login_password(const Context& ctx, std::string_view user, std::string_view password,
                                       const LoginOptions& options) {
  if (logged_in()) return Error(ErrorKind::Generic, "matrix client: already signed in");
  // Checked before the password is sent, so a store bound to another device does not cause a login
  // on the server.
  MVX_TRY(check_store_free_for(*m_impl->store, ctx, options));
  Json body = login_body({{"type", "m.login.password"},
                          {"identifier", {{"type", "m.id.user"}, {"user", std::string(user)}}},
                          {"password", std::string(password)}},
                         options);
  ApiRequest req = post(v3({"login"}), body);
  req.authenticated = false;
  auto resp = MVX_TRY(send(ctx, req));
  Json answer = MVX_TRY(parse_json(resp.body, "login"));
  LoginResponse login = MVX_TRY(parse_login_response(answer));
  return m_impl->adopt_login(ctx, std::move(login));
}

Result<Session> Client::login_token(const Context& ctx, std::string_view login_token, const LoginOptions& options) {
  if (logged_in()) return Error(ErrorKind::Generic, "matrix client: already signed in");
  // As in login_password, a refusal here comes before the login token has been sent.
  MVX_TRY(check_store_free_for(*m_impl->store, ctx, options));
  Json body = login_body({{"type", "m.login.token"}, {"token", std::string(login_token)}}, options);
  ApiRequest req = post(v3({"login"}), body);
  req.authenticated = false;
  auto resp = MVX_TRY(send(ctx, req));
  Json answer = MVX_TRY(parse_json(resp.body, "login"));
  LoginResponse login = MVX_TRY(parse_login_response(answer));
  return m_impl->adopt_login(ctx, std::move(login));
}

// Installs a saved session without sending a request, so a stale access token shows up only at a
// later call. Unlike the logins it does not test logged_in: a session already held is replaced,
// provided the store's account matches the new one.
Status Client::restore_session(const Context& ctx, Session session) {
  if (session.device_id.empty() || session.access_token.empty())
    return Error(ErrorKind::Generic, "matrix client: the session has no device id or access token");
  // refresh_locked posts to this endpoint whenever oauth is set; an empty one would otherwise
  // surface only at the first renewal.
  if (session.oauth && session.oauth->token_endpoint.empty())
    return Error(ErrorKind::Generic, "matrix client: the OAuth session has no token endpoint");
  auto account = MVX_TRY(m_impl->store->account(ctx));
  if (account && (account->user_id != session.user_id.str() || account->device_id != session.device_id))
    return Error(ErrorKind::Generic,
                 fmt::format("the matrix store belongs to {} (device {}), not to the restored session",
                             account->user_id, account->device_id));
  if (!account) MVX_TRY(m_impl->store->save_account(ctx, StoreAccount{session.user_id.str(), session.device_id}));
  m_impl->session.with([&](auto& slot) { slot = std::move(session); });
  return ok_status();
}

Result<WhoamiResponse> Client::whoami(const Context& ctx) {
  Json answer = MVX_TRY(request(ctx, "GET", v3({"account", "whoami"})));
  return parse_whoami_response(answer);
}

// Signing out twice succeeds. The local session is cleared once the server confirms or says the
// token is unknown, which comes to the same thing. After other failures, such as a time-out, the
// session stays so that the call can be repeated.
Status Client::logout(const Context& ctx) {
  if (!logged_in()) return ok_status();
  ApiRequest req = post(v3({"logout"}), Json::object());
  // Renewing the token only to revoke it would be pointless, and an unknown token counts as signed
  // out below.
  req.refresh_on_unknown_token = false;
  auto resp = send(ctx, req);
  if (!resp && !is_unknown_token(resp.error())) return std::move(resp).error();
  m_impl->session.with([](auto& slot) { slot.reset(); });
  return ok_status();
}

// Drops the session locally without telling the server. The store keeps its account, so the next
// login has to name the same device.
void Client::forget_session() {
  m_impl->session.with([](auto& slot) { slot.reset(); });
}

Result<OpenIdToken> Client::request_openid_token(const Context& ctx) {
  auto user = user_id();
  if (!user) return Error(ErrorKind::Generic, "matrix client: not signed in");
  // The empty object goes out as a real JSON body; without it send would set neither a body nor a
  // Content-Type.
  Json answer = MVX_TRY(request(ctx, "POST", v3({"user", user->str(), "openid", "request_token"}), {},
                                Json::object()));
  return parse_openid_token(answer);
}

Status Client::set_device_display_name(const Context& ctx, std::string_view device_id,
                                       std::string_view display_name) {
  // An empty id would address the device list instead of one device. The id is not compared with
  // the session's own, so another device can be named.
  if (device_id.empty()) return Error(ErrorKind::Generic, "matrix client: no device id given");
  MVX_TRY(request(ctx, "PUT", v3({"devices", std::string(device_id)}), {},
                  Json{{"display_name", std::string(display_name)}}));
  return ok_status();
}

}  // namespace mvx::matrix
