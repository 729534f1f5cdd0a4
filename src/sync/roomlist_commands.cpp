// The room-list commands: rows, previews, unread counts and marks, tags, pins and archive,
// membership checks.
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/commands.h"
#include "sync/membership.h"
#include "sync/previews.h"
#include "sync/roomlist.h"
#include "sync/roomlist_common.h"
#include "sync/tags.h"
#include "sync/unread.h"

namespace mvx::sync {
namespace {

using app::Invocation;
using app::Json;

// Answers with the rows' ready JSON text (a thousand rooms' rows are too much to write
// from a value on every refresh).
Result<shell::JsonText> cmd_list_rooms(Invocation& inv) {
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(inv.app.state()));
  auto rooms = rooms_for(inv.ctx, client);
  if (!rooms.ok()) return shell::JsonText{"[]"};  // nothing readable locally: no rows
  return list_rooms(inv.ctx, **rooms, nonce);
}

Result<Json> cmd_room_previews(Invocation& inv) {
  auto ids = MVX_TRY(inv.args.req<std::vector<std::string>>("roomIds"));
  auto cr = MVX_TRY(client_rooms(inv.ctx, inv.app.state()));
  return room_previews(inv.ctx, *cr.client, *cr.rooms, ids);
}

Result<Json> cmd_room_unread_counts(Invocation& inv) {
  auto cr = MVX_TRY(client_rooms(inv.ctx, inv.app.state()));
  return room_unread_counts(inv.ctx, *cr.client, *cr.rooms);
}

Result<Json> cmd_set_room_unread(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  const bool unread = MVX_TRY(inv.args.req<bool>("unread"));
  auto k = MVX_TRY(known_room(inv.ctx, inv.app.state(), room_id));
  MVX_TRY(set_room_unread(inv.ctx, *k.client, *k.room, unread));
  return Json(nullptr);
}

Result<Json> cmd_is_joined_room(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto k = MVX_TRY(lookup_room(inv.ctx, inv.app.state(), room_id));
  return Json(is_joined_room(k.room));
}

Result<Json> cmd_room_membership_lost(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto k = MVX_TRY(lookup_room(inv.ctx, inv.app.state(), room_id));
  return Json(room_membership_lost(inv.ctx, *k.client, k.room));
}

Result<Json> cmd_set_room_tag(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto tag = MVX_TRY(inv.args.req<std::string>("tag"));
  auto order = MVX_TRY(inv.args.opt<double>("order"));
  auto k = MVX_TRY(known_room(inv.ctx, inv.app.state(), room_id));
  MVX_TRY(put_room_tag(inv.ctx, *k.client, k.id, tag, order));
  return Json(nullptr);
}

Result<Json> cmd_delete_room_tag(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto tag = MVX_TRY(inv.args.req<std::string>("tag"));
  auto k = MVX_TRY(known_room(inv.ctx, inv.app.state(), room_id));
  MVX_TRY(remove_room_tag(inv.ctx, *k.client, k.id, tag));
  return Json(nullptr);
}

Result<Json> cmd_set_chat_pin(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  const bool on = MVX_TRY(inv.args.req<bool>("on"));
  auto order = MVX_TRY(inv.args.opt<double>("order"));
  auto k = MVX_TRY(known_room(inv.ctx, inv.app.state(), room_id));
  MVX_TRY(set_chat_pin(inv.ctx, *k.client, *k.room, on, order));
  return Json(nullptr);
}

Result<Json> cmd_set_chat_archive(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  const bool on = MVX_TRY(inv.args.req<bool>("on"));
  auto k = MVX_TRY(known_room(inv.ctx, inv.app.state(), room_id));
  MVX_TRY(set_chat_archive(inv.ctx, *k.client, *k.room, on));
  return Json(nullptr);
}

}  // namespace

void register_roomlist_commands(app::CommandRegistry& registry) {
  registry.add_text("list_rooms", cmd_list_rooms);
  registry.add("room_previews", cmd_room_previews);
  registry.add("room_unread_counts", cmd_room_unread_counts);
  registry.add("set_room_unread", cmd_set_room_unread);
  registry.add("is_joined_room", cmd_is_joined_room);
  registry.add("room_membership_lost", cmd_room_membership_lost);
  registry.add("set_room_tag", cmd_set_room_tag);
  registry.add("delete_room_tag", cmd_delete_room_tag);
  registry.add("set_chat_pin", cmd_set_chat_pin);
  registry.add("set_chat_archive", cmd_set_chat_archive);
}

}  // namespace mvx::sync
