/*
 * Builds the JSON document that describes an OAuth client, posts it to the authorization server's
 * registration endpoint and turns the answer into a client id. A caller fills in ClientMetadata,
 * calls to_json and hands the document to register_client, which leaves the judging of the answer
 * to read_registration. Failures travel back as Result errors, so a URL that fails its check
 * yields no document to send.
 */
#include "platform/matrix/oauth/registration.h"

#include <cctype>

#include <fmt/format.h>

#include "platform/matrix/oauth/tokens.h"

namespace mvx::matrix::oauth {

namespace {

// An absolute URL: a scheme of letters, digits, '+', '-' or '.', starting with a letter,
// followed by ':' and something more; no blanks or control characters anywhere.
Status check_uri(std::string_view uri, std::string_view what) {
  auto bad = [&] { return Error(ErrorKind::Parse, fmt::format("invalid {} URL: {}", what, uri)); };
  size_t colon = uri.find(':');
  // Rejects a missing scheme (":x") and a bare one ("https:"); "a:b" passes.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= uri.size()) return bad();
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return bad();
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return bad();
  }
  for (unsigned char c : uri)
    if (c <= 0x20 || c == 0x7f) return bad();
  return ok_status();
}

}  // namespace

Result<Json> ClientMetadata::to_json() const {
  Json doc = Json::object();
  doc["application_type"] = application_type;
  doc["client_name"] = client_name;
  // client_uri has no default, so leaving it unset fails here: an empty text has no colon.
  MVX_TRY(check_uri(client_uri, "client"));
  doc["client_uri"] = client_uri;
  Json grants = Json::array();
  if (authorization_code) grants.push_back(kGrantAuthorizationCode);
  if (device_code) grants.push_back(kGrantDeviceCode);
  grants.push_back(kGrantRefreshToken);
  doc["grant_types"] = grants;
  // Redirect URIs go in with the authorization code grant alone; a device-only client's list is
  // neither checked nor sent.
  if (authorization_code) {
    Json uris = Json::array();
    for (const auto& u : redirect_uris) {
      MVX_TRY(check_uri(u, "redirect"));
      uris.push_back(u);
    }
    doc["redirect_uris"] = uris;
    doc["response_types"] = Json::array({"code"});
  }
  doc["token_endpoint_auth_method"] = "none";
  if (logo_uri) doc["logo_uri"] = *logo_uri;
  if (policy_uri) doc["policy_uri"] = *policy_uri;
  if (tos_uri) doc["tos_uri"] = *tos_uri;
  return doc;
}

Result<ClientRegistration> register_client(const Context& ctx, const http::Client& http,
                                           const AuthServerMetadata& metadata, const Json& client_metadata) {
  if (!metadata.registration_endpoint)
    return Error(ErrorKind::Generic, "the authorization server does not support client registration");
  http::Request req;
  req.method = "POST";
  req.url = *metadata.registration_endpoint;
  // A refusal has to come back as a response, so that read_registration can turn its body into an
  // OAuth error.
  req.fail_on_status = false;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.body = dump_json(client_metadata);
  auto resp = MVX_TRY(http.send(ctx, req));
  return read_registration(resp.status, std::move(resp.body));
}

Result<ClientRegistration> read_registration(long status, std::string answer) {
  if (status < 200 || status > 299) return oauth_http_error(status, std::move(answer));
  Json body = MVX_TRY(parse_json(answer, "client registration"));
  ClientRegistration out;
  // Must come before the move below, which takes the document away from body.
  out.client_id = MVX_TRY(require_string(body, "client_id", "client registration"));
  out.raw = std::move(body);
  return out;
}

}  // namespace mvx::matrix::oauth
