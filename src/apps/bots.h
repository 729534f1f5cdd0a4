// The bot registry and the checks around adding a bot to a room.
//
//   bot_registry            the catalogue bots the UI offers (the same list for every user)
//   add_bot_context         what the add-bot card shows for a room, read fresh
//   add_bot_to_room         the add: operator only, catalogue bots only, group rooms that are
//                           not bridged, the history visibility the user confirmed still the
//                           room's, moderator rights; then one invitation
//   bot_dm_state            a direct chat with a bot, with the description and commands the
//                           bot publishes about itself ("raveda.quorvel.bot" state it sent)
//
// The registry is installation data ("botRegistry" of the settings); nothing is kept between
// calls. The state readers take any snapshot and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::apps {

struct BotRegistryEntry {
  std::string mxid;
  std::string name;
  std::string description;
  std::string operator_name;
  std::string operator_scope;  // "vandrel" or "external"
  std::string owner;
  bool catalog = false;
  bool needs_pin = false;
};

nlohmann::ordered_json to_json(const BotRegistryEntry& e);
std::vector<BotRegistryEntry> bot_registry_seed();
std::vector<BotRegistryEntry> bot_registry_from_json(const nlohmann::json& items);

bool is_hidden_bot_for(std::string_view viewer, std::string_view bot);
std::string normalized_history_visibility(const nlohmann::json& snapshot);
bool encryption_confirmed(const nlohmann::json& snapshot);
std::optional<bool> can_add_bot_from_snapshot(const nlohmann::json& snapshot, std::string_view user_id);

// The AddBotContext of a snapshot.
nlohmann::ordered_json add_bot_context_of(const nlohmann::json& snapshot, std::string_view user_id, std::string_view mxid);
// The BotDmState of a room state list (events that are not objects are passed over).
nlohmann::ordered_json bot_dm_state_of(const nlohmann::json& state, std::string_view own_user_id,
                                       std::string_view bot_user_id);

Result<nlohmann::ordered_json> bot_registry(app::AppState& state);
Result<nlohmann::ordered_json> add_bot_context(const Context& ctx, app::AppState& state, std::string_view room_id,
                                               std::string_view mxid);
Status add_bot_to_room(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view mxid,
                       const std::optional<std::string>& acked_history);
Result<nlohmann::ordered_json> bot_dm_state(const Context& ctx, app::AppState& state, std::string_view room_id,
                                            std::string_view bot_user_id);

}  // namespace mvx::apps
