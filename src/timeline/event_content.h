// `get_event_content_json`: one message event read from the homeserver (decrypted when it can
// be) and answered as the text {"html": …, "marker": …}: the mail-card comment of its HTML
// body and, when asked for and a marker is there, the whole HTML body, sanitised.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

// The mail-card comment of an HTML body (empty when there is none or it starts too late).
std::string mail_card_marker(std::string_view body);
// The answer text for a message's formatted body.
std::string event_content_answer(std::string_view formatted_body, bool include_html);

Result<OJson> get_event_content_json(const Context& ctx, app::AppState& state, std::string_view room_id,
                                     std::string_view event_id, bool include_html);

}  // namespace mvx::timeline
