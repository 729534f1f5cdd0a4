// Live room-event notifications: the handlers start_sync registers on a client's RoomStore and
// the small UI events they emit — "reaction-notify" (someone else reacted with the program's
// own reaction event to one of my messages), "typing" (who else types in a room now) and
// "room-redaction" — plus the hook points of the message notifications and the preview memos.
//
// The handlers run on the thread that applies sync answers; anything that waits (checking a
// reaction's target on the homeserver) runs as work of the current sync start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/event.h"
#include "platform/matrix/sync/event_handlers.h"
#include "platform/matrix/sync/room_info.h"

namespace mvx::app {
class AppHandle;
}
namespace mvx::matrix::sync {
class RoomStore;
}

namespace mvx::sync {

inline constexpr std::string_view kReactionEventType = "raveda.quorvel.reaction.v1";
inline constexpr int64_t kReactionMaxAgeMs = 60000;

// A member's display name as the room knows it locally, else the localpart of the id.
std::string member_name(const matrix::sync::RoomInfo& room, std::string_view user_id);

// What a reaction event says, when it is another user's reaction to one of my messages, at
// most 60 s old. `target_sender` is the reactor's claim, to be checked against the target.
struct ReactionCandidate {
  std::string sender;
  std::string key;
  std::string target_event_id;
};
std::optional<ReactionCandidate> reaction_candidate(const nlohmann::json& event, const std::optional<std::string>& own,
                                                    uint64_t now_ms);
// The "reaction-notify" payload.
nlohmann::ordered_json reaction_payload(const matrix::sync::RoomInfo& room, const ReactionCandidate& reaction);
// The "typing" payload: the names of the others typing, in the list's order.
nlohmann::ordered_json typing_payload(const matrix::sync::RoomInfo& room, const std::vector<std::string>& user_ids,
                                      const std::optional<std::string>& own);
// The "room-redaction" payload; nothing for a redaction that is itself redacted.
std::optional<nlohmann::ordered_json> redaction_payload(std::string_view room_id, const matrix::Event& redaction);

// Handler registration (start_sync does it once per client).
matrix::sync::HandlerId register_reaction_handler(app::AppHandle& app, matrix::sync::RoomStore& rooms,
                                                  std::optional<std::string> own);
matrix::sync::HandlerId register_typing_handler(app::AppHandle& app, matrix::sync::RoomStore& rooms,
                                                std::optional<std::string> own);
matrix::sync::HandlerId register_redaction_handler(app::AppHandle& app, matrix::sync::RoomStore& rooms);

// ---- hook points of neighbouring parts ----

// Message notifications ("message-notify"): called for every "m.room.message" the client
// receives. Nothing happens until the notifications subsystem installs its handler.
using MessageNotifyHandler = std::function<void(app::AppHandle&, const std::optional<std::string>& own,
                                                const matrix::sync::Room&, const matrix::TimelineEvent&)>;
void set_message_notify_handler(MessageNotifyHandler handler);
matrix::sync::HandlerId register_message_notify_handler(app::AppHandle& app, matrix::sync::RoomStore& rooms,
                                                        std::optional<std::string> own);

// The last-message preview memos: start_sync empties them, a redaction makes its room's
// preview be looked for again.
void clear_preview_memos();
void forget_barren_preview(std::string_view room_id);

}  // namespace mvx::sync
