/*
 * Sends typing notices, single receipts and combined read markers for a room. Each call builds a
 * small JSON body, makes one request and reports only success or failure, keeping no state here.
 */
#include "platform/matrix/receipts_actions.h"

#include <algorithm>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v3;

Status set_typing(const Context& ctx, Client& client, const RoomId& room, bool typing,
                  std::chrono::milliseconds timeout) {
  UserId user = MVX_TRY(detail::own_user(client));
  Json body = {{"typing", typing}};
  // A negative timeout is raised to 0, so -5 ms is sent as 0. When typing stops, the field is left
  // out and the argument ignored.
  if (typing) body["timeout"] = std::max<int64_t>(0, timeout.count());
  MVX_TRY(client.request(ctx, "PUT", v3({"rooms", room.str(), "typing", user.str()}), {}, std::move(body)));
  return ok_status();
}

std::string_view receipt_type_name(ReceiptType t) {
  // Any value other than ReadPrivate yields the public type.
  return t == ReceiptType::ReadPrivate ? "m.read.private" : "m.read";
}

Status send_receipt(const Context& ctx, Client& client, const RoomId& room, const EventId& event, ReceiptType type,
                    std::optional<std::string> thread_id) {
  Json body = Json::object();
  if (thread_id) {
    // No thread id means a receipt without "thread_id"; an empty one is refused, not treated as
    // absent.
    if (thread_id->empty()) return Error(ErrorKind::Generic, "matrix client: empty thread id");
    body["thread_id"] = *thread_id;
  }
  MVX_TRY(client.request(ctx, "POST",
                         v3({"rooms", room.str(), "receipt", std::string(receipt_type_name(type)), event.str()}), {},
                         std::move(body)));
  return ok_status();
}

Status set_read_markers(const Context& ctx, Client& client, const RoomId& room, const ReadMarkers& markers) {
  Json body = Json::object();
  if (markers.fully_read) body["m.fully_read"] = markers.fully_read->str();
  if (markers.read) body["m.read"] = markers.read->str();
  if (markers.read_private) body["m.read.private"] = markers.read_private->str();
  // Unset markers are omitted from the body, so it is empty only when all three are unset.
  if (body.empty()) return Error(ErrorKind::Generic, "matrix client: no read marker to set");
  MVX_TRY(client.request(ctx, "POST", v3({"rooms", room.str(), "read_markers"}), {}, std::move(body)));
  return ok_status();
}

}  // namespace mvx::matrix
