/*
 * Builds and sends raw homeserver requests in three steps: direct_url joins the checked base and
 * the encoded segments, direct_request attaches the token and body, and direct_send fills in
 * defaults and uses the client the caller picked. Callers first check the result for a transport
 * error and then the status with direct_ok.
 */
#include "rooms/direct_http.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/error_mappers.h"
#include "platform/settings/settings.h"
#include "session/build_client.h"

namespace mvx::rooms {

Result<std::string> homeserver_origin() {
  auto base = session::known_homeserver_url();
  if (!base) return make_error("homeserverUrl: " + base.error().message);
  return settings::credential_base("homeserverUrl", *base, /*path_allowed=*/true);
}

Result<std::string> direct_url(std::initializer_list<std::string_view> segments, std::string_view query) {
  std::string url = MVX_TRY(homeserver_origin()) + "/_matrix/client/v3";
  for (auto s : segments) {
    url += '/';
    url += app::pct(s);
  }
  // The query is appended as given, so the caller supplies the leading "?" and any encoding.
  url += query;
  return url;
}

const http::Client& membership_http() {
  // Built once, on first use, safely for concurrent first callers; never destroyed, so tasks
  // still running at exit keep a valid client.
  static const http::Client* client = new http::Client();
  return *client;
}

http::Client one_shot_http() {
  http::ClientOptions o;
  o.max_idle_connections = 0;
  return http::Client(o);
}

http::Request direct_request(std::string method, std::string url, std::string_view token,
                             std::optional<std::string> body) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.bearer = std::string(token);
  r.body = std::move(body);
  return r;
}

Result<http::Response> direct_send(const Context& ctx, const http::Client& client, http::Request request) {
  // Overrides whatever the caller set, because callers rely on getting refused answers back with
  // their body.
  request.fail_on_status = false;
  if (!request.timeout) request.timeout = kDirectRequestTimeout;
  // The JSON type is added only when there is a body and no header spelled exactly "Content-Type",
  // so a caller's own type stays.
  if (request.body && std::none_of(request.headers.begin(), request.headers.end(),
                                   [](const auto& h) { return h.first == "Content-Type"; }))
    request.headers.emplace_back("Content-Type", "application/json");
  return client.send(ctx, request);
}

std::string refused_text(const http::Response& r) { return fmt::format("HTTP {}: {}", r.status, r.body); }

}  // namespace mvx::rooms
