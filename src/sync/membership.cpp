/*
 * Tells from local room state whether a room is joined, and from the homeserver's member event
 * whether that membership has ended.
 */
#include "sync/membership.h"

#include <chrono>

namespace mvx::sync {

namespace {
constexpr auto kMemberStateDeadline = std::chrono::seconds(15);
}

bool is_joined_room(const std::optional<matrix::sync::Room>& room) {
  return room && room->membership() == matrix::sync::Membership::Joined;
}

bool room_membership_lost(const Context& ctx, matrix::Client& client, const std::optional<matrix::sync::Room>& room) {
  if (!room) return false;
  auto user = client.user_id();
  if (!user) return false;
  auto content = client.request(ctx.with_timeout(kMemberStateDeadline), "GET",
                                {"_matrix", "client", "v3", "rooms", room->id(), "state", "m.room.member", user->str()});
  // A timeout, an error answer or a body that is not an object proves nothing, so it must not
  // count as a loss.
  if (!content.ok() || !content->is_object()) return false;
  auto membership = matrix::string_member(*content, "membership");
  return membership == "leave" || membership == "ban";
}

}  // namespace mvx::sync
