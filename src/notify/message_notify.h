// Message notifications: every "m.room.message" that sync delivers becomes at most one
// "message-notify" event for the main window, {"roomId", "eventId", "title", "body",
// "isMention"}, from which the UI raises an OS notification. The user's own messages,
// redacted ones, silent edits and events older than a minute raise nothing. No preference is
// read here: the UI applies them.
//
//   auto payload = message_notify_payload(room, event, own, now_ms);  // nothing: no notice
//
// Everything is read from the room's local snapshot; no request is made. The cheap tests
// (own sender, edit class, age) come before any name, member or power-level read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/event.h"
#include "platform/matrix/sync/room_store.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::notify {

inline constexpr int64_t kNotifyMaxAgeMs = 60000;

enum class EditNotify { NotAnEdit, SilentEdit, EditMentionsUser, EditMentionsRoom };

EditNotify edit_notify(const nlohmann::json& content, const std::optional<std::string>& user_id);
// Whether `sender` reaches the room's level for @room notifications.
bool sender_may_notify_room(const matrix::sync::RoomInfo& room, std::string_view sender);
// `name` in `text` as a whole word (Unicode letters, digits and '_' are word characters).
bool localpart_mention_match(std::string_view text, std::string_view name);

// How old an event of `origin_server_ts` is at `now_ms`, saturated to the signed 64-bit range;
// an event ahead of the clock is 0 old.
int64_t notify_age_ms(uint64_t now_ms, int64_t origin_server_ts);

std::optional<nlohmann::ordered_json> message_notify_payload(const matrix::sync::Room& room,
                                                             const matrix::TimelineEvent& event,
                                                             const std::optional<std::string>& own, uint64_t now_ms);

// The sync subsystem's hook: emits the payload to the main window.
void message_notify_handler(app::AppHandle& app, const std::optional<std::string>& own,
                            const matrix::sync::Room& room, const matrix::TimelineEvent& event);

}  // namespace mvx::notify
