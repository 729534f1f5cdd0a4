/*
 * Runs the device sign-in as HTTP form posts and turns the answers into typed results.
 * request_device_authorization obtains the device code, and its result feeds
 * wait_for_device_token, which loops over poll_device_token until an outcome is final. The reading
 * of answers is split from the sending: parse_device_authorization and read_device_poll work on a
 * body alone and need no network. No state is kept between calls, so the caller holds the
 * DeviceAuthorization for as long as the wait lasts.
 */
#include "platform/matrix/oauth/device_grant.h"

#include <fmt/format.h>

#include "platform/matrix/oauth/registration.h"

namespace mvx::matrix::oauth {

namespace {
constexpr std::string_view kWhat = "device authorization";

// The code goes into the message and also into errcode, so callers can branch on errcode without
// parsing text.
Error refusal(std::string_view code, std::string_view text) {
  Error e(ErrorKind::Generic, fmt::format("{}: {}", code, text));
  e.errcode = std::string(code);
  return e;
}
}  // namespace

Result<DeviceAuthorization> parse_device_authorization(const Json& body) {
  if (!body.is_object()) return Error(ErrorKind::Parse, "device authorization: not a JSON object");
  DeviceAuthorization out;
  out.device_code = MVX_TRY(require_string(body, "device_code", kWhat));
  out.user_code = MVX_TRY(require_string(body, "user_code", kWhat));
  out.verification_uri = MVX_TRY(require_string(body, "verification_uri", kWhat));
  out.verification_uri_complete = string_member(body, "verification_uri_complete");
  // A missing, zero or negative lifetime keeps the default of 600 s, since taking it over would
  // make the code expire before the first poll.
  if (auto e = int_member(body, "expires_in"); e && *e > 0) out.expires_in = std::chrono::seconds(*e);
  // Unlike the lifetime, an interval of 0 is accepted here; wait_for_device_token raises it to its
  // own minimum.
  if (auto i = int_member(body, "interval"); i && *i >= 0) out.interval = std::chrono::seconds(*i);
  return out;
}

Result<DeviceAuthorization> request_device_authorization(const Context& ctx, const http::Client& http,
                                                         const std::string& endpoint,
                                                         const std::string& client_id,
                                                         const std::string& scope) {
  auto resp = MVX_TRY(post_form(ctx, http, endpoint, {{"client_id", client_id}, {"scope", scope}}));
  if (resp.status < 200 || resp.status > 299) return oauth_http_error(resp.status, std::move(resp.body));
  Json body = MVX_TRY(parse_json(resp.body, kWhat));
  return parse_device_authorization(body);
}

Result<DevicePoll> poll_device_token(const Context& ctx, const http::Client& http,
                                     const std::string& token_endpoint, const std::string& client_id,
                                     const std::string& device_code) {
  auto resp = MVX_TRY(post_form(ctx, http, token_endpoint,
                                {{"grant_type", std::string(kGrantDeviceCode)},
                                 {"device_code", device_code},
                                 {"client_id", client_id}}));
  return read_device_poll(resp.status, std::move(resp.body));
}

// Splits answers three ways: a 2xx must parse as tokens, another status with an OAuth error body
// becomes a state, and the rest is returned as an error. Pending and SlowDown are the two states
// after which polling goes on.
Result<DevicePoll> read_device_poll(long status, std::string body) {
  DevicePoll out;
  if (status >= 200 && status <= 299) {
    Json json = MVX_TRY(parse_json(body, "OAuth token answer"));
    out.state = DevicePoll::State::Tokens;
    // Tokens state and a filled `tokens` go together, because a parse failure returns here;
    // wait_for_device_token dereferences the optional on that basis.
    out.tokens = MVX_TRY(parse_token_response(json));
    return out;
  }
  auto err = parse_oauth_error(body);
  // Without an OAuth error in the body, such as an HTML page from a proxy, the status is what is
  // left to report.
  if (!err) return oauth_http_error(status, std::move(body));
  out.error = err->error;
  if (err->error == "authorization_pending") out.state = DevicePoll::State::Pending;
  else if (err->error == "slow_down") out.state = DevicePoll::State::SlowDown;
  else if (err->error == "access_denied") out.state = DevicePoll::State::Denied;
  else if (err->error == "expired_token") out.state = DevicePoll::State::Expired;
  else out.state = DevicePoll::State::Refused;
  return out;
}

Result<TokenResponse> wait_for_device_token(const Context& ctx, const http::Client& http,
                                            const std::string& token_endpoint, const std::string& client_id,
                                            const DeviceAuthorization& authorization,
                                            std::chrono::milliseconds min_interval) {
  // The lifetime counts from this call, not from when the server issued the code, so start waiting
  // right after the request.
  const auto expires_at = Clock::now() + authorization.expires_in;
  // With the default minimum, a server interval of 0 s gives 200 ms and one of 5 s stays 5 s.
  std::chrono::milliseconds interval = std::max<std::chrono::milliseconds>(authorization.interval, min_interval);
  for (;;) {
    // Sleeping comes first, so even the first poll keeps the server's interval; a sleep that fails
    // ends the wait with its error.
    MVX_TRY(ctx.sleep_for(interval));
    // Checked after the sleep and before the request, so a code that ran out meanwhile is not sent
    // again.
    if (Clock::now() >= expires_at) return refusal("expired_token", "the device code expired");
    // An error from the poll, such as a failed transport, ends the whole wait; it is not retried.
    DevicePoll poll = MVX_TRY(poll_device_token(ctx, http, token_endpoint, client_id, authorization.device_code));
    switch (poll.state) {
      case DevicePoll::State::Tokens:
        return std::move(*poll.tokens);
      case DevicePoll::State::Pending:
        break;
      case DevicePoll::State::SlowDown:
        // The increase stays for the rest of the wait: from 5 s, two slow_down answers lead to 15
        // s.
        interval += std::chrono::seconds(5);
        break;
      case DevicePoll::State::Denied:
        return refusal(poll.error, "the sign-in was denied");
      case DevicePoll::State::Expired:
        return refusal(poll.error, "the device code expired");
      case DevicePoll::State::Refused:
        return refusal(poll.error, "the authorization server refused the device code");
    }
  }
}

}  // namespace mvx::matrix::oauth
