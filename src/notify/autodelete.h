// Auto-delete: per-room times in account data ("raveda.quorvel.autodelete", {"ttls": {room:
// seconds}}) and the sweep that redacts the user's own messages older than a time in one room.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::notify {

inline constexpr int kSweepMaxPages = 60;
inline constexpr int kSweepPageSize = 100;

// The "ttls" object of the item, entries as stored; empty for anything else.
nlohmann::ordered_json autodelete_map_from(const std::optional<std::string>& content);

// The instant before which the user's messages go: now − ttl seconds; 0 when that lies
// before the epoch or does not fit.
uint64_t sweep_cutoff(uint64_t now_ms, uint64_t ttl_secs);
// Whether the sweep removes this event (raw JSON).
bool sweep_collects(const nlohmann::json& event, std::string_view own_user_id, uint64_t cutoff);

Result<nlohmann::ordered_json> get_autodelete_ttls(const Context& ctx, app::AppState& state);
Result<nlohmann::ordered_json> set_autodelete_ttl(const Context& ctx, app::AppState& state, std::string_view room_id,
                                                  uint64_t ttl_secs);
// The number of messages redacted. A time of 0 means no auto-delete: nothing is redacted.
Result<uint64_t> autodelete_sweep(const Context& ctx, app::AppState& state, std::string_view room_id,
                                  uint64_t ttl_secs);

}  // namespace mvx::notify
