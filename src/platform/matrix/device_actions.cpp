/*
 * Lists, reads and deletes the signed-in user's devices, and sends to-device messages. Reads go
 * straight through the client and the parsers, while both deletions go through
 * request_with_password_auth, which handles the server's demand for authentication. Arguments are
 * checked first, so a refused call sends nothing.
 */
#include "platform/matrix/device_actions.h"

#include "platform/matrix/api_paths.h"
#include "platform/matrix/user_interactive_auth.h"

namespace mvx::matrix {

using detail::v3;

Result<Device> parse_device(const Json& body) {
  Device out;
  // The id is the only required member; the others stay unset when the server leaves them out.
  out.device_id = MVX_TRY(require_string(body, "device_id", "device"));
  out.display_name = string_member(body, "display_name");
  out.last_seen_ip = string_member(body, "last_seen_ip");
  out.last_seen_ts = int_member(body, "last_seen_ts");
  return out;
}

Result<std::vector<Device>> parse_devices(const Json& body) {
  const Json* list = array_member(body, "devices");
  if (list == nullptr) return Error(ErrorKind::Parse, "devices: the answer has no \"devices\" array");
  std::vector<Device> out;
  // An entry that fails to parse is skipped without failing the list.
  for (const Json& item : *list)
    if (auto d = parse_device(item)) out.push_back(std::move(d).value());
  return out;
}

Result<std::vector<Device>> list_devices(const Context& ctx, Client& client) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"devices"})));
  return parse_devices(answer);
}

Result<Device> get_device(const Context& ctx, Client& client, std::string_view device_id) {
  // With an empty last segment the path would no longer name a single device.
  if (device_id.empty()) return Error(ErrorKind::Generic, "matrix client: empty device id");
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"devices", std::string(device_id)})));
  return parse_device(answer);
}

Status delete_device(const Context& ctx, Client& client, std::string_view device_id,
                     std::optional<std::string_view> password) {
  if (device_id.empty()) return Error(ErrorKind::Generic, "matrix client: empty device id");
  MVX_TRY(request_with_password_auth(ctx, client, "DELETE", v3({"devices", std::string(device_id)}), Json::object(),
                                     password));
  return ok_status();
}

Status delete_devices(const Context& ctx, Client& client, const std::vector<std::string>& device_ids,
                      std::optional<std::string_view> password) {
  // Nothing to delete counts as success, without a request or a password challenge.
  if (device_ids.empty()) return ok_status();
  MVX_TRY(request_with_password_auth(ctx, client, "POST", v3({"delete_devices"}), Json{{"devices", device_ids}},
                                     password));
  return ok_status();
}

Status send_to_device(const Context& ctx, Client& client, std::string_view type, std::string_view txn_id,
                      const std::vector<ToDeviceMessage>& messages) {
  if (type.empty() || txn_id.empty())
    return Error(ErrorKind::Generic, "matrix client: to-device messages need a type and a transaction id");
  // Groups the messages as {user: {device: content}}, the shape the endpoint takes. Two messages
  // for one user's devices A and B share that user's entry; two for the same user and device leave
  // only the later one.
  Json by_user = Json::object();
  for (const auto& m : messages) {
    // Nothing is sent until the loop ends, so one bad message stops the whole batch rather than
    // delivering part of it.
    if (m.device_id.empty() || !m.content.is_object())
      return Error(ErrorKind::Generic, "matrix client: a to-device message needs a device and an object content");
    by_user[m.user.str()][m.device_id] = m.content;
  }
  MVX_TRY(client.request(ctx, "PUT", v3({"sendToDevice", std::string(type), std::string(txn_id)}), {},
                         Json{{"messages", std::move(by_user)}}));
  return ok_status();
}

}  // namespace mvx::matrix
