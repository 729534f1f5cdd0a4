// What the sign-in flows share: the auth server of the installation, the client registration
// they all use, their time-outs and texts, and the HTTP client they reach the servers with.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::session::signin {

inline constexpr std::string_view kRedirectUri = "raveda.quorvel.call.desktop:/oidc-callback";
inline constexpr std::string_view kClientName = "Morvex Desktop";
// The auth server's metadata, registration and login requests.
inline constexpr std::chrono::milliseconds kAuthTimeout{30000};
inline constexpr std::string_view kAuthTimedOut = "сервер входа не ответил вовремя — попробуйте ещё раз";
// Added to the error of an OAuth sign-in (device grant, browser) that got its tokens but could
// not complete, when revoking the session the auth server made for it failed too (followed by
// the reason).
inline constexpr std::string_view kGrantSessionLeft = "Сессию, созданную для этого входа, не удалось закрыть:";

// The auth server's origin from the settings, without a trailing '/'.
std::string auth_origin();
// Its host name (for the texts that blame a proxy).
std::string auth_host();
// The homeserver's base URL (the setting's, or the one discovery finds for its server name —
// asked now when this process has not asked yet), without a trailing '/'. Every request of a
// sign-in that carries a token or a login token goes there, and only after this answered.
Result<std::string> homeserver_url(const Context& ctx);

// The registration document of this application: a native client named "Morvex Desktop" with
// the client URI "<auth origin>/" and the redirect URI; the device code grant only when asked.
Result<matrix::Json> registration_document(bool device_code);

// A fresh HTTP client for the auth server and homeserver requests of one flow.
std::shared_ptr<http::Client> signin_http();

// The server metadata through the homeserver, bounded by 30 s ("сервер входа не ответил
// вовремя — попробуйте ещё раз" when that passes; the discovery's own text otherwise).
Result<matrix::oauth::AuthServerMetadata> discover_with_timeout(const Context& ctx, const http::Client& http);

// Maps an error of a call bounded by one of our own time-outs: Timeout becomes `text`.
Error timeout_as(Error e, std::string_view text);

// The first n characters (code points, not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, size_t n);

// "[tag] ..." lines on standard error.
void log_line(std::string_view line);

}  // namespace mvx::session::signin
