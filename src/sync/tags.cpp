#include "sync/tags.h"

namespace mvx::sync {
namespace {

Result<std::string> own_user(matrix::Client& client) {
  auto user = client.user_id();
  if (!user) return make_error("matrix client: not signed in");
  return user->str();
}

bool has_tag(const matrix::sync::Room& room, std::string_view tag) {
  auto tags = room.info().tags();
  return tags && tags->contains(std::string(tag));
}

Result<matrix::RoomId> room_id_of(const matrix::sync::Room& room) { return matrix::RoomId::parse(room.id()); }

}  // namespace

Status put_room_tag(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, std::string_view tag,
                    std::optional<double> order) {
  auto user = MVX_TRY(own_user(client));
  matrix::Json body = matrix::Json::object();
  if (order) body["order"] = *order;
  // Path segments are percent-encoded by the client.
  MVX_TRY(client.request(ctx, "PUT",
                         {"_matrix", "client", "v3", "user", user, "rooms", room.str(), "tags", std::string(tag)}, {},
                         std::move(body)));
  return {};
}

Status remove_room_tag(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, std::string_view tag) {
  auto user = MVX_TRY(own_user(client));
  MVX_TRY(client.request(ctx, "DELETE",
                         {"_matrix", "client", "v3", "user", user, "rooms", room.str(), "tags", std::string(tag)}));
  return {};
}

Status set_chat_pin(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room, bool on,
                    std::optional<double> order) {
  auto id = MVX_TRY(room_id_of(room));
  if (!on) return remove_room_tag(ctx, client, id, kPinTag);
  MVX_TRY(put_room_tag(ctx, client, id, kPinTag, order));
  if (has_tag(room, kArchiveTag)) MVX_TRY(remove_room_tag(ctx, client, id, kArchiveTag));
  return {};
}

Status set_chat_archive(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room, bool on) {
  auto id = MVX_TRY(room_id_of(room));
  if (!on) return remove_room_tag(ctx, client, id, kArchiveTag);
  MVX_TRY(put_room_tag(ctx, client, id, kArchiveTag, std::nullopt));
  if (has_tag(room, kPinTag)) MVX_TRY(remove_room_tag(ctx, client, id, kPinTag));
  return {};
}

}  // namespace mvx::sync
