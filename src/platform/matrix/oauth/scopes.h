// The Matrix scopes of OAuth 2.0 access tokens: access to the client-server API and the
// device the token belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mvx::matrix::oauth {

inline constexpr std::string_view kScopeApi = "urn:matrix:org.matrix.msc2967.client:api:*";
inline constexpr std::string_view kScopeDevicePrefix = "urn:matrix:org.matrix.msc2967.client:device:";
inline constexpr std::string_view kStableScopeApi = "urn:matrix:client:api:*";
inline constexpr std::string_view kStableScopeDevicePrefix = "urn:matrix:client:device:";

// "<api scope> <device prefix><device_id>".
std::string matrix_scope(std::string_view device_id);

// The device id named by a scope text (either prefix); nothing when none is named.
std::optional<std::string> device_id_from_scope(std::string_view scope);

// True when the scope text grants the client-server API (either form).
bool grants_api(std::string_view scope);

}  // namespace mvx::matrix::oauth
