// Dynamic client registration: the metadata this client registers with (RFC 7591 semantics,
// as the Matrix OAuth API profiles them) and the registration request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

inline constexpr std::string_view kGrantAuthorizationCode = "authorization_code";
inline constexpr std::string_view kGrantRefreshToken = "refresh_token";
inline constexpr std::string_view kGrantDeviceCode = "urn:ietf:params:oauth:grant-type:device_code";

struct ClientMetadata {
  std::string application_type = "native";
  std::string client_name;
  std::string client_uri;                  // https URL of the client's home page
  std::vector<std::string> redirect_uris;  // needed with the authorization code grant
  bool authorization_code = true;          // registers "authorization_code" (+ refresh)
  bool device_code = false;                // registers the device code grant (+ refresh)
  std::optional<std::string> logo_uri;
  std::optional<std::string> policy_uri;
  std::optional<std::string> tos_uri;

  // The registration document; fails when a URI does not parse as an absolute URL.
  Result<Json> to_json() const;
};

struct ClientRegistration {
  std::string client_id;
  Json raw;
};

// POSTs `client_metadata` (a to_json() document) to the metadata's registration endpoint.
Result<ClientRegistration> register_client(const Context& ctx, const http::Client& http,
                                           const AuthServerMetadata& metadata, const Json& client_metadata);

// The registration endpoint's answer (its status and body) read: the client id, or the error.
Result<ClientRegistration> read_registration(long status, std::string answer);

}  // namespace mvx::matrix::oauth
