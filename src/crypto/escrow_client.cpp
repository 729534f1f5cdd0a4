/*
 * Sends authenticated HTTP requests to the escrow service and turns its answers into values the
 * app can act on. A typical call takes the current client from AppState, reads its access token,
 * builds a request on the configured base URL and sends it; a failed step returns early as an
 * error. An HTTP status is data here, not an error, so the function that knows the endpoint judges
 * it. The shape checks and the parsing of room-key answers need neither client nor network.
 * dlp_note_send stands apart: it emits an event to the main window and contacts no server.
 */
#include "crypto/escrow_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/error_mappers.h"
#include "app/utf8.h"
#include "platform/matrix/client.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"

namespace mvx::crypto {

// A missing token and an empty one give the same error, so no request is built with an empty
// bearer.
Result<std::string> access_token_of(const matrix::Client& client) {
  auto token = client.access_token();
  if (!token || token->empty()) return make_error(std::string(kNoAccessToken));
  return *token;
}

Result<EscrowAuth> escrow_auth(app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto token = MVX_TRY(access_token_of(*client));
  return EscrowAuth{std::move(client), std::move(token)};
}

// The path is appended as it is, with no separator added, and a base URL that credential_base
// refuses ends the call here.
Result<std::string> escrow_url(std::string_view path) {
  return MVX_TRY(settings::credential_base("volqBaseUrl", settings::current().volq_base_url, true)) + std::string(path);
}

Result<http::Request> escrow_request(const std::string& token, std::string method, std::string_view path,
                                     std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = MVX_TRY(escrow_url(path));
  req.bearer = token;
  req.timeout = timeout;
  // Lets a 4xx or 5xx come back as a response with its status and body; room_key_answer and
  // dlp_get_json depend on reading both.
  req.fail_on_status = false;
  return req;
}

Result<http::Request> escrow_post_json(const std::string& token, std::string_view path, const nlohmann::json& body,
                                       std::chrono::milliseconds timeout) {
  auto req = MVX_TRY(escrow_request(token, "POST", path, timeout));
  req.headers.emplace_back("Content-Type", "application/json");
  // Strings in the body must be valid UTF-8: nlohmann's dump throws on others instead of giving an
  // error Result.
  req.body = body.dump();
  return req;
}

Result<http::Response> escrow_send(const Context& ctx, const http::Request& request) {
  http::Client http;
  auto resp = http.send(ctx, request);
  if (!resp) return make_error(app::req_err(resp.error()));
  return std::move(resp).value();
}

// An answer larger than cap counts as a result, not an error: the body is left empty and over_cap
// is set. Callers must test over_cap before using the body, since an empty body alone does not
// tell the two cases apart.
Result<CappedAnswer> escrow_get_capped(const Context& ctx, const std::string& token, std::string_view path,
                                       std::chrono::milliseconds timeout, uint64_t cap) {
  auto req = MVX_TRY(escrow_request(token, "GET", path, timeout));
  req.fail_on_status = false;
  req.max_body_bytes = cap;
  http::Client http;
  auto resp = http.send(ctx, req);
  if (!resp) {
    // over_cap holds the announced size, or 0 when none was announced, so test whether it has a
    // value, not whether it is non-zero. A status of 0 in the error is replaced by 200.
    if (auto over = http::body_too_large(resp.error()))
      return CappedAnswer{over->status != 0 ? over->status : 200, {}, over->announced.value_or(0)};
    return make_error(app::req_err(resp.error()));
  }
  return CappedAnswer{resp->status, std::move(resp->body), std::nullopt};
}

Result<std::string> dlp_get_json(const Context& ctx, app::AppState& state, std::string_view path) {
  auto auth = MVX_TRY(escrow_auth(state));
  auto answer = MVX_TRY(escrow_get_capped(ctx, auth.token, path, kDlpReadTimeout, kDlpJsonCap));
  if (answer.over_cap)
    return make_error(fmt::format("HTTP {}: ответ слишком большой (> {} Б)", answer.status, kDlpJsonCap));
  // The server's bytes may not be valid UTF-8, so they are converted before they go into the error
  // text or back to the caller.
  std::string text = app::utf8::lossy(answer.body);
  if (answer.status < 200 || answer.status > 299) return make_error(fmt::format("HTTP {}: {}", answer.status, text));
  return text;
}

// --- reports ---

bool report_path_allowed(std::string_view p) {
  // The match is exact: a trailing slash or a query string, as in "/v1/utd?x=1", is refused.
  static constexpr std::string_view kAllowed[] = {"/v1/utd",    "/v1/dlp",    "/v1/beacon", "/v1/logout",
                                                  "/v1/events", "/v1/crash", "/v1/usage"};
  return std::find(std::begin(kAllowed), std::end(kAllowed), p) != std::end(kAllowed);
}

// "v1/utd" becomes "/v1/utd". An empty path becomes "/", which the allowlist then refuses.
std::string normalise_report_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return "/" + std::string(path);
}

// False has two meanings: the signed-in user is not expect_user and nothing was sent, or the
// service answered outside 2xx. Transport failures, a refused path and a missing client or token
// are errors.
Result<bool> volq_report(const Context& ctx, app::AppState& state, std::string_view path, const OJson& body,
                         const std::optional<std::string>& expect_user) {
  const std::string normalised = normalise_report_path(path);
  if (!report_path_allowed(normalised)) return make_error("volq_report: path не в allowlist: " + normalised);
  auto client = MVX_TRY(session::client_from(state));
  if (expect_user) {
    // The user is compared on the same client that supplies the token below, so the report goes
    // out under the account that was checked. A client without a user id compares as the empty
    // string.
    auto user = client->user_id();
    if (*expect_user != (user ? user->str() : std::string())) return false;
  }
  auto token = MVX_TRY(access_token_of(*client));
  auto req = MVX_TRY(escrow_request(token, "POST", normalised, kReportTimeout));
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump();  // the UI's value as it came
  auto resp = MVX_TRY(escrow_send(ctx, req));
  return resp.status >= 200 && resp.status <= 299;
}

// --- room-key requests ---

namespace {
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

bool room_id_shape_ok(std::string_view room_id) {
  return room_id.starts_with('!') && room_id.size() >= 5 && room_id.size() <= 255;
}

// Accepts 1 to 128 characters from the standard and URL-safe base64 alphabets together, with '='
// allowed at any position.
bool session_id_shape_ok(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
  });
}

bool event_id_shape_ok(std::string_view e) {
  // One '$' and 43 URL-safe base64 characters; an id with a server part fails on its ':' or its
  // length. The size test comes first, so e[0] exists.
  if (e.size() != 44 || e[0] != '$') return false;
  return std::all_of(e.begin() + 1, e.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

// Reads a whole number of seconds and gives milliseconds: " +120 " is trimmed, loses its plus and
// yields 120000. An HTTP date, a fraction, a negative number or a lone "+" yields nothing, while
// "0" yields 0.
std::optional<uint64_t> retry_after_ms_of(std::string_view header) {
  for (char c : header) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!header.empty() && is_space(header.front())) header.remove_prefix(1);
  while (!header.empty() && is_space(header.back())) header.remove_suffix(1);
  if (header.starts_with('+')) header.remove_prefix(1);
  if (header.empty()) return std::nullopt;
  uint64_t seconds = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 just fits the 64-bit maximum and a 6 is refused.
    if (seconds > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;  // not 64-bit
    seconds = seconds * 10 + digit;
  }
  // Seconds that fit 64 bits but whose milliseconds would not are capped at the maximum instead of
  // wrapping to a short wait.
  if (seconds > std::numeric_limits<uint64_t>::max() / 1000) return std::numeric_limits<uint64_t>::max();
  return seconds * 1000;
}

RoomKeyRequestDto room_key_answer(long status, const std::optional<std::string>& retry_after,
                                  const std::optional<std::string>& body) {
  RoomKeyRequestDto dto;
  dto.ok = status >= 200 && status <= 299;
  dto.status = static_cast<uint16_t>(status);
  if ((status == 503 || status == 429) && retry_after) dto.retry_after_ms = retry_after_ms_of(*retry_after);
  bool not_covered = false;
  if ((status == 403 || status == 503 || status == 404) && body) {
    // Lowered once so that the phrases below match in any ASCII case; those phrases must therefore
    // stay in lower case.
    const std::string text = ascii_lower(*body);
    if (status == 403) {
      // Narrows a 403 by its wording; denied is set for a 403 whether or not one of these phrases
      // is found.
      dto.session_level = text.find("predates membership") != std::string::npos ||
                          text.find("not authorized for room") != std::string::npos ||
                          text.find("history visibility") != std::string::npos;
    } else if (status == 503) {
      static constexpr std::string_view kMarker = "backup inject failed: ";
      static constexpr std::string_view kReasons[] = {"backup-unsigned", "backup-none", "backup-unsupported",
                                                      "backup unusable"};
      // Tries each occurrence of the marker, because the first may carry another reason. In
      // "backup inject failed: timeout; backup inject failed: backup-none" the first is followed
      // by "timeout" and the second sets the flag. A reason counts only directly after the marker.
      for (size_t at = text.find(kMarker); at != std::string::npos && !dto.backup_unusable;
           at = text.find(kMarker, at + 1)) {
        std::string_view rest = std::string_view(text).substr(at + kMarker.size());
        for (auto r : kReasons)
          if (rest.starts_with(r)) dto.backup_unusable = true;
      }
    } else {
      not_covered = text.find("does not cover event") != std::string::npos;
    }
  }
  // A 404 is a refusal only when its body says the session does not cover the event; any other 404
  // leaves denied false, as does a 503.
  dto.denied = status == 403 || (status == 404 && not_covered);
  return dto;
}

OJson RoomKeyRequestDto::to_json() const {
  OJson j;
  j["ok"] = ok;
  j["status"] = status;
  j["denied"] = denied;
  j["sessionLevel"] = session_level;
  // The key is present even without a wait time, as null, which keeps "no wait given" apart from a
  // wait of 0.
  j["retryAfterMs"] = retry_after_ms ? OJson(*retry_after_ms) : OJson(nullptr);
  j["backupUnusable"] = backup_unusable;
  return j;
}

// A refusal by the service is still a successful Result, described by the DTO; errors mean a
// malformed room or session id, no usable client or token, or a request that could not be built or
// sent.
Result<RoomKeyRequestDto> volq_request_room_key(const Context& ctx, app::AppState& state, std::string_view room_id,
                                                std::string_view session_id,
                                                const std::optional<std::string>& event_id) {
  if (!room_id_shape_ok(room_id)) return make_error("volq_request_room_key: неверная форма room_id");
  if (!session_id_shape_ok(session_id)) return make_error("volq_request_room_key: неверная форма session_id");
  auto auth = MVX_TRY(escrow_auth(state));
  nlohmann::json body;  // keys in byte order
  // The event id is optional detail: a malformed one is dropped and the request goes out without
  // it, unlike a bad room or session id, which stops the call.
  if (event_id && event_id_shape_ok(*event_id)) body["event_id"] = *event_id;
  body["room_id"] = std::string(room_id);
  body["session_id"] = std::string(session_id);
  auto req = MVX_TRY(escrow_post_json(auth.token, "/v1/roomkeys/request", body, kRoomKeyTimeout));
  auto resp = MVX_TRY(escrow_send(ctx, req));
  // These are the statuses whose body room_key_answer examines; keep both lists in step, or a new
  // case there will receive no text.
  const bool reads_body = resp.status == 403 || resp.status == 503 || resp.status == 404;
  std::optional<std::string> text;
  if (reads_body) text = resp.body;
  return room_key_answer(resp.status, resp.header("retry-after"), text);
}

void dlp_note_send(const app::AppHandle& app, std::string_view room_id, std::string_view kind, uint64_t size,
                   const std::optional<std::string>& label) {
  // ordered_json keeps insertion order, so the byte order comes from the sequence of assignments
  // below; a new key has to be inserted at its sorted place.
  nlohmann::ordered_json payload;  // keys in byte order
  payload["kind"] = std::string(kind);
  payload["label"] = label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr);
  payload["roomId"] = std::string(room_id);
  payload["size"] = size;
  try {
    app.emit_to(app::kMainWindowLabel, "dlp-egress", payload);
  } catch (...) {
    // the sending path goes on whatever happens to the note
  }
}

}  // namespace mvx::crypto
