// Texts of the HTTP layer's errors: the URL as shown in messages, and the Error made from
// an answer outside 2xx. Internal to src/platform/http.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::http::detail {

// Longest server text put into an Http error's message; the full body stays in Error::body.
inline constexpr size_t kMaxServerTextBytes = 300;

// The URL for error messages: scheme, host, port and path only. User info, query and
// fragment are dropped because they may carry credentials (access_token=…, passwords).
// A URL that does not parse gives "invalid URL".
std::string display_url(std::string_view url);

// ASCII lower case (header names, schemes).
std::string ascii_lower(std::string_view s);

// The ErrorKind::Http error for an answer: message "HTTP <status>: <text>", where the text
// is the Matrix "error" member when the body is a standard Matrix error, else the body
// trimmed and folded onto one line, else the reason phrase. Carries status, body and errcode.
Error status_error(long status, std::string_view reason, std::string body);

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view reason_phrase(long status);

// Shortens `text` to at most `max_bytes` bytes without cutting a UTF-8 sequence, adding "…"
// when something was cut. Control characters and runs of white space become one space.
std::string one_line(std::string_view text, size_t max_bytes);

// Start of the cause text of a "response body too large" error; body_too_large() reads it.
inline constexpr std::string_view kTooLargeText = "response body too large: ";

// The error of a failed transfer: "error sending request for url (…)" before an answer's
// status arrived, "error reading response from url (…)" after, caused by `detail`.
Error request_error(ErrorKind kind, bool got_status, std::string_view url, std::string_view detail);

// `head` caused by `cause`.
inline Error with_context(Error head, Error cause) { return std::move(head).caused_by(std::move(cause)); }

// The error of a body past its bound (`announced`: the announced length that alone passed it).
Error too_large_error(bool got_status, long status, std::string_view url, uint64_t limit, uint64_t announced);

}  // namespace mvx::http::detail
