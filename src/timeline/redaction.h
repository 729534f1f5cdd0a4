// Removing messages by redaction: `redact_event` redacts one event; `clear_history` redacts
// the signed-in user's own messages among the newest 6,000 events of a room, one after
// another, waiting out the server's rate limit, and answers how many it redacted. When some
// redactions still fail it answers an error that says how many were redacted and how many
// failed, so a partial clearing is never reported as done.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/event.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

// Whether the event (as the client holds it: decrypted, or encrypted when it could not be
// decrypted) is one of `own_user_id`'s messages that clear_history redacts. Own reactions stay,
// also when they are encrypted and cannot be read.
bool is_clear_candidate(const matrix::Event& event, std::string_view own_user_id);

Result<OJson> redact_event(const Context& ctx, app::AppState& state, std::string_view room_id,
                           std::string_view event_id, const std::optional<std::string>& session);
Result<OJson> clear_history(const Context& ctx, app::AppState& state, std::string_view room_id,
                            const std::optional<std::string>& session);

}  // namespace mvx::timeline
