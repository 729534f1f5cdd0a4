// What the timeline commands share: the client and a room it knows (with the optional
// `session` check of commands that act on the account), the room's encrypted flag that
// disables inline buttons, the event JSON to map (decrypted where possible), the sender-name
// rule of history rows, and the time-outs of direct requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

// Bounds of single requests that have no other bound of their own.
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kMediaTimeout{30};

struct TimelineRoom {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  matrix::RoomId id;
  matrix::sync::Room room;
  uint64_t nonce = 0;  // the slot's nonce for `client` when it was taken
};

// The installed client (or, with `session` given, the client that nonce names, else
// "STALE_SESSION: …"), then `room_id` parsed, then the room looked up ("комната не найдена").
Result<TimelineRoom> timeline_room(const Context& ctx, app::AppState& state, std::string_view room_id,
                                   const std::optional<std::string>& session = std::nullopt);
// Before each write of a command that took its client once at the start: ok while the slot
// still holds that client (`nonce`); "STALE_SESSION: …" once another client is installed, and
// "не залогинен" once none is, so that nothing is written for an account that has left.
Status still_installed(app::AppState& state, uint64_t nonce);
// The client alone, with the same `session` rule.
Result<std::shared_ptr<matrix::Client>> timeline_client(app::AppState& state,
                                                        const std::optional<std::string>& session = std::nullopt);

// True when the room is encrypted or its encryption state cannot be read; false when it is
// not encrypted or the state is not known yet. An undetermined local state asks the server.
bool buttons_disabled_for(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room);

// The event to map: the decrypted event when the client decrypted it (with the encrypted
// content's clear relation kept), otherwise the event as received after one more decryption
// attempt that may pull the room's keys from the key backup.
std::optional<OJson> mappable_event_json(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                         const matrix::TimelineEvent& event);

// The name shown for a sender in history rows: the member's display name from the local
// store, else the localpart; the sender text itself when it is not a user id.
std::string history_sender_name(const matrix::sync::Room& room, const std::string& sender);

// The signed-in user's id as text (empty when none).
std::string own_user_id(const matrix::Client& client);

}  // namespace mvx::timeline
