// Making a room call-ready (`prepare_room_for_calls`): where the user may change the room's
// power levels, the call-membership type gets an explicit level 0, and rooms that carry the
// owner marker get the standard levels of sensitive state pinned. A room is taken in hand at
// most once per session (the book's `preparing` set); the outcome is only logged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "rooms/power_levels.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::calls {

inline constexpr std::string_view kOwnerMarkerType = "raveda.quorvel.room.owner";

using LevelChanges = std::vector<std::pair<std::string, int64_t>>;
// The entries the room's "events" map should gain, in order, for a user at level `my`.
LevelChanges call_ready_changes(const rooms::PowerLevelContent& levels, int64_t my);

// The command body; fails only with the text of client_from.
Status prepare_room_for_calls(const Context& ctx, app::AppState& state, const std::string& room_id);

}  // namespace mvx::calls
