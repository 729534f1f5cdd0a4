// The room card: topic, avatar, creators and confirmed owners, and the power level each
// right needs, read from the homeserver with the local store as the fallback. Also the
// store-only power-level readers shared with the member list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::sync {

inline constexpr std::string_view kRoomOwnerType = "raveda.quorvel.room.owner";

struct RoomLevels {
  int64_t me = 0;
  int64_t kick = 50;
  int64_t invite = 0;
  int64_t state_default = 50;
  int64_t events_default = 0;
  int64_t redact = 50;
  int64_t ban = 50;
  int64_t pin = 50;
  int64_t name = 50;
  int64_t topic = 50;
  int64_t avatar = 50;
  bool operator==(const RoomLevels&) const = default;
};

// The levels from the power levels of `pl` for the user `me` (none: users_default).
RoomLevels levels_from(const matrix::sync::PowerLevels& pl, const std::optional<std::string>& me);
// The card's levels from the local store; the defaults (my level 0) when the store's power
// levels do not read.
RoomLevels pl_from_store(const matrix::sync::RoomInfo& room, const std::optional<std::string>& me);
// Every listed user's level and the creators' (2^53-1 when unlimited), and users_default.
std::pair<std::map<std::string, int64_t>, int64_t> pl_users_from_store(const matrix::sync::RoomInfo& room);

// RoomDetailsDto. Errors: the room-id parser's text, "комната не найдена".
Result<nlohmann::ordered_json> room_details(const Context& ctx, matrix::Client& client,
                                            const matrix::sync::RoomStore& rooms, std::string_view room_id);

}  // namespace mvx::sync
