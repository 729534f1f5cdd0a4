// What the room-list commands share: taking the client, its RoomStore and a room it knows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::sync {

inline constexpr std::string_view kRoomNotFound = "комната не найдена";

struct ClientRooms {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
};

// The installed client ("не залогинен" without one) and its RoomStore.
Result<ClientRooms> client_rooms(const Context& ctx, app::AppState& state);

struct KnownRoom {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  matrix::RoomId id;
  std::optional<matrix::sync::Room> room;  // none: the client does not know it
};

// The client, then `room_id` parsed (the parser's error), then the room looked up locally.
Result<KnownRoom> lookup_room(const Context& ctx, app::AppState& state, std::string_view room_id);
// As lookup_room(), but an unknown room is "комната не найдена".
Result<KnownRoom> known_room(const Context& ctx, app::AppState& state, std::string_view room_id);

}  // namespace mvx::sync
