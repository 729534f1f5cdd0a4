/*
 * Binds the forum, channel and room-detail commands to the functions that compute their answers. A
 * handler reads its arguments first, then obtains the client and its room store, and hands both
 * on. MVX_TRY leaves the handler at the first failure, so a bad argument is reported before a
 * missing login. The handlers keep no state between calls.
 */
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "session/client_access.h"
#include "sync/channel_state.h"
#include "sync/client_sync.h"
#include "sync/commands.h"
#include "sync/forum_messages.h"
#include "sync/forum_topics.h"
#include "sync/room_details.h"
#include "sync/space_children.h"

namespace mvx::sync {

namespace {

using app::Invocation;
using app::Json;

// Shared ownership of both objects lasts for the whole handler, so the references passed on as
// *s.client and *s.rooms stay valid even if the app state lets go of its client meanwhile.
struct Signed {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
};

// The room store is looked up before the client is moved into the result, since rooms_for() still
// needs it.
Result<Signed> with_rooms(const Context& ctx, std::shared_ptr<matrix::Client> client) {
  auto rooms = MVX_TRY(rooms_for(ctx, client));
  return Signed{std::move(client), std::move(rooms)};
}

// The installed client ("не залогинен" without one) and its rooms.
Result<Signed> signed_in(Invocation& inv) {
  auto client = MVX_TRY(session::client_from(inv.app.state()));
  return with_rooms(inv.ctx, std::move(client));
}

// An unknown user id becomes "", which equals no non-empty sender, so stored events then count as
// someone else's.
std::string own_text(const matrix::Client& client) {
  auto id = client.user_id();
  return id ? id->str() : std::string();
}

Result<Json> forum_topics_cmd(Invocation& inv) {
  auto space_id = MVX_TRY(inv.args.req<std::string>("spaceId"));
  auto s = MVX_TRY(signed_in(inv));
  return forum_topics(*s.rooms, space_id, own_text(*s.client));
}

Result<Json> forum_previews_cmd(Invocation& inv) {
  auto s = MVX_TRY(signed_in(inv));
  return forum_previews(*s.rooms, own_text(*s.client));
}

Result<Json> forum_topics_can_send_cmd(Invocation& inv) {
  auto ids = MVX_TRY(inv.args.req<std::vector<std::string>>("roomIds"));
  auto s = MVX_TRY(signed_in(inv));
  // Unlike own_text(), this keeps an unknown user id apart as nullopt, because
  // forum_topics_can_send() then answers "unknown" instead of checking the power levels of an
  // empty name.
  auto own = s.client->user_id();
  return forum_topics_can_send(*s.rooms, ids, own ? std::optional(own->str()) : std::nullopt);
}

Result<Json> forum_messages_page_cmd(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto from = MVX_TRY(inv.args.opt<std::string>("from"));
  auto s = MVX_TRY(signed_in(inv));
  return forum_messages_page(inv.ctx, *s.client, *s.rooms, room_id, from);
}

Result<Json> space_children_cmd(Invocation& inv) {
  auto space_id = MVX_TRY(inv.args.req<std::string>("spaceId"));
  auto s = MVX_TRY(signed_in(inv));
  return space_children(*s.rooms, space_id);
}

Result<Json> channel_state_cmd(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto s = MVX_TRY(signed_in(inv));
  return channel_state(inv.ctx, *s.client, *s.rooms, room_id);
}

Result<Json> set_channel_signatures_cmd(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto enabled = MVX_TRY(inv.args.req<bool>("enabled"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  // The client comes from the optional `session` argument here, not from signed_in(), and
  // with_rooms() fetches the room store of that same client, so the write and the rooms belong
  // together.
  auto [nonce, client] = MVX_TRY(session::client_for_session_with_nonce(inv.app.state(), session));
  auto s = MVX_TRY(with_rooms(inv.ctx, std::move(client)));
  MVX_TRY(set_channel_signatures(inv.ctx, *s.client, *s.rooms, room_id, enabled));
  return Json(nullptr);
}

Result<Json> room_details_cmd(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto s = MVX_TRY(signed_in(inv));
  return room_details(inv.ctx, *s.client, *s.rooms, room_id);
}

}  // namespace

void register_forum_commands(app::CommandRegistry& registry) {
  registry.add("forum_topics", forum_topics_cmd);
  registry.add("forum_previews", forum_previews_cmd);
  registry.add("forum_topics_can_send", forum_topics_can_send_cmd);
  registry.add("forum_messages_page", forum_messages_page_cmd);
  registry.add("space_children", space_children_cmd);
  registry.add("channel_state", channel_state_cmd);
  registry.add("set_channel_signatures", set_channel_signatures_cmd);
  registry.add("room_details", room_details_cmd);
}

}  // namespace mvx::sync
