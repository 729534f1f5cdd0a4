// Deleting a message from the saved-messages room, only once the homeserver has just shown
// that the room is the user's own solo "Избранное" and that the message is one the user sent.
//
//   auto s = saved::saved_redact_guarded(ctx, state, room_id, event_id, session);
//   // ok: the homeserver accepted the redaction. Otherwise the text starts with
//   //   "SAVED_REFUSED: "          not allowed, or refused for good by the homeserver;
//   //   "SAVED_UNKNOWN: "          nothing was sent, the checks did not complete;
//   //   "SAVED_OUTCOME_UNKNOWN: "  sent, but no definite answer came back.
//
// The room verdict and the event fetch run at the same time; the session is checked at the
// start and again right before the redaction. No memo is read or written; nothing is retried.
#pragma once

#include <optional>
#include <string>

#include "platform/matrix/client.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::saved {

// GET /rooms/{room}/event/{event}: the event as the homeserver holds it, or none on any failure.
std::optional<matrix::Json> saved_fetch_event(const Context& ctx, matrix::Client& client, const std::string& room,
                                              const std::string& event);

Status saved_redact_guarded(const Context& ctx, app::AppState& state, const std::string& room_id,
                            const std::string& event_id, const std::optional<std::string>& session);

}  // namespace mvx::saved
