// Pinned events of a room: the state event m.room.pinned_events ("pinned": event ids in order),
// always read from the homeserver. `set_pinned` changes the list read-modify-write under a
// per-room lock, so two pin operations of this process on one room never overwrite each
// other; writers on other devices are not serialised (the last write wins).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client.h"
#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

inline constexpr std::string_view kPinnedNotJson = "содержимое m.room.pinned_events не разобралось";
inline constexpr std::string_view kPinnedBadShape = "непонятное содержимое m.room.pinned_events";

// The list of a content value; nothing when the shape is rejected (see the .cpp table).
std::optional<std::vector<std::string>> parse_pinned(const matrix::Json& content);
// Reads the room's list from the homeserver (no state event: the empty list).
Result<std::vector<std::string>> fetch_pinned(const Context& ctx, matrix::Client& client, const matrix::RoomId& room);

// The per-room write lock; the table drops unused entries once it holds more than 64.
std::shared_ptr<rt::AsyncMutex<>> pinned_write_lock(const std::string& room_id);
size_t pinned_write_lock_count();

Result<OJson> room_pinned(const Context& ctx, app::AppState& state, std::string_view room_id);
Result<OJson> set_pinned(const Context& ctx, app::AppState& state, std::string_view room_id,
                         const std::vector<std::string>& event_ids, bool pin, const std::optional<std::string>& session);

}  // namespace mvx::timeline
