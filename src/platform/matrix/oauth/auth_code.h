// The authorization code grant with PKCE (S256) for a native application: the authorization
// URL the browser opens, the redirect it comes back with, and the code exchange.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/matrix/oauth/tokens.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

struct Pkce {
  std::string verifier;   // 64 characters of the unreserved set
  std::string challenge;  // BASE64URL(SHA-256(verifier)), unpadded
};
Pkce make_pkce();
std::string pkce_challenge(std::string_view verifier);

// A device id for a new sign-in: 10 characters of A-Z and 0-9, random.
std::string random_device_id();

struct AuthorizationRequest {
  std::string url;            // open it in the browser
  std::string state;          // comes back in the redirect
  std::string code_verifier;  // secret: kept until the exchange, never logged
  std::string redirect_uri;
  std::string scope;
  std::string device_id;
};

// Builds the authorization URL for the Matrix scopes of `device_id` (a random one when none is
// given). `prompt` is passed on when set (e.g. "create").
Result<AuthorizationRequest> build_authorization_request(const AuthServerMetadata& metadata,
                                                         const std::string& client_id,
                                                         const std::string& redirect_uri,
                                                         std::optional<std::string> device_id = std::nullopt,
                                                         std::optional<std::string> prompt = std::nullopt);

// name=value pairs of a query (form encoding: '+' is a space, %XX decoded), in order.
std::vector<std::pair<std::string, std::string>> query_params(std::string_view query);
// The first value of `name` in the query, if any.
std::optional<std::string> first_param(std::string_view query, std::string_view name);

struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<std::string> iss;  // RFC 9207: the issuer that answered
};

// Whether a redirect is one to `redirect_uri`: the same scheme (any case), the same authority
// (none for a private-use scheme such as "app.example:/callback") and the same path; query and
// fragment are not compared.
bool same_redirect_target(std::string_view callback_url, std::string_view redirect_uri);

// Reads the redirect's query (or, without one, its fragment). The first occurrence of each
// name counts.
//
// finish_authorization() refuses a redirect that is not to the request's redirect URI, whose
// state differs, or whose "iss" names another issuer (RFC 9207; an "iss" is required when the
// metadata says the server sends one), before it looks at the code or the error.
CallbackParams parse_callback(std::string_view url);

// grant_type=authorization_code with the PKCE verifier.
Result<TokenResponse> exchange_code(const Context& ctx, const http::Client& http,
                                    const std::string& token_endpoint, const std::string& client_id,
                                    const std::string& code, const std::string& redirect_uri,
                                    const std::string& code_verifier);

// Completes a pending authorization from its redirect: checks the state, reports an error
// the server sent back, and exchanges the code.
Result<TokenResponse> finish_authorization(const Context& ctx, const http::Client& http,
                                           const AuthServerMetadata& metadata, const std::string& client_id,
                                           const AuthorizationRequest& pending, std::string_view callback_url);

}  // namespace mvx::matrix::oauth
