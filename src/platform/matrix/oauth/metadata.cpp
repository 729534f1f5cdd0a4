/*
 * Finds the authorization server of a homeserver and validates its metadata document.
 * discover_metadata tries several sources in order and moves on only when the homeserver does not
 * know one; any other failure ends the search. Documents pass through get_json and then
 * parse_metadata, which holds the endpoints to the rule for the server that was asked. That
 * server's URL travels along as `asked`, also into fetch_issuer_metadata, so an issuer named by a
 * homeserver is judged by the homeserver's address.
 */
#include "platform/matrix/oauth/metadata.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/http/url.h"
#include "platform/matrix/api_error.h"
#include "platform/matrix/discovery.h"
#include "platform/matrix/url.h"

namespace mvx::matrix::oauth {

namespace {

constexpr std::string_view kWhat = "authorization server metadata";

// Entries that are not strings are skipped, and without an array the list is empty, so a caller
// cannot tell a missing list from an empty one.
std::vector<std::string> string_list(const Json& doc, std::string_view key) {
  std::vector<std::string> out;
  if (const Json* a = array_member(doc, key))
    for (const auto& v : *a)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// An endpoint of a document fetched from `asked` (see answered_url_reason).
bool endpoint_allowed(std::string_view url, std::string_view asked) { return answered_url_reason(url, asked).empty(); }

Result<std::string> required_endpoint(const Json& doc, std::string_view key, std::string_view asked) {
  std::string url = MVX_TRY(require_string(doc, key, kWhat));
  if (!endpoint_allowed(url, asked))
    return Error(ErrorKind::Parse, fmt::format("{}: {} is not an https URL", kWhat, key));
  return url;
}

// Absence is fine, but an endpoint that is present and not allowed fails the whole document
// instead of being dropped.
Result<std::optional<std::string>> optional_endpoint(const Json& doc, std::string_view key, std::string_view asked) {
  auto url = string_member(doc, key);
  if (!url) return std::optional<std::string>{};
  if (!endpoint_allowed(*url, asked))
    return Error(ErrorKind::Parse, fmt::format("{}: {} is not an https URL", kWhat, key));
  return std::optional<std::string>(std::move(*url));
}

// Decides whether discovery may fall back. A 404 counts whatever its errcode, and M_UNRECOGNIZED
// counts whatever the status; a 500 without that code does not, so a broken server is not mistaken
// for an old one.
bool not_known(const Error& e) {
  return e.kind == ErrorKind::Http && (e.http_status == 404 || e.errcode == "M_UNRECOGNIZED");
}

Result<Json> get_json(const Context& ctx, const http::Client& http, const std::string& url) {
  http::Request req;
  req.url = url;
  // The body of an error answer is needed: api_error gets it below, and not_known later looks at
  // the resulting errcode.
  req.fail_on_status = false;
  req.headers.emplace_back("Accept", "application/json");
  auto resp = MVX_TRY(http.send(ctx, req));
  if (resp.status < 200 || resp.status > 299) return api_error(resp.status, std::move(resp.body));
  return parse_json(resp.body, kWhat);
}

// Removes all trailing slashes, so that paths can be appended and issuers compared in one form.
std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool AuthServerMetadata::supports_grant(std::string_view grant) const {
  // Servers that leave the list out support the authorization code grant only (RFC 8414).
  if (grant_types_supported.empty()) return grant == "authorization_code";
  return std::find(grant_types_supported.begin(), grant_types_supported.end(), grant) !=
         grant_types_supported.end();
}

bool acceptable_endpoint(std::string_view url) { return http::is_secure_or_loopback(url); }

Result<AuthServerMetadata> parse_metadata(const Json& doc, std::string_view asked) {
  if (!doc.is_object()) return Error(ErrorKind::Parse, fmt::format("{}: not a JSON object", kWhat));
  AuthServerMetadata m;
  m.issuer = MVX_TRY(require_string(doc, "issuer", kWhat));
  m.authorization_endpoint = MVX_TRY(required_endpoint(doc, "authorization_endpoint", asked));
  m.token_endpoint = MVX_TRY(required_endpoint(doc, "token_endpoint", asked));
  m.registration_endpoint = MVX_TRY(optional_endpoint(doc, "registration_endpoint", asked));
  m.device_authorization_endpoint = MVX_TRY(optional_endpoint(doc, "device_authorization_endpoint", asked));
  m.revocation_endpoint = MVX_TRY(optional_endpoint(doc, "revocation_endpoint", asked));
  // Taken as it stands, without the endpoint check that the URLs above go through.
  m.account_management_uri = string_member(doc, "account_management_uri");
  m.grant_types_supported = string_list(doc, "grant_types_supported");
  m.code_challenge_methods_supported = string_list(doc, "code_challenge_methods_supported");
  m.response_modes_supported = string_list(doc, "response_modes_supported");
  m.raw = doc;
  return m;
}

Result<AuthServerMetadata> fetch_issuer_metadata(const Context& ctx, const http::Client& http,
                                                 const std::string& issuer, std::string_view asked) {
  // With no server named, the issuer is measured against itself, so an http issuer on a loopback
  // host can pass when the caller configured it.
  if (asked.empty()) asked = issuer;
  if (!endpoint_allowed(issuer, asked))
    return Error(ErrorKind::Parse, fmt::format("{}: the issuer is not an https URL", kWhat));
  // The issuer's own path is kept: one ending in "/tenant/" is read at
  // "/tenant/.well-known/openid-configuration".
  Json doc = MVX_TRY(get_json(ctx, http, trim_slash(issuer) + "/.well-known/openid-configuration"));
  AuthServerMetadata m = MVX_TRY(parse_metadata(doc, asked));
  // Ties the document to the issuer that was asked for, so one server cannot answer in the name of
  // another. A difference in trailing slashes alone is accepted.
  if (trim_slash(m.issuer) != trim_slash(issuer))
    return Error(ErrorKind::Parse, fmt::format("{}: the issuer does not match the one discovered", kWhat));
  return m;
}

Result<AuthServerMetadata> discover_metadata(const Context& ctx, const http::Client& http,
                                             const std::string& homeserver_url) {
  const std::string base = trim_slash(homeserver_url);
  // The stable path goes first, and the unstable one is asked only when the stable one is not
  // known.
  for (auto path : {std::vector<std::string>{"_matrix", "client", "v1", "auth_metadata"},
                    std::vector<std::string>{"_matrix", "client", "unstable", "org.matrix.msc2965", "auth_metadata"}}) {
    auto doc = get_json(ctx, http, build_url(base, path));
    // The first document received is final: if parse_metadata refuses it, that error is returned
    // and no other source is tried.
    if (doc) return parse_metadata(*doc, base);
    if (!not_known(doc.error())) return std::move(doc).error();
  }
  // Older homeservers only name the issuer.
  std::optional<std::string> issuer;
  auto named = get_json(ctx, http, build_url(base, {"_matrix", "client", "unstable", "org.matrix.msc2965", "auth_issuer"}));
  if (named) {
    // An answer without an "issuer" string leaves this empty, which leads to the well-known lookup
    // just like an unknown endpoint.
    issuer = string_member(*named, "issuer");
  } else if (!not_known(named.error())) {
    return std::move(named).error();
  }
  if (!issuer) {
    auto wk = get_json(ctx, http, base + "/.well-known/matrix/client");
    if (wk) {
      // A well-known document without this object is no error; the issuer stays unset and the
      // search ends in the message below.
      if (const Json* auth = object_member(*wk, "org.matrix.msc2965.authentication"))
        issuer = string_member(*auth, "issuer");
    } else if (!not_known(wk.error())) {
      return std::move(wk).error();
    }
  }
  if (!issuer)
    return Error(ErrorKind::Generic, "the homeserver does not offer OAuth 2.0 sign-in (no authorization server)");
  // Passing the homeserver as `asked` means an https homeserver cannot send the sign-in to a plain
  // http issuer, not even on a loopback host.
  return fetch_issuer_metadata(ctx, http, *issuer, base);
}

}  // namespace mvx::matrix::oauth
