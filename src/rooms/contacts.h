// People finding: the contacts worked out from the joined rooms, and the user-directory
// search. Bridge puppets, bots and the signed-in user are never offered.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/sync/room_info.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::rooms {

// One joined member as a room holds it (views into the room's state; valid during the visit).
struct MemberView {
  std::string_view user_id;
  const std::string* display_name = nullptr;
  const std::string* avatar_url = nullptr;
};
using MemberVisitor = std::function<void(const MemberView&)>;
// Visits the joined members of one counted room; an error skips the room.
using JoinedMembersOf = std::function<Status(const matrix::sync::Room&, const MemberVisitor&)>;
// The local member events of a room whose list is complete, else the list fetched first.
Status visit_joined_members(const Context& ctx, const matrix::sync::Room& room, const MemberVisitor& visit);

// ContactDto rows over the joined rooms (spaces and bridged rooms skipped), sorted by the
// lower-cased sort name, then the user id.
nlohmann::ordered_json contacts_from_rooms(const std::vector<matrix::sync::Room>& rooms, std::string_view me,
                                           const JoinedMembersOf& members_of);

Result<nlohmann::ordered_json> list_contacts(const Context& ctx, app::AppState& state);
Result<nlohmann::ordered_json> search_users(const Context& ctx, app::AppState& state, std::string_view query);

}  // namespace mvx::rooms
