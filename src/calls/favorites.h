// Favourite call contacts: a list of user ids in the global account data
// "raveda.quorvel.call.favorites" ({"user_ids": [...]}, most recently added last), changed one
// user at a time under the type's write lock and shown with profile names and avatars.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "session/account_data.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::calls {

inline constexpr std::string_view kFavoritesType = "raveda.quorvel.call.favorites";

// The stored list from an item's raw content (lenient: anything unreadable is empty).
std::vector<std::string> favorites_from_content(const session::AccountDataContent& content);
// With `fresh`, the server's copy (read-modify-write); else the local copy first.
Result<std::vector<std::string>> read_favorites(const Context& ctx, matrix::Client& client, bool fresh);

Result<std::vector<std::string>> get_favorites(const Context& ctx, app::AppState& state);
Result<std::vector<std::string>> set_favorite(const Context& ctx, app::AppState& state, const std::string& user_id,
                                              bool on);
Result<nlohmann::ordered_json> favorite_contacts(const Context& ctx, app::AppState& state);

}  // namespace mvx::calls
