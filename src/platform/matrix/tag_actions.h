// Room tags of the signed-in user (m.favourite, m.lowpriority, u.* and others).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

inline constexpr std::string_view kFavouriteTag = "m.favourite";
inline constexpr std::string_view kLowPriorityTag = "m.lowpriority";
inline constexpr std::string_view kServerNoticeTag = "m.server_notice";

struct RoomTag {
  std::string name{};
  std::optional<double> order{};  // in [0, 1]: where the room sorts among others with the tag
  bool operator==(const RoomTag&) const = default;
};

// GET /user/{own user}/rooms/{room}/tags, sorted by name.
Result<std::vector<RoomTag>> get_room_tags(const Context& ctx, Client& client, const RoomId& room);
Result<std::vector<RoomTag>> parse_room_tags(const Json& body);
// The tag name is one path segment: any text, encoded as it is.
Status put_room_tag(const Context& ctx, Client& client, const RoomId& room, std::string_view tag,
                    std::optional<double> order = {});
Status delete_room_tag(const Context& ctx, Client& client, const RoomId& room, std::string_view tag);

}  // namespace mvx::matrix
