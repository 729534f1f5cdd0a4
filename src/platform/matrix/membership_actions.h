// Membership actions over Client::request(): kick, ban, unban and knock; the member lists
// (/members with membership filters, /joined_members) and the room's power levels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

Status kick_user(const Context& ctx, Client& client, const RoomId& room, const UserId& user,
                 std::optional<std::string> reason = {});
Status ban_user(const Context& ctx, Client& client, const RoomId& room, const UserId& user,
                std::optional<std::string> reason = {});
Status unban_user(const Context& ctx, Client& client, const RoomId& room, const UserId& user,
                  std::optional<std::string> reason = {});
// Knocks on a room by id or alias; `via` names servers to knock through. Answers the room id.
Result<RoomId> knock_room(const Context& ctx, Client& client, std::string_view id_or_alias,
                          std::optional<std::string> reason = {}, const std::vector<std::string>& via = {});

enum class Membership { Join, Invite, Knock, Leave, Ban };
std::string_view membership_name(Membership m);
std::optional<Membership> parse_membership(std::string_view name);

struct MembersOptions {
  std::optional<std::string> at{};                 // a pagination token: the members at that point
  std::optional<Membership> membership{};          // only members with this membership
  std::optional<Membership> not_membership{};      // leave out members with this membership
};

// GET /rooms/{room}/members: the m.room.member state events (malformed ones are left out).
Result<std::vector<Event>> get_members(const Context& ctx, Client& client, const RoomId& room,
                                       const MembersOptions& options = {});

struct JoinedMember {
  UserId user_id;
  std::optional<std::string> display_name{};
  std::optional<std::string> avatar_url{};
};

// GET /rooms/{room}/joined_members, sorted by user id; entries with invalid user ids are left out.
Result<std::vector<JoinedMember>> get_joined_members(const Context& ctx, Client& client, const RoomId& room);
Result<std::vector<JoinedMember>> parse_joined_members(const Json& body);

// The content of the room's m.room.power_levels event; nothing when the room has none.
// sync::PowerLevels::from_content() reads it.
Result<std::optional<Json>> get_power_levels(const Context& ctx, Client& client, const RoomId& room);

}  // namespace mvx::matrix
