/*
 * Reads a user's presence and sets the own one through the presence status endpoint.
 * presence_state_name holds the wire spellings, and both parsing and sending go through it, so the
 * two directions cannot drift apart.
 */
#include "platform/matrix/presence_actions.h"

#include <fmt/format.h>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v3;

std::string_view presence_state_name(PresenceState s) {
  switch (s) {
    case PresenceState::Online: return "online";
    case PresenceState::Offline: return "offline";
    case PresenceState::Unavailable: return "unavailable";
  }
  // Reached only by a value outside the enum.
  return "offline";
}

std::optional<PresenceState> parse_presence_state(std::string_view name) {
  // A new state must be added to this list too, or its name will not parse.
  for (PresenceState s : {PresenceState::Online, PresenceState::Offline, PresenceState::Unavailable})
    if (presence_state_name(s) == name) return s;
  return std::nullopt;
}

Result<Presence> parse_presence(const Json& body) {
  std::string name = MVX_TRY(require_string(body, "presence", "presence"));
  auto state = parse_presence_state(name);
  // The name comes from the server, so at most 40 bytes of it go into the message.
  if (!state) return Error(ErrorKind::Parse, fmt::format("presence: unknown state \"{}\"", name.substr(0, 40)));
  Presence out;
  out.state = *state;
  out.status_msg = string_member(body, "status_msg");
  out.last_active_ago_ms = int_member(body, "last_active_ago");
  out.currently_active = bool_member(body, "currently_active");
  return out;
}

Result<Presence> get_presence(const Context& ctx, Client& client, const UserId& user) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"presence", user.str(), "status"})));
  return parse_presence(answer);
}

Status set_presence(const Context& ctx, Client& client, PresenceState state, std::optional<std::string> status_msg) {
  UserId user = MVX_TRY(detail::own_user(client));
  Json body = {{"presence", presence_state_name(state)}};
  // Sent even when no message is given, since an empty one is what clears the old text.
  body["status_msg"] = status_msg ? Json(*status_msg) : Json("");
  MVX_TRY(client.request(ctx, "PUT", v3({"presence", user.str(), "status"}), {}, std::move(body)));
  return ok_status();
}

}  // namespace mvx::matrix
