/*
 * Reads a room's channel settings from the homeserver and writes the signature switch.
 * channel_state checks the user and the room locally, then starts three read_room_state calls in
 * parallel and gathers them in one object. A failed read becomes a status inside that object, so
 * one bad answer does not hide the other two.
 */
#include "sync/channel_state.h"

#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "platform/matrix/room_actions.h"
#include "sync/roomlist.h"

namespace mvx::sync {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNotSignedInText = "не залогинен";
constexpr std::string_view kRoomNotFoundText = "комната не найдена";

Json status_only(std::string_view status) {
  Json j = Json::object();
  j["status"] = std::string(status);
  return j;
}

}  // namespace

Json read_room_state(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, std::string_view type,
                     bool whole_event) {
  matrix::ApiRequest req;
  req.method = "GET";
  // The trailing empty element is the empty state key.
  req.path = {"_matrix", "client", "v3", "rooms", room.str(), "state", std::string(type), ""};
  if (whole_event) req.query = {{"format", "event"}};
  auto resp = client.send(ctx, req);
  if (!resp.ok()) {
    const Error& e = resp.error();
    // Only this error code means the event does not exist. Any other failure, such as a refused
    // request or a time-out, is reported as "error", so that the caller does not take it for an
    // unset value.
    if (e.kind == ErrorKind::Http && e.errcode == "M_NOT_FOUND") return status_only("absent");
    fmt::print(stderr, "[channel] {}: чтение не удалось: {}\n", type, e.message);
    return status_only("error");
  }
  Json value;
  try {
    // This form of parse throws, and the catch turns a malformed body into a status; otherwise the
    // exception would come out of get() in channel_state.
    value = Json::parse(resp->body);
  } catch (const Json::exception& ex) {
    fmt::print(stderr, "[channel] {}: ответ не разобрался: {}\n", type, ex.what());
    return status_only("error");
  }
  Json out = status_only("ok");
  out["value"] = std::move(value);
  return out;
}

Result<Json> channel_state(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms,
                           std::string_view room_id) {
  auto user = client.user_id();
  if (!user) return make_error(std::string(kNotSignedInText));
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto room = rooms.room(id.str());
  if (!room) return make_error(std::string(kRoomNotFoundText));

  // The three reads run at once; each is bounded by the client's request time-out.
  auto read = [&](std::string_view type, bool whole) {
    // The async policy forces a separate thread; the default could delay the work until get().
    // ctx, client and id are captured by reference, which holds because these futures wait for
    // their threads even when destroyed early. type and whole are copied, since they end with the
    // call to read.
    return std::async(std::launch::async, [&ctx, &client, &id, type, whole] {
      return read_room_state(ctx, client, id, type, whole);
    });
  };
  auto power_levels = read("m.room.power_levels", false);
  auto signatures = read(kChannelSignaturesType, false);
  auto create = read("m.room.create", true);

  Json out = Json::object();
  out["userId"] = user->str();
  // Collecting in a fixed order costs nothing extra: reads of 1, 2 and 3 seconds take about 3 in
  // total, not 6.
  out["powerLevels"] = power_levels.get();
  out["signatures"] = signatures.get();
  out["create"] = create.get();
  // The key is left out when the room has no explicit name, whereas avatarUrl is always present
  // and null when unset.
  if (auto name = room_explicit_name(*room)) out["explicitName"] = *name;
  auto avatar = room->info().avatar_url();
  out["avatarUrl"] = avatar ? Json(*avatar) : Json(nullptr);
  return out;
}

Status set_channel_signatures(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms,
                              std::string_view room_id, bool enabled) {
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto room = rooms.room(id.str());
  if (!room) return make_error(std::string(kRoomNotFoundText));
  // A room that is known but not joined is turned down here, before any request is sent.
  if (room->membership() != matrix::sync::Membership::Joined) return make_error(std::string(kRoomNotActive));
  matrix::Json content = {{"enabled", enabled}};
  MVX_TRY(matrix::send_state_event(ctx, client, id, kChannelSignaturesType, "", content));
  return ok_status();
}

}  // namespace mvx::sync
