// `translate_text`: the company's translation service translates one text (source "auto",
// target "ru" by default). The text leaves the device, so it goes only to the configured
// origin, only over https (a loopback origin excepted, for test servers), never through a
// redirect, and under a time-out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::timeline {

inline constexpr std::chrono::seconds kTranslateTimeout{15};

// The request body (keys in byte order) for a trimmed text and target.
OJson translate_request_body(std::string_view text, std::string_view target);
// The origin when it may receive message text: https, or http on a loopback host; no user
// info. Otherwise the refusal text.
Result<std::string> checked_translation_origin(std::string_view origin);

// Translates through the service at `origin` (checked as above).
Result<std::string> translate_text(const Context& ctx, std::string_view origin, std::string_view text,
                                   std::string_view target);
// The same at the installation's translation origin.
Result<std::string> translate_text(const Context& ctx, std::string_view text, std::string_view target);

}  // namespace mvx::timeline
