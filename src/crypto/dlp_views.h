// The DLP dashboards' reads: the summary over the last days, the newest audit records and
// the screenshot of one record. The service's JSON goes to the UI unparsed; a screenshot is
// checked (size, PNG header, pixel count) before it is answered as a PNG data URL.
//
//   auto summary = MVX_TRY(volq_dlp_summary(ctx, state, 7));     // JSON text
//   auto url = MVX_TRY(volq_dlp_screenshot(ctx, state, 42));     // "data:image/png;base64,…"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::crypto {

Result<std::string> volq_dlp_summary(const Context& ctx, app::AppState& state, uint32_t days);
Result<std::string> volq_dlp_recent(const Context& ctx, app::AppState& state, uint32_t limit);
Result<std::string> volq_dlp_screenshot(const Context& ctx, app::AppState& state, uint64_t audit_id);

// The screenshot's header: PNG signature, IHDR first, width and height not 0, at most
// 16,000,000 pixels.
Status check_png_dimensions(std::string_view bytes);

// The answer checks of a screenshot read: status, cap, emptiness, PNG header; the data URL.
Result<std::string> screenshot_answer(long status, const std::string& body, std::optional<uint64_t> over_cap);

}  // namespace mvx::crypto
