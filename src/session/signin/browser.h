// The browser sign-in: start_login answers the authorization URL that the UI opens in the
// system browser (authorization code with PKCE); finish_login takes the redirect the browser
// returns to the application ("raveda.quorvel.call.desktop:/oidc-callback?code=…&state=…")
// and completes the sign-in of the client that start_login installed.
#pragma once

#include <string>

#include "platform/matrix/oauth/auth_code.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

// What finish_login needs besides the state (kept in AppState::pending_oauth). Secret: the
// PKCE verifier in `request` is never logged.
struct PendingBrowserLogin {
  matrix::oauth::AuthServerMetadata metadata;
  std::string client_id;
  matrix::oauth::AuthorizationRequest request;
};

namespace signin {

inline constexpr std::string_view kNoBrowserLogin = "нет начатого входа через браузер — начните вход заново";
inline constexpr std::string_view kStaleBrowserWindow =
    "это окно входа устарело (вход был начат заново) — завершите вход в последнем открытом окне браузера";
inline constexpr std::string_view kRestartedOtherWay = "вход перезапущен другим способом — повторите";
inline constexpr std::string_view kBrowserNetwork = "сеть: сервер входа не ответил — попробуйте войти снова";

Result<std::string> start_login(const Context& ctx, app::AppHandle& app);
Status finish_login(const Context& ctx, app::AppHandle& app, const std::string& callback_url);

}  // namespace signin
}  // namespace mvx::session
