// The member list of a room as the chat card shows it, the ban and knock lists, and the
// moderation commands (kick, ban, unban, invite). No rights check of their own: the
// homeserver's refusal is the answer. reject_bot_shortcut() keeps the card-only bot from being
// added as an ordinary member (here and at room creation).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/sync/room_info.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::rooms {

struct MemberDto {
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  int64_t power_level = 0;
  std::string membership;
  bool is_me = false;
  nlohmann::ordered_json to_json() const;
};

// The level source of the member list: users map and default.
struct LevelSource {
  std::map<std::string, int64_t, std::less<>> users;
  int64_t users_default = 0;
};

// The rows of joined and invited members, sorted: joined first, higher level first, then the
// lower-cased sort name (display name, else localpart) by UTF-8 bytes; stable otherwise.
std::vector<MemberDto> member_rows(const std::vector<matrix::sync::RoomMember>& members, const LevelSource& levels,
                                   std::string_view me);
nlohmann::ordered_json member_rows_json(const std::vector<MemberDto>& rows);

Result<nlohmann::ordered_json> room_members(const Context& ctx, app::AppState& state, std::string_view room_id);
Result<nlohmann::ordered_json> banned_members(const Context& ctx, app::AppState& state, std::string_view room_id);
Result<nlohmann::ordered_json> knock_requests(const Context& ctx, app::AppState& state, std::string_view room_id);

enum class Moderation { Kick, Ban, Unban, Invite };
Status moderate_member(const Context& ctx, app::AppState& state, Moderation action, std::string_view room_id,
                       std::string_view user_id, const std::optional<std::string>& reason,
                       const std::optional<std::string>& session);

// "Ботов добавляют через «Добавить бота» …" when any id, lower-cased, is the card-only bot.
Status reject_bot_shortcut(const std::vector<std::string>& user_ids);

}  // namespace mvx::rooms
