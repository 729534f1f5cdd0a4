// The mail backend proxy: one request of the UI to the mail backend's "/v1/" API, with the
// signed-in user's token, answered with the body text.
//
//   MailProxyRequest r{.method = "GET", .path = "/v1/mail/folders"};
//   auto reply = mail::mail_request(ctx, state, r);  // the body's JSON string, or "HTTP 404: …"
//
// The path check of mail_backend.h comes first (so a refused path answers "forbidden path"
// whether anybody is signed in or not), then the session and its token, then the method.
// Each call builds its own HTTP client with one total time-out (1 to 180 s, 90 by default),
// follows no redirect and keeps nothing. A body, when given, goes out as it is with the
// "Content-Type" "application/json". The answer is read up to kMailAnswerMaxBytes: the mail
// backend answers a message whole, its inline parts coded in base64, so a message carrying
// 64 MiB of parts comes to about 86 MiB of JSON; a longer answer
// fails with the request error's text ("response body too large"). The command answers with
// the body written as a JSON string straight from the bytes received (json_string_text.h),
// so an answer near the bound is held at most twice, as bytes and as the reply's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "platform/shell/call.h"

namespace mvx::app {
struct AppState;
class CommandRegistry;
}  // namespace mvx::app

namespace mvx::mail {

inline constexpr uint64_t kMailAnswerMaxBytes = 128ull * 1024 * 1024;

struct MailProxyRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::optional<uint64_t> timeout_secs;
};

// The total time-out of one proxied request: 90 s when none is given, else the given seconds
// kept between 1 and 180.
std::chrono::seconds mail_request_timeout(std::optional<uint64_t> secs);

// The answer body as text (invalid UTF-8 replaced), written as the JSON string the page
// receives, or the error text of the first failing step: "forbidden path", "не залогинен",
// "нет токена", the unsupported-method text, the request error's text, "HTTP {status}: {body}".
Result<shell::JsonText> mail_request(const Context& ctx, app::AppState& state, const MailProxyRequest& request);

void register_mail_proxy_commands(app::CommandRegistry& registry);

}  // namespace mvx::mail
