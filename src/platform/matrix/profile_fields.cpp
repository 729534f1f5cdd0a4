/*
 * Reads, writes and deletes single profile fields over the Matrix client API, and works out from
 * the server's capabilities which keys may be set. A caller passes the result of get_capabilities
 * to parse_profile_fields_support, asks may_set about a key and hands the unstable flag on to the
 * field functions, which choose the path by it. The setters do not ask may_set themselves. The
 * avatar functions are thin wrappers that use the stable path.
 */
#include "platform/matrix/profile_fields.h"

#include <algorithm>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v3;

namespace {

std::vector<std::string> field_path(const UserId& user, std::string_view key, bool unstable) {
  if (unstable) return {"_matrix", "client", "unstable", "uk.tcpip.msc4133", "profile", user.str(), std::string(key)};
  return v3({"profile", user.str(), std::string(key)});
}

Status check_key(std::string_view key) {
  // Counts bytes, not characters: 128 two-byte letters make 256 and are refused.
  if (key.empty() || key.size() > 255) return Error(ErrorKind::Generic, "matrix client: profile keys are 1-255 bytes");
  return ok_status();
}

std::vector<std::string> strings_of(const Json* array) {
  std::vector<std::string> out;
  // Takes the null that a missing array member gives, so callers need no check of their own.
  if (array == nullptr) return out;
  for (const Json& v : *array)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

Result<Json> get_capabilities(const Context& ctx, Client& client) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"capabilities"})));
  const Json* caps = object_member(answer, "capabilities");
  if (caps == nullptr) return Error(ErrorKind::Parse, "capabilities: the answer has no \"capabilities\" object");
  return *caps;
}

bool ProfileFieldsSupport::may_set(std::string_view key) const {
  // The order decides: a disallowed key loses even if it is displayname, and the two built-in
  // fields pass although custom keys are off. With enabled set and allowed holding just "m.tz",
  // "m.tz" passes and "org.example.pronouns" does not.
  if (std::find(disallowed.begin(), disallowed.end(), key) != disallowed.end()) return false;
  if (key == kDisplayNameField || key == kAvatarUrlField) return true;
  if (!enabled) return false;
  // No allowed list means no limit, whereas an empty list admits no custom key.
  return !allowed || std::find(allowed->begin(), allowed->end(), key) != allowed->end();
}

ProfileFieldsSupport parse_profile_fields_support(const Json& capabilities) {
  ProfileFieldsSupport out;
  const Json* cap = object_member(capabilities, "m.profile_fields");
  // The unstable capability is looked at only when the stable one is absent, so a server that
  // announces both is used at the stable paths.
  if (cap == nullptr) {
    cap = object_member(capabilities, "uk.tcpip.msc4133.profile_fields");
    out.unstable = cap != nullptr;
  }
  if (cap == nullptr) return out;
  out.enabled = bool_member(*cap, "enabled").value_or(false);
  if (const Json* allowed = array_member(*cap, "allowed")) out.allowed = strings_of(allowed);
  out.disallowed = strings_of(array_member(*cap, "disallowed"));
  return out;
}

Result<std::optional<Json>> get_profile_field(const Context& ctx, Client& client, const UserId& user,
                                              std::string_view key, bool unstable) {
  MVX_TRY(check_key(key));
  auto answer = client.request(ctx, "GET", field_path(user, key, unstable));
  if (!answer) {
    // Servers answer an unset field with 404 or with an empty object.
    if (detail::is_not_found(answer.error())) return std::optional<Json>();
    return std::move(answer).error();
  }
  const Json* value = member(*answer, key);
  // A missing member and an explicit null both count as not set.
  if (value == nullptr || value->is_null()) return std::optional<Json>();
  return std::optional<Json>(*value);
}

Result<Json> get_profile_fields(const Context& ctx, Client& client, const UserId& user) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"profile", user.str()})));
  if (!answer.is_object()) return Error(ErrorKind::Parse, "profile: the answer is not an object");
  return answer;
}

Status set_profile_field(const Context& ctx, Client& client, std::string_view key, const Json& value, bool unstable) {
  MVX_TRY(check_key(key));
  // The path needs the own user id, so without one the call fails before the PUT.
  UserId user = MVX_TRY(detail::own_user(client));
  Json body = Json::object();
  body[std::string(key)] = value;
  MVX_TRY(client.request(ctx, "PUT", field_path(user, key, unstable), {}, std::move(body)));
  return ok_status();
}

Status delete_profile_field(const Context& ctx, Client& client, std::string_view key, bool unstable) {
  MVX_TRY(check_key(key));
  UserId user = MVX_TRY(detail::own_user(client));
  MVX_TRY(client.request(ctx, "DELETE", field_path(user, key, unstable)));
  return ok_status();
}

Result<std::optional<MxcUri>> get_avatar_url(const Context& ctx, Client& client, const UserId& user) {
  auto value = MVX_TRY(get_profile_field(ctx, client, user, kAvatarUrlField));
  if (!value || !value->is_string()) return std::optional<MxcUri>();
  // A stored text that does not parse counts as no avatar rather than as an error.
  auto uri = parse_mxc_uri(value->get<std::string>());
  if (!uri) return std::optional<MxcUri>();
  return std::optional<MxcUri>(std::move(uri).value());
}

Status set_avatar_url(const Context& ctx, Client& client, const std::optional<MxcUri>& uri) {
  // The avatar is cleared with an empty string: older servers know no DELETE for it.
  return set_profile_field(ctx, client, kAvatarUrlField, uri ? Json(uri->str()) : Json(""));
}

}  // namespace mvx::matrix
