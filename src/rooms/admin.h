// Administration of a room: admin transfer, member levels, permission switches, the owner
// marker, the legacy-admin check with self-demotion, and the leave gate. Decisions are taken on
// the homeserver's current state, read for the occasion (room_state.h); power levels are
// rewritten only from a fresh, non-empty read, patching the server's own object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "rooms/power_levels.h"
#include "rooms/room_state.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::rooms {

Status transfer_admin(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view user_id);
Status set_member_power_level(const Context& ctx, app::AppState& state, std::string_view room_id,
                              std::string_view user_id, int64_t level, const std::optional<std::string>& session);
Status set_room_permission(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view key,
                           bool admins_only, const std::optional<std::string>& session);
Status claim_ownership(const Context& ctx, app::AppState& state, std::string_view room_id,
                       const std::optional<std::string>& session);

// The switch of `key` applied to the content; false for an unknown key ("неизвестное право").
bool apply_permission_switch(PowerLevelContent& pl, std::string_view key, int64_t level);
// Whether the content holds the switch at `level`.
bool permission_switch_holds(const PowerLevelContent& pl, std::string_view key, int64_t level);

// ---- legacy admins ----
struct LegacyAdminVerdict {
  std::string room_id;
  bool eligible = false;
  std::string reason;
  nlohmann::ordered_json to_json() const;
};
// The verdict from a snapshot, up to the context read: "ephemeral-call", "dm-sized", "unknown",
// "not-admin", "last-admin", "creator"; none when the context of the create event decides.
std::optional<std::string> legacy_reason_from_snapshot(const StateSnapshot& snapshot, std::string_view me);
// "preset" or "granted-later" from the context answer's body, "unknown" when it does not tell.
std::string legacy_reason_from_context(const nlohmann::json& context, std::string_view me, int64_t my_level);

Result<LegacyAdminVerdict> legacy_admin_verdict(const Context& ctx, app::AppState& state, std::string_view room_id);
Status legacy_admin_self_demote(const Context& ctx, app::AppState& state, std::string_view room_id);

// ---- the leave gate ----
struct TransferCandidate {
  std::string user_id;
  std::string name;
  int64_t level = 0;
};
struct LeaveGate {
  std::string room_id;
  bool needs_transfer = false;
  bool soft = false;
  std::vector<TransferCandidate> candidates;
  nlohmann::ordered_json to_json() const;
};
// The verdict from a snapshot for the user `me`; fails only without readable power levels in a
// room of three or more humans.
Result<LeaveGate> leave_gate_from_snapshot(const StateSnapshot& snapshot, std::string_view room_id,
                                           std::string_view me);
Result<LeaveGate> leave_gate_inner(const Context& ctx, app::AppState& state, std::string_view room_id);

}  // namespace mvx::rooms
