// Children of a space: the "m.space.child" list as the local store holds it, and the
// space_children rows (room-list records of the known children).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/result.h"

namespace mvx::sync {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kSpaceNotFound = "space не найден";

// The child ids of a space, in the store's order of its "m.space.child" events: events whose
// content has a "via" key (any value) and whose state key is a non-empty string. Ids are
// neither validated nor deduplicated.
std::vector<std::string> space_child_ids(const matrix::sync::RoomInfo& space);

// The children of `space_id` as RoomDto rows (known children only, whatever their
// membership), most unread first, ties in child order. Errors: the room-id parser's text,
// "space не найден".
Result<Json> space_children(const matrix::sync::RoomStore& rooms, std::string_view space_id);

}  // namespace mvx::sync
