// Errors of the client-server API.
//
// An answer outside 2xx becomes ErrorKind::Http with http_status and the body. errcode is set
// only when the body is a standard Matrix error (a JSON object whose "errcode" is a string),
// so callers can tell a homeserver's refusal from a proxy's HTML page. Transport failures,
// time-outs and cancellation keep the kinds the HTTP layer gives them (Transport, Timeout,
// Cancelled) and never carry a status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::matrix {

inline constexpr std::string_view kUnknownToken = "M_UNKNOWN_TOKEN";
inline constexpr std::string_view kLimitExceeded = "M_LIMIT_EXCEEDED";

// The standard error body.
struct MatrixErrorBody {
  std::string errcode;
  std::string error;                      // empty when the server sent none
  bool soft_logout = false;               // M_UNKNOWN_TOKEN: the device may sign in again
  std::optional<int64_t> retry_after_ms;  // M_LIMIT_EXCEEDED
};

// The body as a standard Matrix error, or nothing when it is not one.
std::optional<MatrixErrorBody> parse_matrix_error(std::string_view body);

// The ErrorKind::Http error for an answer outside 2xx. Message: "<errcode>: <error> (HTTP
// <status>)" for a standard body, else "HTTP <status>: <first line of the body>" (server
// texts are cut at 300 bytes; the whole body stays in Error::body).
Error api_error(long status, std::string body);

// Classification of any error of this layer.
bool is_unknown_token(const Error& e);  // 401 with M_UNKNOWN_TOKEN (the status is not required)
bool is_soft_logout(const Error& e);    // unknown token with "soft_logout": true
bool is_rate_limited(const Error& e);   // 429, or M_LIMIT_EXCEEDED

// How long the server asks to wait before the next try: "retry_after_ms" of a standard body,
// else the Retry-After header in seconds; nothing when neither is usable.
std::optional<std::chrono::milliseconds> retry_after(std::string_view body,
                                                     std::optional<std::string_view> retry_after_header);

}  // namespace mvx::matrix
