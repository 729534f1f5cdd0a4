// Account data (global and per room) and the own profile's display name.
#pragma once

#include <optional>
#include <string>

#include "platform/matrix/client.h"

namespace mvx::matrix {

// The content of a global account-data type; nothing when the server has none (404 M_NOT_FOUND).
Result<std::optional<Json>> get_account_data(const Context& ctx, Client& client, std::string_view type);
Status set_account_data(const Context& ctx, Client& client, std::string_view type, const Json& content);
// The same content as the server's own JSON text (checked to be an object, not re-written).
Result<std::optional<std::string>> get_account_data_text(const Context& ctx, Client& client, std::string_view type);
// The content as the caller's JSON text, sent unchanged (key order, repeated keys and number
// spelling are the caller's); the caller has checked that it is one JSON object.
Status set_account_data_text(const Context& ctx, Client& client, std::string_view type, std::string content);

Result<std::optional<Json>> get_room_account_data(const Context& ctx, Client& client, const RoomId& room,
                                                  std::string_view type);
Status set_room_account_data(const Context& ctx, Client& client, const RoomId& room, std::string_view type,
                             const Json& content);

Result<Profile> get_profile(const Context& ctx, Client& client, const UserId& user);
// The display name, nothing when the user has none set.
Result<std::optional<std::string>> get_display_name(const Context& ctx, Client& client, const UserId& user);
Status set_display_name(const Context& ctx, Client& client, std::string_view display_name);

}  // namespace mvx::matrix
