// Profile fields beyond the display name: the avatar URL and custom keys ("m.tz",
// "org.example.pronouns", ...). The server says whether it accepts custom keys in
// /capabilities: "m.profile_fields" (stable paths under /_matrix/client/v3/profile) or, from
// servers that only know the proposal, "uk.tcpip.msc4133.profile_fields" (paths under
// /_matrix/client/unstable/uk.tcpip.msc4133/profile).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

inline constexpr std::string_view kAvatarUrlField = "avatar_url";
inline constexpr std::string_view kDisplayNameField = "displayname";

// GET /capabilities: the whole "capabilities" object.
Result<Json> get_capabilities(const Context& ctx, Client& client);

struct ProfileFieldsSupport {
  bool enabled = false;                     // custom keys may be set
  bool unstable = false;                    // only under the unstable prefix
  std::optional<std::vector<std::string>> allowed{};  // only these keys may be set
  std::vector<std::string> disallowed{};      // these may not

  bool may_set(std::string_view key) const;
};

// From the "capabilities" object. Without either capability: custom keys are not supported
// (displayname and avatar_url still are, at their stable paths).
ProfileFieldsSupport parse_profile_fields_support(const Json& capabilities);

// The value of one field of `user`'s profile; nothing when it is not set.
Result<std::optional<Json>> get_profile_field(const Context& ctx, Client& client, const UserId& user,
                                              std::string_view key, bool unstable = false);
// The whole profile, every field included.
Result<Json> get_profile_fields(const Context& ctx, Client& client, const UserId& user);
// PUT /profile/{own user}/{key} {key: value}. Keys are 1-255 bytes.
Status set_profile_field(const Context& ctx, Client& client, std::string_view key, const Json& value,
                         bool unstable = false);
Status delete_profile_field(const Context& ctx, Client& client, std::string_view key, bool unstable = false);

// The avatar, as an mxc:// URI; nothing when none is set (or the stored value is no mxc URI).
Result<std::optional<MxcUri>> get_avatar_url(const Context& ctx, Client& client, const UserId& user);
// none: removes the avatar.
Status set_avatar_url(const Context& ctx, Client& client, const std::optional<MxcUri>& uri);

}  // namespace mvx::matrix
