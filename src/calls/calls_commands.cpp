// The calls commands: membership publishing and clearing, room preparation, call state, ring
// targets, LiveKit credentials, call events, the incoming-call rule, history and favourites.
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "calls/call_member_book.h"
#include "calls/call_services.h"
#include "calls/call_state.h"
#include "calls/call_watch.h"
#include "calls/commands.h"
#include "calls/favorites.h"
#include "calls/hangup.h"
#include "calls/history.h"
#include "calls/membership.h"
#include "calls/prepare.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "sync/client_sync.h"
#include "sync/engine.h"

namespace mvx::calls {
namespace {

using app::Invocation;
using app::Json;

// Starting from an explicit array makes an empty list come out as [] instead of null.
Json strings(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Only the room and call ids are required. The flags default to false, and missing targets become
// an empty list, so send_call_member cannot tell "not given" from "given but empty".
Result<Json> cmd_send_call_member(Invocation& inv) {
  PublishArgs a;
  a.room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  a.call_id = MVX_TRY(inv.args.req<std::string>("callId"));
  a.initiator = MVX_TRY(inv.args.opt<bool>("initiator")).value_or(false);
  a.ring = MVX_TRY(inv.args.opt<bool>("ring")).value_or(false);
  a.targets = MVX_TRY(inv.args.opt<std::vector<std::string>>("targets")).value_or(std::vector<std::string>{});
  a.video = MVX_TRY(inv.args.opt<bool>("video")).value_or(false);
  a.force = MVX_TRY(inv.args.opt<bool>("force")).value_or(false);
  return Json(MVX_TRY(send_call_member(inv.ctx, inv.app.state(), a)));
}

Result<Json> cmd_clear_call_member(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  // Stays optional: clear_call_member is told whether the caller named a call, where a default
  // would hide the difference.
  auto call_id = MVX_TRY(inv.args.opt<std::string>("callId"));
  const bool strict = MVX_TRY(inv.args.opt<bool>("strict")).value_or(false);
  MVX_TRY(clear_call_member(inv.ctx, inv.app, room_id, call_id, strict));
  // There is no result to report, so success is a JSON null; failures leave earlier through
  // MVX_TRY. The other commands without a result do the same.
  return Json(nullptr);
}

Result<Json> cmd_clear_stale_call_member(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  MVX_TRY(clear_stale_call_member(inv.ctx, inv.app, room_id));
  return Json(nullptr);
}

Result<Json> cmd_prepare_room_for_calls(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  MVX_TRY(prepare_room_for_calls(inv.ctx, inv.app.state(), room_id));
  return Json(nullptr);
}

// Tells errors from "no call": a missing client or a malformed room id is an error, while an
// unavailable store or an unknown room gives the inactive DTO. The UI thus gets the full set of
// keys in both the active and the inactive case.
Result<Json> cmd_room_call_state(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto uid = client->user_id();
  // An empty id matches no participant, so without a user id `meJoined` stays false and everyone
  // present is listed under `others`.
  const std::string me = uid ? uid->str() : std::string();
  // The parsed value is dropped; the call is here only to refuse a malformed id before the store
  // is asked.
  MVX_TRY(matrix::RoomId::parse(room_id));
  auto store = sync::rooms_for(inv.ctx, client);
  std::optional<matrix::sync::Room> room;
  if (store.ok()) room = (*store)->room(room_id);
  if (!room) return Json(RoomCallDto::inactive(room_id).to_json());
  return Json(room_call_dto(room->info(), me, rooms::now_unix_ms()).to_json());
}

// A store that cannot be had gives an empty list, not an error; only the missing client is
// reported.
Result<Json> cmd_rooms_with_active_call(Invocation& inv) {
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  auto uid = client->user_id();
  const std::string me = uid ? uid->str() : std::string();
  Json out = Json::array();
  auto store = sync::rooms_for(inv.ctx, client);
  if (!store.ok()) return out;
  // One time for the whole list, so that rooms are not judged against different moments.
  const uint64_t now = rooms::now_unix_ms();
  for (const auto& r : (*store)->joined_rooms()) {
    // Rooms without a live membership are passed over before the costlier DTO is built.
    if (!rtc_call_view(r.info(), now).active) continue;
    RoomCallDto dto = room_call_dto(r.info(), me, now);
    if (dto.active) out.push_back(dto.to_json());
  }
  return out;
}

// Both the peer and the explicit list are handed on as optionals, so call_targets can tell an
// absent list from an empty one.
Result<Json> cmd_call_targets(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto peer = MVX_TRY(inv.args.opt<std::string>("peerUserId"));
  auto explicit_users = MVX_TRY(inv.args.opt<std::vector<std::string>>("explicit"));
  return strings(MVX_TRY(call_targets(inv.ctx, inv.app.state(), room_id, peer, explicit_users)));
}

Result<Json> cmd_livekit_jwt(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  return Json(MVX_TRY(livekit_jwt(inv.ctx, inv.app.state(), room_id)));
}

// The event type is passed on as given; the limit to the known call events belongs to
// send_call_event. The content is converted because that function takes a plain nlohmann::json.
Result<Json> cmd_send_call_event(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_type = MVX_TRY(inv.args.req<std::string>("eventType"));
  auto content = MVX_TRY(inv.args.req<Json>("content"));
  MVX_TRY(send_call_event(inv.ctx, inv.app, room_id, event_type, nlohmann::json(content)));
  return Json(nullptr);
}

Result<Json> cmd_install_call_member_push_rule(Invocation& inv) {
  MVX_TRY(install_call_member_push_rule(inv.ctx, inv.app.state()));
  return Json(nullptr);
}

// A missing limit is passed on as none, which leaves the choice of a default to call_history.
Result<Json> cmd_call_history(Invocation& inv) {
  auto limit = MVX_TRY(inv.args.opt<uint32_t>("limit"));
  return Json(MVX_TRY(call_history(inv.ctx, inv.app.state(), limit)));
}

Result<Json> cmd_get_favorites(Invocation& inv) { return strings(MVX_TRY(get_favorites(inv.ctx, inv.app.state()))); }

// "on" is required, unlike the flags of send_call_member: a forgotten argument becomes an error
// instead of silently removing a favourite. The reply is the whole updated list, so the caller
// need not read it again.
Result<Json> cmd_set_favorite(Invocation& inv) {
  auto user_id = MVX_TRY(inv.args.req<std::string>("userId"));
  const bool on = MVX_TRY(inv.args.req<bool>("on"));
  return strings(MVX_TRY(set_favorite(inv.ctx, inv.app.state(), user_id, on)));
}

Result<Json> cmd_favorite_contacts(Invocation& inv) {
  return Json(MVX_TRY(favorite_contacts(inv.ctx, inv.app.state())));
}

}  // namespace

// The strings are the names by which the commands are invoked, so renaming one breaks its callers.
// Besides the commands, this installs two callbacks through which session and sync code reach the
// calls code.
void register_calls_commands(app::CommandRegistry& registry) {
  // The session's teardown and the timeline's empty the leaving session's call-member book.
  session::neighbours::set_clear_call_members_hook([](const Context& ctx, app::AppState& state) {
    // If the lock is not obtained, the book is left as it is and the hook returns without an
    // error.
    if (auto book = state.call_members.lock(ctx)) (*book)->clear();
  });
  registry.add("send_call_member", cmd_send_call_member);
  registry.add("clear_call_member", cmd_clear_call_member);
  registry.add("clear_stale_call_member", cmd_clear_stale_call_member);
  registry.add("prepare_room_for_calls", cmd_prepare_room_for_calls);
  registry.add("room_call_state", cmd_room_call_state);
  registry.add("rooms_with_active_call", cmd_rooms_with_active_call);
  registry.add("call_targets", cmd_call_targets);
  registry.add("livekit_jwt", cmd_livekit_jwt);
  registry.add("send_call_event", cmd_send_call_event);
  registry.add("install_call_member_push_rule", cmd_install_call_member_push_rule);
  registry.add("call_history", cmd_call_history);
  registry.add("get_favorites", cmd_get_favorites);
  registry.add("set_favorite", cmd_set_favorite);
  registry.add("favorite_contacts", cmd_favorite_contacts);
  // Only stores the function; no watcher runs yet at this point.
  sync::set_call_state_watch(call_state_watch);
}

}  // namespace mvx::calls
