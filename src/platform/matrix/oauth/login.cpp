/*
 * Asks the homeserver who owns a new access token and builds the session from the answer.
 * session_from_tokens calls whoami_with, then joins the user and device it reports with the
 * tokens, the client id and the issuer data.
 */
#include "platform/matrix/oauth/login.h"

#include "platform/matrix/api_error.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/url.h"

namespace mvx::matrix::oauth {

Result<WhoamiResponse> whoami_with(const Context& ctx, const http::Client& http,
                                   const std::string& homeserver_url, const std::string& access_token) {
  // Trailing slashes go first, so that joining the path does not double them.
  std::string base = homeserver_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.url = build_url(base, {"_matrix", "client", "v3", "account", "whoami"});
  req.bearer = access_token;
  // An error status is left to the check below, which passes the body on to api_error.
  req.fail_on_status = false;
  auto resp = MVX_TRY(http.send(ctx, req));
  if (resp.status < 200 || resp.status > 299) return api_error(resp.status, std::move(resp.body));
  Json body = MVX_TRY(parse_json(resp.body, "whoami"));
  return parse_whoami_response(body);
}

Result<Session> session_from_tokens(const Context& ctx, const http::Client& http,
                                    const std::string& homeserver_url, const AuthServerMetadata& metadata,
                                    const std::string& client_id, const TokenResponse& tokens) {
  WhoamiResponse me = MVX_TRY(whoami_with(ctx, http, homeserver_url, tokens.access_token));
  // An absent device id and an empty one are both refused, so a session built here has a device.
  if (!me.device_id || me.device_id->empty())
    return Error(ErrorKind::Generic, "whoami names no device for the new tokens");
  Session s{std::move(me.user_id), *me.device_id, tokens.access_token, tokens.refresh_token,
            OAuthSessionInfo{client_id, metadata.issuer, metadata.token_endpoint}};
  return s;
}

}  // namespace mvx::matrix::oauth
