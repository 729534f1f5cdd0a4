/*
 * Sends form posts to an OAuth server and turns the answers into tokens or errors. refresh_tokens
 * and revoke_token both go through post_form, check the status themselves and pass anything
 * outside 2xx to oauth_http_error. That function first tries the body as an OAuth error object and
 * falls back to the Matrix api_error; client registration uses it as well. A 2xx refresh answer
 * goes on to parse_token_response.
 */
#include "platform/matrix/oauth/tokens.h"

#include <fmt/format.h>

#include "platform/matrix/api_error.h"

namespace mvx::matrix::oauth {

std::optional<OAuthErrorBody> parse_oauth_error(std::string_view body) {
  auto json = parse_json(body, "OAuth error");
  // A body that is no JSON is an expected case, such as a proxy's HTML page, so the parse error is
  // dropped and the caller falls back.
  if (!json) return std::nullopt;
  auto error = string_member(*json, "error");
  if (!error) return std::nullopt;
  return OAuthErrorBody{*error, string_member(*json, "error_description").value_or("")};
}

Error oauth_http_error(long status, std::string body) {
  auto parsed = parse_oauth_error(body);
  if (!parsed) return api_error(status, std::move(body));
  // Error invalid_grant with description "expired" and status 400 reads "invalid_grant: expired
  // (HTTP 400)"; without a description it reads "invalid_grant (HTTP 400)".
  std::string message = parsed->description.empty()
                            ? fmt::format("{} (HTTP {})", parsed->error, status)
                            : fmt::format("{}: {} (HTTP {})", parsed->error, parsed->description, status);
  Error e(ErrorKind::Http, std::move(message));
  e.http_status = static_cast<int>(status);
  e.errcode = parsed->error;
  // The parsed fields are separate strings, so the body can be given away here.
  e.body = std::move(body);
  return e;
}

Result<TokenResponse> parse_token_response(const Json& body) {
  constexpr std::string_view kWhat = "OAuth token answer";
  if (!body.is_object()) return Error(ErrorKind::Parse, "OAuth token answer: not a JSON object");
  TokenResponse out;
  out.access_token = MVX_TRY(require_string(body, "access_token", kWhat));
  // Stays empty when the answer has none, so a caller can tell that no new refresh token was
  // issued.
  out.refresh_token = string_member(body, "refresh_token");
  out.expires_in = int_member(body, "expires_in");
  out.scope = string_member(body, "scope").value_or("");
  out.token_type = string_member(body, "token_type").value_or("Bearer");
  return out;
}

Result<http::Response> post_form(const Context& ctx, const http::Client& http, const std::string& url,
                                 const Form& fields) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  // Keeps a failed status a normal response, whose body the callers need for the error text.
  req.fail_on_status = false;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  req.body = http::form_encode(fields);
  return http.send(ctx, req);
}

Result<TokenResponse> refresh_tokens(const Context& ctx, const http::Client& http,
                                     const std::string& token_endpoint, const std::string& client_id,
                                     const std::string& refresh_token) {
  auto resp = MVX_TRY(post_form(ctx, http, token_endpoint,
                                {{"grant_type", "refresh_token"},
                                 {"refresh_token", refresh_token},
                                 {"client_id", client_id}}));
  if (resp.status < 200 || resp.status > 299) return oauth_http_error(resp.status, std::move(resp.body));
  Json body = MVX_TRY(parse_json(resp.body, "OAuth token answer"));
  return parse_token_response(body);
}

Status revoke_token(const Context& ctx, const http::Client& http, const std::string& revocation_endpoint,
                    const std::string& client_id, const std::string& token, std::string_view token_type_hint) {
  auto resp = MVX_TRY(post_form(ctx, http, revocation_endpoint,
                                {{"token", token},
                                 {"token_type_hint", std::string(token_type_hint)},
                                 {"client_id", client_id}}));
  if (resp.status < 200 || resp.status > 299) return oauth_http_error(resp.status, std::move(resp.body));
  // The body of a successful answer is not read.
  return ok_status();
}

}  // namespace mvx::matrix::oauth
