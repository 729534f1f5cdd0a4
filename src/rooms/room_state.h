// Room state as the homeserver holds it now, and the power-level model that administration
// decisions share. Used by the membership commands and by the calls and mini-app subsystems.
//
//   auto snap = MVX_TRY(rooms::room_state_snapshot(ctx, state, room_id));   // one GET …/state
//   auto members = rooms::members_from_snapshot(snap);                       // every member event
//   auto pl_ev = rooms::canonical_state(snap, "m.room.power_levels");        // empty state key
//   auto pl = MVX_TRY(rooms::PowerLevelContent::parse(pl_ev->at("content")));
//   bool admin = rooms::member_is_admin(rooms::privileged_creators(snap), pl,
//                                       rooms::manage_level_from_pl(pl), me);
//
// Changing power levels goes through update_power_levels_checked() (power_levels.h): read
// fresh, check, patch the server's own object, send, read back and confirm. Nothing here keeps
// state between calls; the readers of a snapshot never fail (malformed elements are passed
// over).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "rooms/power_levels.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::rooms {

using Json = nlohmann::json;

inline constexpr std::string_view kRoomNotFound = "комната не найдена";
inline constexpr std::string_view kNoToken = "нет токена";
inline constexpr std::string_view kNoSession = "нет сессии";

// The room's current state events, raw, in the homeserver's order (a JSON array).
using StateSnapshot = Json;

// GET {origin}/_matrix/client/v3/rooms/{room}/state through MEMBERSHIP_HTTP with the current
// client's token. Errors: "не залогинен", "нет токена", "не удалось прочитать состояние чата: …",
// "не удалось разобрать состояние чата: …".
Result<StateSnapshot> room_state_snapshot(const Context& ctx, app::AppState& state, std::string_view room_id);
// The same with a token at hand (the calls and mini-app subsystems hold one already).
Result<StateSnapshot> room_state_snapshot_with(const Context& ctx, std::string_view token, std::string_view room_id);
// The answer body as a snapshot.
Result<StateSnapshot> parse_state_snapshot(std::string_view body);

// The first element of `type` whose state key is absent, not a string or empty.
const Json* canonical_state(const StateSnapshot& snapshot, std::string_view type);

struct MemberRow {
  std::string user_id;
  std::string membership;
  std::string display_name;  // empty when absent
};
// Every m.room.member event with a string state key and a string membership, in order.
std::vector<MemberRow> members_from_snapshot(const StateSnapshot& snapshot);

// Room version "12" only: the create event's additional_creators, then its sender.
std::vector<std::string> privileged_creators(const StateSnapshot& snapshot);

// The canonical m.room.power_levels content of the snapshot; none when missing or unreadable.
std::optional<PowerLevelContent> snapshot_power_levels(const StateSnapshot& snapshot);
// The canonical m.room.create content marks an ephemeral call room
// ("raveda.quorvel.call.ephemeral" present and not false).
bool is_ephemeral_call_room(const StateSnapshot& snapshot);

// Neither a non-human account nor a bridge puppet.
bool is_human(std::string_view user_id);
bool can_hold_room_admin(std::string_view user_id);

// "комната не найдена".
Error room_not_found_err();

}  // namespace mvx::rooms
