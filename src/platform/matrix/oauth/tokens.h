// Token endpoint answers, OAuth error bodies, token refresh and revocation.
//
// Requests to the authorization server are form posts without a bearer token. An answer
// outside 2xx with a standard OAuth error body ({"error", "error_description"?}) becomes an
// ErrorKind::Http error whose `errcode` is the OAuth error code and whose message is
// "<error>: <description> (HTTP <status>)"; other failed answers become the Matrix layer's
// generic HTTP error. The tokens never appear in any message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

using Form = std::vector<std::pair<std::string, std::string>>;

struct OAuthErrorBody {
  std::string error;
  std::string description;  // empty when absent
};

// The body as an OAuth error object, or nothing when it is not one.
std::optional<OAuthErrorBody> parse_oauth_error(std::string_view body);
// The error for a failed token-endpoint-style answer (see above).
Error oauth_http_error(long status, std::string body);

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<int64_t> expires_in;  // seconds
  std::string scope;                  // empty when the server sent none
  std::string token_type;             // "Bearer" when the server sent none
};

Result<TokenResponse> parse_token_response(const Json& body);

// POSTs an application/x-www-form-urlencoded body (fields in the given order) and answers
// the raw response whatever its status (transport failures are errors).
Result<http::Response> post_form(const Context& ctx, const http::Client& http, const std::string& url,
                                 const Form& fields);

// grant_type=refresh_token at the token endpoint.
Result<TokenResponse> refresh_tokens(const Context& ctx, const http::Client& http,
                                     const std::string& token_endpoint, const std::string& client_id,
                                     const std::string& refresh_token);

// Revokes a token (RFC 7009); the server ends the session it belongs to.
Status revoke_token(const Context& ctx, const http::Client& http, const std::string& revocation_endpoint,
                    const std::string& client_id, const std::string& token,
                    std::string_view token_type_hint = "refresh_token");

}  // namespace mvx::matrix::oauth
