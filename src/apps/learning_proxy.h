// The learning and HR-portal API: its base address, the path check of every request that
// carries the user's token there, and `learning_request`, the UI's generic proxy to it.
//
//   auto url = MVX_TRY(apps::learning_url("/admin/kb/docs/12/files"));  // base + path, checked
//   auto reply = MVX_TRY(apps::learning_request(ctx, state, "POST", "/courses?page=2", R"({"a":1})"));
//
// The base is "learningOrigin" of the installation settings followed by "/learning/api"; the
// origin must be https (http only to a loopback host, for local test servers) and carry no
// user info, path, query or fragment.
//
// The path check. The UI names the path below the base, query included, and the address is
// the base followed by it, read the way a browser reads a URL: "\" counts as "/", "." and ".."
// segments are resolved (also when spelt "%2e"), the fragment is dropped, and characters that
// cannot stand in a URL are percent-encoded. What is left must lie under "/learning/api/";
// an encoded "/" or "\" ("%2f", "%5c") in the path part is refused too, since a server that
// decodes it before routing would climb out after all. A refused path answers "forbidden
// path" and sends nothing, so the token never reaches another API of the same origin (the
// Matrix API included). No request here follows a redirect: a 3xx is an answer outside 2xx,
// and the "Authorization" header never leaves the origin.
//
// Threads: everything may be called from any thread; learning_request blocks on the network
// (up to its time-out), so call it from a command task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "platform/settings/settings.h"
#include "platform/shell/call.h"

namespace mvx::app {
struct AppState;
class CommandRegistry;
}  // namespace mvx::app

namespace mvx::apps {

inline constexpr std::string_view kForbiddenPath = "forbidden path";
inline constexpr std::string_view kLearningBasePath = "/learning/api";

// "{learningOrigin}/learning/api" without a trailing "/", or an error naming what is wrong
// with the setting.
Result<std::string> learning_api_base(const settings::Settings& s);
Result<std::string> learning_api_base();  // of settings::current()

// The address of `path` below `base` (an origin followed by its API path, as above) after
// the path check; "forbidden path" when it would leave the base.
Result<std::string> confine_to_base(std::string_view base, std::string_view path);
// confine_to_base(learning_api_base(), path).
Result<std::string> learning_url(std::string_view path);

// The longest answer relayed: the portal's JSON (course lists, articles, vacancies) stays far
// below it, and its largest documents, the 64 MiB knowledge-base files, travel through the
// file openers and uploads, never through this proxy. A longer answer fails with the request
// error's text ("response body too large").
inline constexpr uint64_t kLearningAnswerMaxBytes = 64ull * 1024 * 1024;

struct LearningRequestOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // the whole exchange
};

// The command's work: the answer body as text (invalid UTF-8 replaced with U+FFFD) for a
// status from 200 to 299, written as the JSON string the page receives, straight from the
// bytes received (json_string_text.h): an answer near the bound is held at most twice, as
// bytes and as the reply's text. Errors, in the order checked: "не залогинен", "нет токена",
// the base setting's error, "forbidden path", "learning_request: метод {} не поддержан", the
// request's failure (req_err text), "HTTP {status}: {body}".
Result<shell::JsonText> learning_request(const Context& ctx, app::AppState& state, std::string_view method,
                                         std::string_view path, const std::optional<std::string>& body,
                                         const LearningRequestOptions& options = {});

void register_learning_commands(app::CommandRegistry& registry);

}  // namespace mvx::apps
