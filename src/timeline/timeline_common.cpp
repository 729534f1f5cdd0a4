/*
 * Resolves the client and room a timeline command works on, then helps it read events and names
 * from that room. timeline_room does the lookup once and returns the slot's nonce with the result;
 * the command later hands that nonce to still_installed to learn whether the account has changed
 * in between. The remaining functions take the client or room already resolved. Nothing is cached
 * here: the state lives in AppState, the client and the room store.
 */
#include "timeline/timeline_common.h"

#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/event_reading.h"
#include "sync/people.h"
#include "sync/roomlist_common.h"

namespace mvx::timeline {

// The nonce is dropped, so a caller that must check still_installed before writing needs
// timeline_room instead.
Result<std::shared_ptr<matrix::Client>> timeline_client(app::AppState& state,
                                                        const std::optional<std::string>& session) {
  if (!session) return session::client_from(state);
  auto [nonce, client] = MVX_TRY(session::client_for_session_with_nonce(state, session));
  (void)nonce;
  return client;
}

Result<TimelineRoom> timeline_room(const Context& ctx, app::AppState& state, std::string_view room_id,
                                   const std::optional<std::string>& session) {
  auto [nonce, client] = MVX_TRY(session ? session::client_for_session_with_nonce(state, session)
                                         : session::client_from_with_nonce(state));
  // Parsed after the client lookup, so a signed-out caller gets the session error even when the
  // room id is malformed too.
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  auto room = rooms->room(id.str());
  if (!room) return make_error(std::string(sync::kRoomNotFound));
  // The result shares ownership of the client and the store, so both stay alive for the command
  // even if another client is installed meanwhile.
  return TimelineRoom{std::move(client), std::move(rooms), std::move(id), std::move(*room), nonce};
}

// A command that took its client under nonce 7 passes while the slot reports 7 and gets
// kStaleSession once it reports 8. With no client installed, the lookup's own error is returned
// before any comparison.
Status still_installed(app::AppState& state, uint64_t nonce) {
  auto now = MVX_TRY(session::client_from_with_nonce(state));
  if (now.first != nonce) return make_error(std::string(session::kStaleSession));
  return ok_status();
}

bool buttons_disabled_for(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room) {
  switch (room.info().encryption_state()) {
    case matrix::sync::EncryptionState::Encrypted: return true;
    case matrix::sync::EncryptionState::NotEncrypted: return false;
    case matrix::sync::EncryptionState::Undetermined: break;
  }
  auto state = client.request(ctx.with_timeout(kRequestTimeout), "GET",
                              {"_matrix", "client", "v3", "rooms", room.id(), "state", "m.room.encryption", ""});
  if (state.ok()) return true;
  // Only the server's M_NOT_FOUND proves that no encryption event exists. A time-out or a refused
  // request also ends here and gives true, which keeps the buttons disabled.
  return state.error().errcode != "M_NOT_FOUND";
}

std::optional<OJson> mappable_event_json(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                         const matrix::TimelineEvent& event) {
  // A decrypted event that is itself still encrypted is no use to the mapper, so it falls through
  // to the later attempt.
  if (event.decrypted && !event.decrypted->is_encrypted()) {
    OJson out(event.decrypted->json());
    const OJson* rel = nullptr;
    OJson received(event.event.content());
    if (received.is_object())
      if (auto it = received.find("m.relates_to"); it != received.end()) rel = &*it;
    // Matrix keeps m.relates_to in the clear part of an encrypted event, so the decrypted content
    // may lack it; without this copy, replies and thread messages would lose their link. A
    // relation already inside the decrypted content wins. `rel` points into `received`, which must
    // outlive the copy.
    if (rel) {
      auto c = out.find("content");
      if (c != out.end() && c->is_object() && !c->contains("m.relates_to")) (*c)["m.relates_to"] = *rel;
    }
    return out;
  }
  if (!event.event.is_encrypted()) return OJson(event.event.json());
  return sync::decrypted_event_json_opt(ctx, client, room, event.event.json().dump(), true);
}

std::string history_sender_name(const matrix::sync::Room& room, const std::string& sender) {
  if (!matrix::UserId::parse(sender).ok()) return sender;
  auto member = room.info().member(sender);
  if (member && member->display_name) return *member->display_name;
  return sync::localpart(sender);
}

std::string own_user_id(const matrix::Client& client) {
  auto id = client.user_id();
  return id ? id->str() : std::string();
}

}  // namespace mvx::timeline
