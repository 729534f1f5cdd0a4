// Channel state: the power levels, the signature switch and the create event of a room, read
// fresh from the homeserver for the UI's channel screens, and the switch of author signatures.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::sync {

inline constexpr std::string_view kChannelSignaturesType = "raveda.quorvel.channel.signatures";
inline constexpr std::string_view kRoomNotActive = "комната не активна — настройка недоступна";

// StateReadDto of the state event (type, "") of a room: {"status": "ok", "value": ...},
// {"status": "absent"} for M_NOT_FOUND, {"status": "error"} otherwise (with a "[channel]" line).
nlohmann::ordered_json read_room_state(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                       std::string_view type, bool whole_event);

// ChannelStateDto. Errors: "не залогинен" (no user id), the room-id parser's text,
// "комната не найдена".
Result<nlohmann::ordered_json> channel_state(const Context& ctx, matrix::Client& client,
                                             const matrix::sync::RoomStore& rooms, std::string_view room_id);

// Writes {"enabled": enabled} as the signature switch. Errors: the room-id parser's text,
// "комната не найдена", "комната не активна — настройка недоступна", the client's error text.
Status set_channel_signatures(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms,
                              std::string_view room_id, bool enabled);

}  // namespace mvx::sync
