/*
 * Reads and writes per-user data on the homeserver: global and per-room account data, profiles and
 * the display name. The account-data calls and the display-name write take the user id from the
 * client's session and fail before sending anything when nobody is signed in; the profile reads
 * take the user as an argument. Account-data reads go through content_or_absent, which turns a
 * missing entry into an empty optional and leaves other failures as errors.
 */
#include "platform/matrix/account_actions.h"
#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

namespace {

using detail::v3;

Result<UserId> own_user(Client& client) {
  auto user = client.user_id();
  if (!user) return Error(ErrorKind::Generic, "matrix client: not signed in");
  return *user;
}

// Takes the whole Result so that the one failure meaning "nothing stored" can be split off: status
// 404 together with M_NOT_FOUND. A 404 with another errcode, or with none, such as a proxy's page,
// stays an error.
Result<std::optional<Json>> content_or_absent(Result<Json> answer) {
  if (!answer) {
    const Error& e = answer.error();
    if (e.kind == ErrorKind::Http && e.http_status == 404 && e.errcode == "M_NOT_FOUND") return std::optional<Json>();
    return std::move(answer).error();
  }
  if (!answer->is_object()) return Error(ErrorKind::Parse, "account data: the answer is not an object");
  return std::optional<Json>(std::move(answer).value());
}

// The setters run this before own_user, so a bad argument is reported even when nobody is signed
// in.
Status check_content(std::string_view type, const Json& content) {
  if (type.empty()) return Error(ErrorKind::Generic, "matrix client: empty account data type");
  if (!content.is_object()) return Error(ErrorKind::Generic, "matrix client: account data content must be an object");
  return ok_status();
}

}  // namespace

Result<std::optional<Json>> get_account_data(const Context& ctx, Client& client, std::string_view type) {
  UserId user = MVX_TRY(own_user(client));
  return content_or_absent(client.request(ctx, "GET", v3({"user", user.str(), "account_data", std::string(type)})));
}

Result<std::optional<std::string>> get_account_data_text(const Context& ctx, Client& client, std::string_view type) {
  UserId user = MVX_TRY(own_user(client));
  ApiRequest req;
  req.path = v3({"user", user.str(), "account_data", std::string(type)});
  // Uses send rather than request, because request returns parsed Json and the server's exact text
  // would be lost.
  auto resp = client.send(ctx, req);
  if (!resp) {
    // The error becomes a failed Result<Json>, so the same 404 rule applies. From a failure it can
    // only yield an error or an empty optional, hence the plain empty return below.
    auto absent = content_or_absent(std::move(resp).error());
    if (!absent) return std::move(absent).error();
    return std::optional<std::string>();
  }
  // Client::request reads an empty 2xx body as an empty object too, so both getters agree.
  if (resp->body.empty()) return std::optional<std::string>("{}");
  // Only the check matters here; the parsed value is dropped and the untouched body is returned.
  MVX_TRY(content_or_absent(parse_json(resp->body, type)));
  return std::optional<std::string>(std::move(resp->body));
}

Status set_account_data(const Context& ctx, Client& client, std::string_view type, const Json& content) {
  MVX_TRY(check_content(type, content));
  UserId user = MVX_TRY(own_user(client));
  MVX_TRY(client.request(ctx, "PUT", v3({"user", user.str(), "account_data", std::string(type)}), {}, content));
  return ok_status();
}

Status set_account_data_text(const Context& ctx, Client& client, std::string_view type, std::string content) {
  if (type.empty()) return Error(ErrorKind::Generic, "matrix client: empty account data type");
  UserId user = MVX_TRY(own_user(client));
  ApiRequest req;
  req.method = "PUT";
  req.path = v3({"user", user.str(), "account_data", std::string(type)});
  req.body = std::move(content);
  MVX_TRY(client.send(ctx, req));
  return ok_status();
}

Result<std::optional<Json>> get_room_account_data(const Context& ctx, Client& client, const RoomId& room,
                                                  std::string_view type) {
  UserId user = MVX_TRY(own_user(client));
  return content_or_absent(
      client.request(ctx, "GET", v3({"user", user.str(), "rooms", room.str(), "account_data", std::string(type)})));
}

Status set_room_account_data(const Context& ctx, Client& client, const RoomId& room, std::string_view type,
                             const Json& content) {
  MVX_TRY(check_content(type, content));
  UserId user = MVX_TRY(own_user(client));
  MVX_TRY(client.request(ctx, "PUT", v3({"user", user.str(), "rooms", room.str(), "account_data", std::string(type)}),
                         {}, content));
  return ok_status();
}

Result<Profile> get_profile(const Context& ctx, Client& client, const UserId& user) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"profile", user.str()})));
  return parse_profile(answer);
}

Result<std::optional<std::string>> get_display_name(const Context& ctx, Client& client, const UserId& user) {
  auto answer = client.request(ctx, "GET", v3({"profile", user.str(), "displayname"}));
  if (!answer) {
    const Error& e = answer.error();
    // Looser than content_or_absent: a 404 counts as "no name" whatever its errcode.
    if (e.kind == ErrorKind::Http && e.http_status == 404) return std::optional<std::string>();
    return std::move(answer).error();
  }
  return string_member(*answer, "displayname");
}

// Writes the signed-in user's own profile only. An empty display_name is not refused here and goes
// out as an empty string.
Status set_display_name(const Context& ctx, Client& client, std::string_view display_name) {
  UserId user = MVX_TRY(own_user(client));
  MVX_TRY(client.request(ctx, "PUT", v3({"profile", user.str(), "displayname"}), {},
                         Json{{"displayname", std::string(display_name)}}));
  return ok_status();
}

}  // namespace mvx::matrix
