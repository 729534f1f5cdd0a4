// Whether the user is still in a room: from the local state (is_joined_room) and from the
// homeserver's current member event (room_membership_lost, true only on positive evidence).
#pragma once

#include <optional>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"

namespace mvx::sync {

bool is_joined_room(const std::optional<matrix::sync::Room>& room);

// GET /rooms/{room}/state/m.room.member/{user}: true for "leave" or "ban"; false for any other
// answer and every failure.
bool room_membership_lost(const Context& ctx, matrix::Client& client, const std::optional<matrix::sync::Room>& room);

}  // namespace mvx::sync
