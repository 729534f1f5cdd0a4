#include "sync/roomlist_common.h"

#include "session/client_access.h"
#include "sync/client_sync.h"

namespace mvx::sync {

Result<ClientRooms> client_rooms(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto rooms = MVX_TRY(rooms_for(ctx, client));
  return ClientRooms{std::move(client), std::move(rooms)};
}

Result<KnownRoom> lookup_room(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto client = MVX_TRY(session::client_from(state));
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto rooms = MVX_TRY(rooms_for(ctx, client));
  auto room = rooms->room(id.str());
  return KnownRoom{std::move(client), std::move(rooms), std::move(id), std::move(room)};
}

Result<KnownRoom> known_room(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto k = MVX_TRY(lookup_room(ctx, state, room_id));
  if (!k.room) return make_error(std::string(kRoomNotFound));
  return k;
}

}  // namespace mvx::sync
