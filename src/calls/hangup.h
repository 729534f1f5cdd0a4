// Leaving a call (`clear_call_member`) and removing a membership an earlier run left behind
// (`clear_stale_call_member`). Both write the empty content to the own state key under the
// room's lock (membership.h).
//
// A hang-up is held back for 30 s per (room, call); one that is not moves the room's hang-up
// count, so a publish still waiting for the room lock gives up. A failed non-strict hang-up is
// retried in the background after 5, 15 and 45 s; the retry ends by itself when the session
// changes or the user joins the room's call again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::calls {

inline constexpr uint64_t kHangupDebounceMs = 30000;

Status clear_call_member(const Context& ctx, app::AppHandle& app, const std::string& room_id,
                         const std::optional<std::string>& call_id, bool strict);
void spawn_clear_retry(app::AppHandle& app, const std::string& room_id, uint64_t gen);
Status clear_stale_call_member(const Context& ctx, app::AppHandle& app, const std::string& room_id);

// The pauses of the retry (5 s, 15 s, 45 s); tests shorten them.
void set_clear_retry_pauses(std::vector<std::chrono::milliseconds> pauses);

}  // namespace mvx::calls
