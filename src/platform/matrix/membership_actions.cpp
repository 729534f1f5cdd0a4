/*
 * Changes and reads room membership with one client-server API request per call. Kick, ban and
 * unban share a helper and differ in the last path segment; knocking has its own path because it
 * accepts an alias and servers to go through. The reads check the shape of the answer first, then
 * drop single entries that do not fit, so one bad member does not cost the caller the whole list.
 * No state is kept between calls.
 */
#include "platform/matrix/membership_actions.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v3;

namespace {

// `action` becomes the final path segment as it stands, so it must be the endpoint's name. The
// answer's content is dropped: success means that the request succeeded.
Status membership_change(const Context& ctx, Client& client, const RoomId& room, const char* action,
                         const UserId& user, std::optional<std::string> reason) {
  Json body = {{"user_id", user.str()}};
  // An absent reason leaves the member out of the body, while an empty string given by the caller
  // is still sent.
  if (reason) body["reason"] = *reason;
  MVX_TRY(client.request(ctx, "POST", v3({"rooms", room.str(), action}), {}, std::move(body)));
  return ok_status();
}

}  // namespace

Status kick_user(const Context& ctx, Client& client, const RoomId& room, const UserId& user,
                 std::optional<std::string> reason) {
  return membership_change(ctx, client, room, "kick", user, std::move(reason));
}

Status ban_user(const Context& ctx, Client& client, const RoomId& room, const UserId& user,
                std::optional<std::string> reason) {
  return membership_change(ctx, client, room, "ban", user, std::move(reason));
}

Status unban_user(const Context& ctx, Client& client, const RoomId& room, const UserId& user,
                  std::optional<std::string> reason) {
  return membership_change(ctx, client, room, "unban", user, std::move(reason));
}

Result<RoomId> knock_room(const Context& ctx, Client& client, std::string_view id_or_alias,
                          std::optional<std::string> reason, const std::vector<std::string>& via) {
  // The first character picks the parser: "!" means a room id, and everything else must parse as
  // an alias. A bad value therefore fails before any request.
  bool valid = id_or_alias.starts_with('!') ? RoomId::parse(id_or_alias).ok() : RoomAliasId::parse(id_or_alias).ok();
  // The message quotes at most 80 bytes of the input, which keeps a very long argument out of the
  // error text.
  if (!valid)
    return Error(ErrorKind::Parse,
                 fmt::format("knock: \"{}\" is neither a room id nor a room alias", id_or_alias.substr(0, 80)));
  Query query;
  // One "via" pair per server, in the caller's order: two servers give the key twice, not one
  // joined value.
  for (const auto& server : via) query.emplace_back("via", server);
  Json body = Json::object();
  if (reason) body["reason"] = *reason;
  Json answer = MVX_TRY(client.request(ctx, "POST", v3({"knock", std::string(id_or_alias)}), query, std::move(body)));
  return parse_room_id_member(answer, "knock");
}

std::string_view membership_name(Membership m) {
  switch (m) {
    case Membership::Join: return "join";
    case Membership::Invite: return "invite";
    case Membership::Knock: return "knock";
    case Membership::Leave: return "leave";
    case Membership::Ban: return "ban";
  }
  // Reached when the value is none of the enumerators, for example after a cast from an integer.
  return "leave";
}

std::optional<Membership> parse_membership(std::string_view name) {
  // Searches through membership_name(), so both directions share one spelling and the match is
  // case sensitive. A new enumerator has to be added to this list as well as to the switch, or its
  // name will not parse.
  for (Membership m : {Membership::Join, Membership::Invite, Membership::Knock, Membership::Leave, Membership::Ban})
    if (membership_name(m) == name) return m;
  return std::nullopt;
}

Result<std::vector<Event>> get_members(const Context& ctx, Client& client, const RoomId& room,
                                       const MembersOptions& options) {
  Query query;
  if (options.at) query.emplace_back("at", *options.at);
  if (options.membership) query.emplace_back("membership", std::string(membership_name(*options.membership)));
  if (options.not_membership)
    query.emplace_back("not_membership", std::string(membership_name(*options.not_membership)));
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"rooms", room.str(), "members"}), query));
  const Json* chunk = array_member(answer, "chunk");
  if (chunk == nullptr) return Error(ErrorKind::Parse, "members: the answer has no \"chunk\" array");
  std::vector<Event> out;
  // The result can be shorter than the chunk: events of another type and those without a state key
  // are skipped. The kept ones are moved out of the temporary list.
  for (auto& ev : parse_events(chunk))
    if (ev.type() == "m.room.member" && ev.state_key()) out.push_back(std::move(ev));
  return out;
}

Result<std::vector<JoinedMember>> parse_joined_members(const Json& body) {
  const Json* joined = object_member(body, "joined");
  if (joined == nullptr) return Error(ErrorKind::Parse, "joined_members: the answer has no \"joined\" object");
  std::vector<JoinedMember> out;
  for (const auto& [key, info] : joined->items()) {
    auto user = UserId::parse(key);
    // A key that is no valid user id skips this entry and the loop goes on.
    if (!user) continue;
    out.push_back(JoinedMember{std::move(user).value(), string_member(info, "display_name"),
                               string_member(info, "avatar_url")});
  }
  // Sorting gives callers a stable order that does not depend on how the JSON object is iterated.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.user_id < b.user_id; });
  return out;
}

Result<std::vector<JoinedMember>> get_joined_members(const Context& ctx, Client& client, const RoomId& room) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"rooms", room.str(), "joined_members"})));
  return parse_joined_members(answer);
}

Result<std::optional<Json>> get_power_levels(const Context& ctx, Client& client, const RoomId& room) {
  auto answer = client.request(ctx, "GET", v3({"rooms", room.str(), "state", "m.room.power_levels", ""}));
  if (!answer) {
    // Both tests must hold before the answer counts as "the room has none". A not-found answer
    // with a different errcode stays an error, so it cannot be mistaken for a room without power
    // levels.
    if (detail::is_not_found(answer.error()) && answer.error().errcode == "M_NOT_FOUND") return std::optional<Json>();
    return std::move(answer).error();
  }
  if (!answer->is_object()) return Error(ErrorKind::Parse, "power levels: the answer is not an object");
  return std::optional<Json>(std::move(answer).value());
}

}  // namespace mvx::matrix
