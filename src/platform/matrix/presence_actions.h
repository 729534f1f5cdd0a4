// Presence of users: read anyone's, set the own one (with a status message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/matrix/client.h"

namespace mvx::matrix {

enum class PresenceState { Online, Offline, Unavailable };
std::string_view presence_state_name(PresenceState s);
std::optional<PresenceState> parse_presence_state(std::string_view name);

struct Presence {
  PresenceState state = PresenceState::Offline;
  std::optional<std::string> status_msg{};
  std::optional<int64_t> last_active_ago_ms{};
  std::optional<bool> currently_active{};
};

// GET /presence/{user}/status
Result<Presence> get_presence(const Context& ctx, Client& client, const UserId& user);
Result<Presence> parse_presence(const Json& body);

// PUT /presence/{own user}/status. `status_msg` none: the message is cleared.
Status set_presence(const Context& ctx, Client& client, PresenceState state,
                    std::optional<std::string> status_msg = {});

}  // namespace mvx::matrix
