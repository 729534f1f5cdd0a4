// Session: what it takes to resume a signed-in device without signing in again.
//
// Native sessions come from /login (password or token); they may carry a refresh token, which
// is renewed through /refresh. OAuth sessions come from the OAuth 2.0 API; their refresh
// token is renewed at the authorization server's token endpoint, with the client id the
// client was registered under. to_json()/from_json() give a stable JSON shape for callers
// that persist the session (the tokens are in it: store it only in the keychain):
//   {"user_id", "device_id", "access_token", "refresh_token"?,
//    "oauth"?: {"client_id", "issuer", "token_endpoint"}}
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/result.h"

namespace mvx::matrix {

struct OAuthSessionInfo {
  std::string client_id;
  std::string issuer;
  std::string token_endpoint;  // absolute https (or loopback http) URL
  bool operator==(const OAuthSessionInfo&) const = default;
};

struct Session {
  UserId user_id;
  std::string device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<OAuthSessionInfo> oauth;  // set for OAuth sessions

  bool is_oauth() const { return oauth.has_value(); }
  bool operator==(const Session&) const = default;

  Json to_json() const;
  static Result<Session> from_json(const Json& json);
};

// A change of the session's tokens, announced on Client::session_changes().
struct SessionChange {
  // The access token (and maybe the refresh token) was renewed: persist session() again.
  struct TokensRefreshed {
    bool operator==(const TokensRefreshed&) const = default;
  };
  // The homeserver no longer accepts the access token and it could not be renewed.
  struct UnknownToken {
    bool soft_logout = false;  // the device survives: signing in again keeps its keys
    bool operator==(const UnknownToken&) const = default;
  };
  std::variant<TokensRefreshed, UnknownToken> change;
  bool operator==(const SessionChange&) const = default;
};

}  // namespace mvx::matrix
