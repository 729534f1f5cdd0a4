// Authorization server metadata and its discovery from the homeserver.
//
// discover_metadata() asks the homeserver first (GET /_matrix/client/v1/auth_metadata, then
// the unstable prefix of the same endpoint). When the homeserver does not know the endpoint
// (404 or M_UNRECOGNIZED) it learns the issuer instead (the unstable auth_issuer endpoint,
// then /.well-known/matrix/client) and reads the issuer's own OpenID Provider configuration at
// <issuer>/.well-known/openid-configuration. Endpoints must be https URLs, or http on a
// loopback host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::optional<std::string> account_management_uri;
  std::vector<std::string> grant_types_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> response_modes_supported;
  Json raw;  // the whole document

  bool supports_grant(std::string_view grant) const;
};

// `asked`: the URL of the server the document came from. Its endpoints are held to
// matrix::answered_url_reason: plain http (to a loopback host) only when `asked` is on a
// loopback host itself; with `asked` empty, https only.
Result<AuthServerMetadata> parse_metadata(const Json& doc, std::string_view asked = {});

// True for https URLs, and for http URLs to a loopback host; never with user info (read
// with the URL parser, see http::is_secure_or_loopback).
bool acceptable_endpoint(std::string_view url);

Result<AuthServerMetadata> discover_metadata(const Context& ctx, const http::Client& http,
                                             const std::string& homeserver_url);

// The issuer's OpenID Provider configuration; its "issuer" must equal `issuer`. `asked` is the
// server that named the issuer (the homeserver); empty when the caller's own setting names it.
// The issuer and the endpoints are held to the rule of parse_metadata with that server.
Result<AuthServerMetadata> fetch_issuer_metadata(const Context& ctx, const http::Client& http,
                                                 const std::string& issuer, std::string_view asked = {});

}  // namespace mvx::matrix::oauth
