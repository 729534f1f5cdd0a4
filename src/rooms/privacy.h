// The privacy screen: the group-invite policy ("raveda.quorvel.privacy.group_invites") and the
// blocked users (m.ignored_user_list), both global account data of the user.
//
// Blocking and unblocking are read-modify-write of one list: each holds the account-data write
// lock of m.ignored_user_list and starts from the server's current copy, so two changes in a
// row (or from two commands at once) never overwrite each other; other keys of the content
// stay as they were.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::rooms {

inline constexpr std::string_view kBlockSelf = "нельзя заблокировать самого себя";

Result<std::string> get_group_invite_policy(const Context& ctx, app::AppState& state);
// "nobody", "contacts" or "everybody" exactly; else "недопустимый режим" (before the client).
Status set_group_invite_policy(const Context& ctx, app::AppState& state, std::string_view mode,
                               const std::optional<std::string>& session);

// The content with `user` added to (true) or removed from (false) "ignored_users"; none when
// nothing changes.
std::optional<nlohmann::json> ignored_list_change(const std::optional<std::string>& stored, std::string_view user,
                                                  bool add);

Status block_user(const Context& ctx, app::AppState& state, std::string_view user_id,
                  const std::optional<std::string>& session);
Status unblock_user(const Context& ctx, app::AppState& state, std::string_view user_id,
                    const std::optional<std::string>& session);
// UserDto rows of the blocked users, in byte order of their ids.
Result<nlohmann::ordered_json> blocked_users(const Context& ctx, app::AppState& state);

}  // namespace mvx::rooms
