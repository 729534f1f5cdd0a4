// Room mini-apps: a registry app is installed into a group room as one "raveda.quorvel.app"
// state event whose state key is the app id, and removed by replacing that content with an
// empty object. The room's state on the homeserver is the only record; nothing is kept here.
//
//   auto snap = MVX_TRY(rooms::room_state_snapshot(ctx, state, room_id));
//   auto [bridged, small] = apps::membership_from_snapshot(snap);     // small: < 3 human members
//   for (auto& [id, content] : apps::app_states_from_snapshot(snap)) …
//
// The readers take any snapshot and never fail: an odd event simply does not match. The
// commands each run as their own task and hold no lock across a wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/registry.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::apps {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

inline constexpr std::string_view kAppStateType = "raveda.quorvel.app";
inline constexpr size_t kMaxRoomApps = 5;

struct RoomMembership {
  bool bridged = false;
  bool small = false;  // fewer than three joined human members
};

// (state key, content copy) of every installed app, in snapshot order.
std::vector<std::pair<std::string, Json>> app_states_from_snapshot(const Json& snapshot);
RoomMembership membership_from_snapshot(const Json& snapshot);
// None when the snapshot does not tell (no events at all, or no readable power levels and no
// create event).
std::optional<bool> can_install_apps_from_snapshot(const Json& snapshot, std::string_view user_id);

// True when the snapshot has an m.room.member event of `user_id` with membership "join".
bool joined_in_snapshot(const Json& snapshot, std::string_view user_id);

// Whether one app's state content counts as installed under `app_id`.
bool app_content_installed(const Json& content, std::string_view app_id);

// The RoomApp record: id, name, icon, url, description, auth, installedTs.
OJson room_app_json(const AppRegistryEntry& e, uint64_t installed_ts);
// The `RoomAppsView` of a snapshot for `user_id` against `registry`.
OJson room_apps_view_of(const Json& snapshot, std::string_view user_id, const std::vector<AppRegistryEntry>& registry);

// The installation content: the registry fields and the time, keys in alphabetical order.
Json install_content(const AppRegistryEntry& e, uint64_t now_ms);
// Milliseconds since the Unix epoch; 0 before it.
uint64_t unix_now_ms();

Status install_app_in_room(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view app_id);
Status remove_app_from_room(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view app_id);
Result<OJson> room_apps_view(const Context& ctx, app::AppState& state, std::string_view room_id);
// A RoomApp or null.
Result<OJson> room_app_hint(const Context& ctx, app::AppState& state, std::string_view room_id);

}  // namespace mvx::apps
