// The escrow and DLP service's client: where requests go, how they are authorised, how long
// they may take, how much of an answer is read and how failures are worded.
//
//   auto auth = MVX_TRY(escrow_auth(state));                  // client + its access token
//   auto req = MVX_TRY(escrow_request(auth.token, "POST", "/v1/utd", kReportTimeout));
//   auto resp = MVX_TRY(escrow_send(ctx, req));
//   auto body = MVX_TRY(dlp_get_json(ctx, state, "/v1/dlp/admin-recent?limit=50"));
//
// Every request goes to the installation's escrow base URL (settings: "volqBaseUrl") followed
// by a path that begins with "/" (a base that is not https, or http to a loopback host, or
// that carries user info, a query or a fragment is refused before anything is sent), carries "Authorization: Bearer <access token>" (the HTTP
// layer never logs it) and has a total time-out. A request that gets no answer fails with
// the req_err text (the error and its causes, " ← " between them). Answers of the service are
// never written to a log; a recovery key only ever goes out in an enrolment body.
//
// Threads: everything here may run on any task; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "platform/matrix/client_fwd.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}  // namespace mvx::app

namespace mvx::crypto {

using OJson = nlohmann::ordered_json;

inline constexpr std::string_view kNoAccessToken = "нет access-токена";

inline constexpr std::chrono::seconds kDlpReadTimeout{30};
inline constexpr std::chrono::seconds kReportTimeout{5};
inline constexpr std::chrono::seconds kRoomKeyTimeout{15};
inline constexpr std::chrono::seconds kRecoverTimeout{30};
inline constexpr std::chrono::seconds kEnrollTimeout{10};
inline constexpr std::chrono::seconds kFunnelTimeout{5};

inline constexpr uint64_t kDlpJsonCap = 8 * 1024 * 1024;
inline constexpr uint64_t kScreenshotCap = 4 * 1024 * 1024;

// The signed-in client and the access token it holds right now.
struct EscrowAuth {
  std::shared_ptr<matrix::Client> client;
  std::string token;
};

// "не залогинен" without a client, "нет access-токена" without a token.
Result<EscrowAuth> escrow_auth(app::AppState& state);
Result<std::string> access_token_of(const matrix::Client& client);

// The base URL followed by `path`; "volqBaseUrl: <reason>" for a base that fails the rule above.
Result<std::string> escrow_url(std::string_view path);

// An authorised request; non-2xx answers come back as answers, not errors.
Result<http::Request> escrow_request(const std::string& token, std::string method, std::string_view path,
                                     std::chrono::milliseconds timeout);
// With a JSON body (written as given; objects built with nlohmann::json are in key order).
Result<http::Request> escrow_post_json(const std::string& token, std::string_view path, const nlohmann::json& body,
                                       std::chrono::milliseconds timeout);

// Sends on a fresh HTTP client. No answer: the req_err text.
Result<http::Response> escrow_send(const Context& ctx, const http::Request& request);

// A GET whose body is read into memory under the HTTP layer's bound `cap` (exactly `cap` bytes
// are accepted): an announced length above `cap` ends it before a byte is kept, a longer body
// as soon as it passes `cap`. Any status comes back with its body; none is an error.
struct CappedAnswer {
  long status = 0;
  std::string body;
  // Set when the cap stopped the read: the announced length when that was the reason, else 0.
  std::optional<uint64_t> over_cap;
};
Result<CappedAnswer> escrow_get_capped(const Context& ctx, const std::string& token, std::string_view path,
                                       std::chrono::milliseconds timeout, uint64_t cap);

// `volq_dlp_get_json`: the body text of a 2xx answer (invalid UTF-8 replaced by U+FFFD),
// "HTTP {status}: {body}" otherwise, "HTTP {status}: ответ слишком большой (> 8388608 Б)"
// past 8 MiB.
Result<std::string> dlp_get_json(const Context& ctx, app::AppState& state, std::string_view path);

// --- reports and room-key requests ---

// The report paths the UI may post to.
bool report_path_allowed(std::string_view normalised_path);
// Puts "/" in front of a path that does not begin with one.
std::string normalise_report_path(std::string_view path);

// `volq_report`: true for a 2xx answer, false for another status or a report for another user.
Result<bool> volq_report(const Context& ctx, app::AppState& state, std::string_view path, const OJson& body,
                         const std::optional<std::string>& expect_user);

struct RoomKeyRequestDto {
  bool ok = false;
  uint16_t status = 0;
  bool denied = false;
  bool session_level = false;
  std::optional<uint64_t> retry_after_ms;
  bool backup_unusable = false;
  OJson to_json() const;
};

// The shape checks of the room-key request ("!" and 5..255 bytes; 1..128 of [A-Za-z0-9+/=_-];
// "$" and 43 of [A-Za-z0-9_-]).
bool room_id_shape_ok(std::string_view room_id);
bool session_id_shape_ok(std::string_view session_id);
bool event_id_shape_ok(std::string_view event_id);
// A Retry-After value of whole seconds (optional "+", surrounding white space) in ms,
// saturating; nothing for any other form (an HTTP date included).
std::optional<uint64_t> retry_after_ms_of(std::string_view header);
// The flags an answer's status and lower-cased body give.
RoomKeyRequestDto room_key_answer(long status, const std::optional<std::string>& retry_after,
                                  const std::optional<std::string>& body);

Result<RoomKeyRequestDto> volq_request_room_key(const Context& ctx, app::AppState& state, std::string_view room_id,
                                                std::string_view session_id,
                                                const std::optional<std::string>& event_id);

// --- the DLP note of outgoing messages ---

// "dlp-egress" to the main window only; never fails towards the sender.
void dlp_note_send(const app::AppHandle& app, std::string_view room_id, std::string_view kind, uint64_t size,
                   const std::optional<std::string>& label);

}  // namespace mvx::crypto
