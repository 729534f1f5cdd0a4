/*
 * Adds missing entries to a room's power levels so that ordinary members can publish call
 * memberships. The room id first goes into the shared `preparing` set, which makes repeat calls
 * return at once; then the levels are read, the changes computed and written in one checked
 * update. When the room is not found, or its levels cannot be read or written, the id is taken out
 * again so that a later call can retry.
 */
#include "calls/prepare.h"

#include <array>
#include <iostream>

#include <fmt/format.h>

#include "app/app_state.h"
#include "calls/call_member_book.h"
#include "calls/call_state.h"
#include "calls/membership.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "sync/client_sync.h"

namespace mvx::calls {

namespace {

struct StandardLevel {
  std::string_view type;
  int64_t level;
};
constexpr std::array<StandardLevel, 8> kStandardStateLevels{{
    {"m.room.name", 50},
    {"m.room.power_levels", 100},
    {"m.room.history_visibility", 100},
    {"m.room.canonical_alias", 50},
    {"m.room.avatar", 50},
    {"m.room.tombstone", 100},
    {"m.room.server_acl", 100},
    {"m.room.encryption", 100},
}};

// Runs on its own 5 s context, so a caller whose context has already ended can still take the mark
// off.
void leave_preparing(app::AppState& state, const std::string& room_id) {
  if (auto book = state.call_members.lock(Context::background().with_timeout(std::chrono::seconds(5))))
    book.value()->preparing.erase(room_id);
}

}  // namespace

LevelChanges call_ready_changes(const rooms::PowerLevelContent& levels, int64_t my) {
  LevelChanges out;
  // Without an entry of its own a state event needs state_default: at 50, a member at level 0
  // could not publish, so the type gets 0. Rooms with events_default above 0 are left alone.
  if (levels.events_default() <= 0 && !levels.event(kCallMemberType) && levels.state_default() >= 1)
    out.emplace_back(std::string(kCallMemberType), 0);
  // At state_default 0 a user at level 50 adds name, alias and avatar at 50; the rows at 100 are
  // skipped, since Matrix refuses a level above the sender's own.
  if (levels.event(kOwnerMarkerType))
    for (const auto& row : kStandardStateLevels)
      if (row.level > levels.state_default() && row.level <= my && !levels.event(row.type))
        out.emplace_back(std::string(row.type), row.level);
  return out;
}

Status prepare_room_for_calls(const Context& ctx, app::AppState& state, const std::string& room_id) {
  {
    auto book = MVX_TRY(state.call_members.lock(ctx));
    if (!book->preparing.insert(room_id).second) return ok_status();
  }
  auto client = MVX_TRY(session::client_from(state));
  auto id = matrix::RoomId::parse(room_id);
  if (!id.ok()) return ok_status();
  auto rooms = sync::rooms_for(ctx, client);
  std::optional<matrix::sync::Room> room;
  if (rooms.ok()) room = (*rooms)->room(room_id);
  if (!room) {
    leave_preparing(state, room_id);
    return ok_status();
  }
  auto user = client->user_id();
  if (!user) return ok_status();

  auto levels = rooms::fetch_power_levels(ctx, *client, *id);
  if (!levels.ok()) {
    leave_preparing(state, room_id);
    std::cerr << fmt::format("[call] {}: уровни не прочитаны, профилактика отложена: {}\n", room_id,
                             levels.error().message);
    return ok_status();
  }
  const int64_t my = my_power_level(*room, user->str(), *levels);
  // An explicit level for the power-levels event wins over state_default.
  const int64_t manage = levels->event(rooms::kPowerLevelsType).value_or(levels->state_default());
  if (my < manage) return ok_status();
  const LevelChanges changes = call_ready_changes(*levels, my);
  if (changes.empty()) return ok_status();

  // Both callbacks look at the content they are handed, not at the earlier read: an entry that has
  // appeared meanwhile is kept, and the check accepts whatever explicit level it holds.
  Status s = rooms::update_power_levels_checked(
      ctx, *client, *id, nullptr,
      [&](rooms::PowerLevelContent& c) {
        for (const auto& [type, level] : changes)
          if (!c.event(type)) c.set_event(type, level);
      },
      [&](const rooms::PowerLevelContent& c) {
        for (const auto& [type, level] : changes)
          if (!c.event(type)) return false;
        return true;
      });
  if (!s.ok()) {
    leave_preparing(state, room_id);
    std::cerr << fmt::format("[call] {}: профилактика прав не удалась: {}\n", room_id, s.error().message);
    return ok_status();
  }
  std::string types;
  for (const auto& [type, level] : changes) {
    if (!types.empty()) types += ", ";
    types += type;
  }
  std::cerr << fmt::format("[call] {}: комната подготовлена, доставлены уровни: {}\n", room_id, types);
  return ok_status();
}

}  // namespace mvx::calls
