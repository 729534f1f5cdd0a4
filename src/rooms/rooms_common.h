// What the membership commands share: the client (with the UI's optional `session` check for
// per-user writes), a room the client knows, state sends and the clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::rooms {

using ClientPtr = std::shared_ptr<matrix::Client>;

// The client of a per-user write: with a non-empty `session`, only while the slot still holds
// the client the UI saw ("STALE_SESSION: …" otherwise); without one, the current client.
Result<ClientPtr> client_for_write(app::AppState& state, const std::optional<std::string>& session);

struct RoomAt {
  ClientPtr client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  matrix::RoomId id;
  matrix::sync::Room room;
};
// The client, the room id parsed (the parser's text), the room looked up ("комната не найдена").
Result<RoomAt> room_at(const Context& ctx, app::AppState& state, std::string_view room_id,
                       const std::optional<std::string>& session = std::nullopt);
// The same for a client already at hand.
Result<RoomAt> room_at(const Context& ctx, const ClientPtr& client, std::string_view room_id);

// The Matrix client's send of a state event; its error text on failure.
Status send_state(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, std::string_view type,
                  std::string_view state_key, const nlohmann::json& content);

// Milliseconds since the Unix epoch; 0 before it.
uint64_t now_unix_ms();

// The owner marker "raveda.quorvel.room.owner" of `user` with {"since": now}.
Status send_owner_marker(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                         std::string_view user);

}  // namespace mvx::rooms
