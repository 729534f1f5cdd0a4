// Room notification modes: each room's own mode (push rules of that room), the default modes
// of one-to-one and group rooms, the @room switch, and the report of the modes of many rooms
// the UI applies to "message-notify".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/notification_settings.h"
#include "platform/matrix/sync/room_store.h"

namespace mvx::notify {

// "all", "mentions", "mute".
std::string_view mode_name(matrix::RoomNotificationMode mode);
// "mentions" and "mute" exactly; any other text is all messages.
matrix::RoomNotificationMode mode_from_name(std::string_view name);

// One room of the report: its own mode, else "all" when it is excepted from do-not-disturb
// (itself or the direct chat of an excepted user), else its class default; nothing when the
// mode cannot be told (invalid id, unknown room without rules, encryption undetermined).
struct ModeReportInput {
  const matrix::PushRuleset* rules = nullptr;
  const matrix::sync::RoomStore* rooms = nullptr;
  const std::vector<std::string>* excepted_rooms = nullptr;  // sorted
  const std::vector<std::string>* excepted_users = nullptr;  // sorted
};
nlohmann::ordered_json rooms_notif_modes(const ModeReportInput& in, const std::vector<std::string>& room_ids);

}  // namespace mvx::notify
