// Devices of the signed-in user (list, get, delete with a password) and to-device messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

struct Device {
  std::string device_id{};
  std::optional<std::string> display_name{};
  std::optional<std::string> last_seen_ip{};
  std::optional<int64_t> last_seen_ts{};  // ms since the epoch
};

Result<Device> parse_device(const Json& body);
// The "devices" array of GET /devices; malformed entries are left out.
Result<std::vector<Device>> parse_devices(const Json& body);

Result<std::vector<Device>> list_devices(const Context& ctx, Client& client);
Result<Device> get_device(const Context& ctx, Client& client, std::string_view device_id);

// DELETE /devices/{id}: the server asks for authentication, answered with the account's
// password (see user_interactive_auth.h). Without a password the 401 challenge is the error.
Status delete_device(const Context& ctx, Client& client, std::string_view device_id,
                     std::optional<std::string_view> password);
// POST /delete_devices: several at once, with the same authentication.
Status delete_devices(const Context& ctx, Client& client, const std::vector<std::string>& device_ids,
                      std::optional<std::string_view> password);

// The device id that addresses every device of a user.
inline constexpr std::string_view kAllDevices = "*";

struct ToDeviceMessage {
  UserId user;
  std::string device_id{};  // or kAllDevices
  Json content = Json::object();
};

// PUT /sendToDevice/{type}/{txn}: the caller keeps the transaction id, so a retry after a
// lost answer does not deliver twice.
Status send_to_device(const Context& ctx, Client& client, std::string_view type, std::string_view txn_id,
                      const std::vector<ToDeviceMessage>& messages);

}  // namespace mvx::matrix
