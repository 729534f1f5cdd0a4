// Log upload: the UI's log buffer (and an optional PNG screenshot) goes to the escrow and DLP
// service ("VOLQ" in the log lines) as one authenticated JSON request; when that service
// cannot be reached, refuses, or no access token is at hand, a header message, the log text as
// a text file and the screenshot are posted into the support room on the homeserver instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

// The upload request is bounded by this (and by ctx).
inline constexpr std::chrono::seconds kLogUploadTimeout{120};

// Line feeds, plus one when the text is not empty and does not end with one.
size_t count_log_lines(std::string_view text);

// The six-line header of both paths.
std::string log_header(std::string_view user_id, std::string_view device_id, size_t lines);

// The filename with every ".txt" replaced by ".png".
std::string screenshot_name(std::string_view filename);

// Ok when the logs were delivered by either path; otherwise the error that stopped the
// fallback ("не залогинен", the room-id parser's text, the homeserver's texts).
Status send_logs(const Context& ctx, app::AppHandle& app, const std::string& text, const std::string& filename,
                 const std::optional<std::string>& image_b64);

}  // namespace mvx::session
