// Whole-room actions: leaving behind the last-admin gate, disbanding (a tombstone, then
// leaving), join rules and invite links; and creating groups, channels and direct chats, with
// the direct-chat index of the application state (`room_index`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/room_actions.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}
namespace mvx::matrix::sync {
class RoomStore;
class Room;
}  // namespace mvx::matrix::sync

namespace mvx::rooms {

inline constexpr std::string_view kLastAdminLeave =
    "Вы единственный, кто может управлять этой группой. Сначала передайте администрирование другому участнику — "
    "иначе группой некому будет управлять.";
inline constexpr std::string_view kGateUndecided =
    "Не удалось проверить, останется ли у группы администратор, — выход отменён. Попробуйте ещё раз.";
inline constexpr std::string_view kSelfDm = "Диалог с самим собой не создаётся — для заметок себе есть «Избранное»";

// An error of the leave request that means the user is not a member anyway.
bool leave_error_means_not_member(const Error& e);

Status leave_room(const Context& ctx, app::AppState& state, std::string_view room_id,
                  const std::optional<std::string>& session);
Status disband_group(const Context& ctx, app::AppState& state, std::string_view room_id,
                     const std::optional<std::string>& session);
Status set_room_join_rule(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view rule,
                          const std::optional<std::string>& session);
Result<std::string> create_room_invite_link(const Context& ctx, app::AppState& state, std::string_view room_id,
                                            const std::optional<std::string>& session);
// permalink_base + "/#/" + room id (+ "?via=" + its server name).
std::string invite_link_for(std::string_view permalink_base, std::string_view room_id);

// Removes every `room_index` entry that names the room. When the index cannot be taken within
// 30 s (or `ctx`), it logs and goes on trying in the background.
void prune_room_index(const Context& ctx, app::AppState& state, std::string_view room_id);

// ---- creation ----
enum class RoomKind { Group, Channel };
matrix::CreateRoomOptions creation_request(RoomKind kind, const std::string& name,
                                           const std::vector<std::string>& user_ids);
matrix::CreateRoomOptions dm_creation_request(const matrix::UserId& target);

Result<std::string> create_group_or_channel(const Context& ctx, app::AppState& state, RoomKind kind,
                                            const std::string& name, const std::vector<std::string>& user_ids);
Result<std::string> create_dm(const Context& ctx, app::AppState& state, std::string_view user_id);
Result<std::optional<std::string>> resolve_dm(const Context& ctx, app::AppState& state, std::string_view user_id);

// A joined two-member room with `target` (joined or invited there) that is neither a space nor
// bridged.
bool is_dm_candidate(const matrix::sync::Room& room, std::string_view target);
// The joined direct chat that the account's m.direct records for `target`, when `target` is
// still joined or invited in it.
std::optional<std::string> recorded_dm(const matrix::sync::RoomStore& rooms, std::string_view target);
// The m.direct entry to take (known, unbridged, no space first; else the first unknown room).
struct DirectPick {
  std::optional<std::string> known;
  std::optional<std::string> unknown;
};
DirectPick pick_from_m_direct(const nlohmann::json& direct, std::string_view target,
                              const matrix::sync::RoomStore& rooms);

}  // namespace mvx::rooms
