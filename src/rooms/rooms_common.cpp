/*
 * Finds the client and the room a command works on, and sends state events to that room. The
 * room_at that takes the app state gets a client from client_for_write and hands it to the other
 * overload, which parses the id and looks the room up among that client's rooms. send_owner_marker
 * stamps its content with now_unix_ms and goes out through send_state.
 */
#include "rooms/rooms_common.h"

#include <chrono>

#include "app/app_state.h"
#include "platform/matrix/room_actions.h"
#include "rooms/room_state.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/room_details.h"

namespace mvx::rooms {

Result<ClientPtr> client_for_write(app::AppState& state, const std::optional<std::string>& session) {
  if (session && !session->empty()) {
    auto [nonce, client] = MVX_TRY(session::client_for_session_with_nonce(state, session));
    (void)nonce;
    return client;
  }
  return session::client_from(state);
}

Result<RoomAt> room_at(const Context& ctx, const ClientPtr& client, std::string_view room_id) {
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  auto room = rooms->room(id.str());
  if (!room) return room_not_found_err();
  // The result holds the client and its room store as shared pointers, so both live as long as the
  // caller keeps it.
  return RoomAt{client, std::move(rooms), std::move(id), std::move(*room)};
}

Result<RoomAt> room_at(const Context& ctx, app::AppState& state, std::string_view room_id,
                       const std::optional<std::string>& session) {
  auto client = MVX_TRY(client_for_write(state, session));
  return room_at(ctx, client, room_id);
}

Status send_state(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, std::string_view type,
                  std::string_view state_key, const nlohmann::json& content) {
  auto sent = matrix::send_state_event(ctx, client, room, type, state_key, content);
  if (!sent.ok()) return std::move(sent).error();
  // What a successful send returned is dropped here.
  return ok_status();
}

uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Without this test a clock 1 ms before 1970 would wrap to 18446744073709551615.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Status send_owner_marker(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                         std::string_view user) {
  return send_state(ctx, client, room, sync::kRoomOwnerType, user, nlohmann::json{{"since", now_unix_ms()}});
}

}  // namespace mvx::rooms
