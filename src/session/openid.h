// OpenID hand-off: a homeserver OpenID token of the signed-in user for a mini-app opened from a
// chat, with the homeserver's server name and the user id. The client's own access token is
// used only for the request and is not part of the result.
#pragma once

#include <chrono>
#include <string>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::session {

struct OpenIdHandoff {
  std::string token;        // "access_token" of the answer (the OpenID token)
  std::string server_name;  // "matrix_server_name" of the answer, else the configured server name
  std::string user_id;
};

// The request is bounded by this (and by ctx).
inline constexpr std::chrono::seconds kOpenIdTimeout{30};

// Errors: "не залогинен", "нет токена", "нет user_id", the HTTP client's text,
// "openid HTTP {status}", the JSON reader's text, "openid: нет access_token".
Result<OpenIdHandoff> mint_openid_handoff(const Context& ctx, app::AppState& state);

}  // namespace mvx::session
