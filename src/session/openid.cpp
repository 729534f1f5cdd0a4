/*
 * Exchanges the signed-in client's access token for an OpenID token with one POST to the
 * homeserver. Local preconditions are checked before any network traffic, then the status, the
 * JSON and its fields, and the first failure ends the call with its own text.
 */
#include "session/openid.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/error_mappers.h"
#include "platform/http/http.h"
#include "platform/matrix/client.h"
#include "platform/settings/settings.h"
#include "session/build_client.h"
#include "session/client_access.h"

namespace mvx::session {

Result<OpenIdHandoff> mint_openid_handoff(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(client_from(state));
  auto token = client->access_token();
  if (!token) return make_error("нет токена");
  auto user = client->user_id();
  if (!user) return make_error("нет user_id");

  const std::string& origin = client->homeserver_url();
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/_matrix/client/v3/user/{}/openid/request_token", origin, app::pct(user->str()));
  req.bearer = *token;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = "{}";
  // Error statuses come back as ordinary responses, so the range check below can name them, for
  // example "openid HTTP 403".
  req.fail_on_status = false;
  req.timeout = kOpenIdTimeout;
  http::Client http;
  auto resp = http.send(ctx, req);
  if (!resp) return make_error(resp.error().message);
  if (resp->status < 200 || resp->status > 299) return make_error(fmt::format("openid HTTP {}", resp->status));
  auto body = resp->json();
  if (!body) return make_error(body.error().message);
  auto at = body->find("access_token");
  if (!body->is_object() || at == body->end() || !at->is_string()) return make_error("openid: нет access_token");
  // The configured name is the fallback; a missing or non-string "matrix_server_name" leaves it in
  // place instead of failing the hand-off.
  std::string server_name = configured_server_name();
  if (auto sn = body->find("matrix_server_name"); sn != body->end() && sn->is_string())
    server_name = sn->get<std::string>();
  return OpenIdHandoff{at->get<std::string>(), std::move(server_name), user->str()};
}

}  // namespace mvx::session
