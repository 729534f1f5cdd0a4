// The device authorization grant (RFC 8628): ask for a device code, then poll the token
// endpoint until the user has approved or denied the sign-in elsewhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/http/http.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/oauth/tokens.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::chrono::seconds expires_in{600};
  std::chrono::seconds interval{5};
};

Result<DeviceAuthorization> parse_device_authorization(const Json& body);

// POST <endpoint> with client_id and scope.
Result<DeviceAuthorization> request_device_authorization(const Context& ctx, const http::Client& http,
                                                         const std::string& endpoint,
                                                         const std::string& client_id,
                                                         const std::string& scope);

// One poll of the token endpoint. OAuth refusals are outcomes, not errors; transport
// failures and unreadable answers are errors.
struct DevicePoll {
  enum class State { Tokens, Pending, SlowDown, Denied, Expired, Refused };
  State state = State::Pending;
  std::optional<TokenResponse> tokens;  // State::Tokens
  std::string error;                    // the OAuth error code otherwise
};

// What one answer of the token endpoint to a poll (its status and body) says.
Result<DevicePoll> read_device_poll(long status, std::string body);

Result<DevicePoll> poll_device_token(const Context& ctx, const http::Client& http,
                                     const std::string& token_endpoint, const std::string& client_id,
                                     const std::string& device_code);

// Polls at the server's interval (5 s more after each slow_down) until tokens arrive, the
// user denies ("access_denied"), the code expires ("expired_token", also when expires_in
// passes without an answer) or the context ends. `min_interval` bounds the wait between
// polls from below (servers that ask for 0 s).
Result<TokenResponse> wait_for_device_token(const Context& ctx, const http::Client& http,
                                            const std::string& token_endpoint, const std::string& client_id,
                                            const DeviceAuthorization& authorization,
                                            std::chrono::milliseconds min_interval = std::chrono::milliseconds(200));

}  // namespace mvx::matrix::oauth
