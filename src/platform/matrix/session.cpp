/*
 * Converts a Session to JSON and back, so that a caller can persist it and resume later. Reading
 * is stricter than writing: from_json rejects empty device ids and access tokens, which to_json
 * writes unchecked.
 */
#include "platform/matrix/session.h"

#include <fmt/format.h>

namespace mvx::matrix {

Json Session::to_json() const {
  Json out = {{"user_id", user_id.str()}, {"device_id", device_id}, {"access_token", access_token}};
  // Unset optional parts are left out, not written as null.
  if (refresh_token) out["refresh_token"] = *refresh_token;
  if (oauth)
    out["oauth"] = {{"client_id", oauth->client_id}, {"issuer", oauth->issuer},
                    {"token_endpoint", oauth->token_endpoint}};
  return out;
}

Result<Session> Session::from_json(const Json& json) {
  constexpr std::string_view kWhat = "session";
  std::string user_text = MVX_TRY(require_string(json, "user_id", kWhat));
  auto user = UserId::parse(user_text);
  if (!user) return Error(ErrorKind::Parse, fmt::format("session: {}", user.error().message));
  // Members into locals first: an early return out of a braced initializer would leak.
  std::string device = MVX_TRY(require_string(json, "device_id", kWhat));
  std::string token = MVX_TRY(require_string(json, "access_token", kWhat));
  Session s{std::move(user).value(), std::move(device), std::move(token), std::nullopt, std::nullopt};
  // Absent and null both mean no refresh token; another type is an error, so a damaged record is
  // not taken for a session without one.
  if (const Json* rt = member(json, "refresh_token"); rt && !rt->is_null()) {
    if (!rt->is_string()) return Error(ErrorKind::Parse, "session: \"refresh_token\" is not a string");
    s.refresh_token = rt->get<std::string>();
  }
  // Once "oauth" is present and not null, its three members are required: a partial object fails
  // the whole session.
  if (const Json* o = member(json, "oauth"); o && !o->is_null()) {
    constexpr std::string_view kOAuth = "session.oauth";
    std::string client_id = MVX_TRY(require_string(*o, "client_id", kOAuth));
    std::string issuer = MVX_TRY(require_string(*o, "issuer", kOAuth));
    std::string endpoint = MVX_TRY(require_string(*o, "token_endpoint", kOAuth));
    s.oauth = OAuthSessionInfo{std::move(client_id), std::move(issuer), std::move(endpoint)};
  }
  if (s.device_id.empty()) return Error(ErrorKind::Parse, "session: \"device_id\" is empty");
  if (s.access_token.empty()) return Error(ErrorKind::Parse, "session: \"access_token\" is empty");
  return s;
}

}  // namespace mvx::matrix
