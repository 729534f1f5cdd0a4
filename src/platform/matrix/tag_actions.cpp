/*
 * Reads, sets and removes the tags the signed-in user has put on a room, through the client's
 * request call. The user's own id is part of each path, so it is resolved before a request is
 * made. Tag names and orders are checked first, which means a bad argument costs no request.
 */
#include "platform/matrix/tag_actions.h"

#include <algorithm>
#include <cmath>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v3;

namespace {

Status check_tag(std::string_view tag) {
  // The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
  if (tag.empty()) return Error(ErrorKind::Generic, "matrix client: empty tag name");
  if (tag.size() > 255) return Error(ErrorKind::Generic, "matrix client: tag names are at most 255 bytes");
  return ok_status();
}

}  // namespace

Result<std::vector<RoomTag>> parse_room_tags(const Json& body) {
  const Json* tags = object_member(body, "tags");
  if (tags == nullptr) return Error(ErrorKind::Parse, "tags: the answer has no \"tags\" object");
  std::vector<RoomTag> out;
  for (const auto& [name, info] : tags->items()) {
    RoomTag tag{name, std::nullopt};
    // An unusable order costs only the order, not the tag: with "order": "0.5", a string, the tag
    // is kept with no order.
    if (const Json* order = member(info, "order"); order != nullptr && order->is_number()) {
      double v = order->get<double>();
      if (std::isfinite(v)) tag.order = v;
    }
    out.push_back(std::move(tag));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<RoomTag>> get_room_tags(const Context& ctx, Client& client, const RoomId& room) {
  UserId user = MVX_TRY(detail::own_user(client));
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"user", user.str(), "rooms", room.str(), "tags"})));
  return parse_room_tags(answer);
}

Status put_room_tag(const Context& ctx, Client& client, const RoomId& room, std::string_view tag,
                    std::optional<double> order) {
  MVX_TRY(check_tag(tag));
  // Both ends are allowed: 0.0 and 1.0 pass, while 1.01, -0.1 and NaN are refused.
  if (order && !(std::isfinite(*order) && *order >= 0.0 && *order <= 1.0))
    return Error(ErrorKind::Generic, "matrix client: a tag order lies between 0 and 1");
  UserId user = MVX_TRY(detail::own_user(client));
  // Without an order the request still carries an empty JSON object as its body.
  Json body = Json::object();
  if (order) body["order"] = *order;
  MVX_TRY(client.request(ctx, "PUT", v3({"user", user.str(), "rooms", room.str(), "tags", std::string(tag)}), {},
                         std::move(body)));
  return ok_status();
}

Status delete_room_tag(const Context& ctx, Client& client, const RoomId& room, std::string_view tag) {
  MVX_TRY(check_tag(tag));
  UserId user = MVX_TRY(detail::own_user(client));
  MVX_TRY(client.request(ctx, "DELETE", v3({"user", user.str(), "rooms", room.str(), "tags", std::string(tag)})));
  return ok_status();
}

}  // namespace mvx::matrix
