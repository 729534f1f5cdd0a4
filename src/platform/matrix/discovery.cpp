/*
 * Finds the homeserver behind a server name or origin and learns which versions and features it
 * supports. Discovery reads the well-known file, falls back to the origin itself when there is
 * none, then asks the chosen base URL for its versions as proof that a homeserver answers there. A
 * URL taken from the file must pass several checks before anything is sent to it. The parsers work
 * on plain JSON and need no network.
 */
#include "platform/matrix/discovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/http/url.h"
#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

namespace {

bool is_http_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return false;
  if (rest.empty() || rest.front() == '/') return false;
  // Refuses spaces, control characters and a few delimiters. The unsigned cast keeps bytes from
  // 0x80 up from turning negative where char is signed and being taken for control characters.
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  return true;
}

std::string strip_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Returns an empty string when the URL is acceptable, otherwise the reason for refusing it.
// `asked` is the server that supplied the URL.
std::string answered_url_reason(std::string_view url, std::string_view asked) {
  if (std::string why = http::insecure_url_reason(url); !why.empty()) return why;
  auto parsed = http::parse_url(url);
  if (parsed->scheme != "http") return {};
  auto origin = http::parse_url(asked);
  if (origin && !origin->has_user_info && http::is_loopback_host(origin->host)) return {};
  return "plain http to a loopback host is allowed only when the server asked is on loopback itself";
}

Result<ClientWellKnown> parse_client_well_known(const Json& body) {
  if (!body.is_object()) return Error(ErrorKind::Parse, "well-known: the file is not a JSON object");
  const Json* hs = object_member(body, "m.homeserver");
  if (hs == nullptr) return Error(ErrorKind::Parse, "well-known: the file has no \"m.homeserver\" object");
  // The homeserver URL is mandatory and any fault in it fails the parse, whereas a bad identity
  // server URL below is just left out.
  std::string base = MVX_TRY(require_string(*hs, "base_url", "well-known m.homeserver"));
  if (!is_http_url(base)) return Error(ErrorKind::Parse, "well-known: the homeserver base URL is no http(s) URL");
  // The homeserver gets our credentials: https, http only to a loopback host, no user info.
  if (std::string why = http::insecure_url_reason(base); !why.empty())
    return Error(ErrorKind::Parse, fmt::format("well-known: the homeserver base URL is refused: {}", why));
  ClientWellKnown out;
  out.homeserver_base_url = strip_slashes(std::move(base));
  if (const Json* is = object_member(body, "m.identity_server"))
    if (auto url = string_member(*is, "base_url"); url && is_http_url(*url)) out.identity_server_base_url = strip_slashes(*url);
  if (const Json* foci = array_member(body, kRtcFociKey)) out.rtc_foci = *foci;
  out.raw = body;
  return out;
}

bool ServerVersions::supports(std::string_view version) const {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// A feature that is absent and one that is listed as false give the same answer.
bool ServerVersions::feature(std::string_view name) const {
  auto it = unstable_features.find(std::string(name));
  return it != unstable_features.end() && it->second;
}

Result<ServerVersions> parse_server_versions(const Json& body) {
  const Json* list = array_member(body, "versions");
  if (list == nullptr) return Error(ErrorKind::Parse, "versions: the answer has no \"versions\" array");
  ServerVersions out;
  for (const Json& v : *list)
    if (v.is_string()) out.versions.push_back(v.get<std::string>());
  // Optional, unlike "versions". Flags that are not booleans are skipped and then read as
  // unsupported.
  if (const Json* features = object_member(body, "unstable_features"))
    for (const auto& [name, on] : features->items())
      if (on.is_boolean()) out.unstable_features[name] = on.get<bool>();
  return out;
}

// Works from a bare base URL, so discovery can call it before there is a Matrix client for the
// server.
Result<ServerVersions> get_server_versions(const Context& ctx, const http::Client& http, std::string_view base_url) {
  http::Request req;
  req.url = build_url(strip_slashes(std::string(base_url)), {"_matrix", "client", "versions"});
  req.timeout = std::chrono::seconds(20);
  req.headers.emplace_back("Accept", "application/json");
  auto resp = MVX_TRY(http.send(ctx, req));
  Json body = MVX_TRY(parse_json(resp.body, "versions"));
  return parse_server_versions(body);
}

Result<ServerVersions> get_server_versions(const Context& ctx, Client& client) {
  ApiRequest req;
  req.path = {"_matrix", "client", "versions"};
  // The endpoint also answers without a login, so the token is attached only when there is one.
  req.authenticated = client.logged_in();
  auto resp = MVX_TRY(client.send(ctx, req));
  Json body = MVX_TRY(parse_json(resp.body, "versions"));
  return parse_server_versions(body);
}

Result<DiscoveredHomeserver> discover_homeserver_at(const Context& ctx, const http::Client& http,
                                                    std::string_view origin) {
  std::string base = strip_slashes(std::string(origin));
  if (!is_http_url(base)) return Error(ErrorKind::Generic, "discovery: the server's origin is no http(s) URL");
  http::Request req;
  req.url = base + "/.well-known/matrix/client";
  req.timeout = std::chrono::seconds(20);
  // A missing well-known file is a normal outcome, so a 404 must arrive as a response and not as
  // an error.
  req.fail_on_status = false;
  req.follow_redirects = true;
  req.headers.emplace_back("Accept", "application/json");
  auto resp = MVX_TRY(http.send(ctx, req));

  DiscoveredHomeserver out;
  // The origin is the default and stays in place unless a well-known file names another URL.
  out.base_url = base;
  // Only a 2xx answer with a body counts as a file. A 404 or an empty 204 falls back to the
  // origin, but a 200 with broken JSON fails, so a faulty file is not mistaken for an absent one.
  if (resp.status >= 200 && resp.status <= 299 && !resp.body.empty()) {
    auto body = parse_json(resp.body, "well-known");
    if (!body) return Error(ErrorKind::Parse, "well-known: the file is not valid JSON");
    ClientWellKnown wk = MVX_TRY(parse_client_well_known(*body));
    // The parser knows only the file; this second check also weighs which server supplied it.
    if (std::string why = answered_url_reason(wk.homeserver_base_url, base); !why.empty())
      return Error(ErrorKind::Parse, fmt::format("well-known: the homeserver base URL is refused: {}", why));
    // Copied before `wk` is moved from on the next line.
    out.base_url = wk.homeserver_base_url;
    out.well_known = std::move(wk);
  }
  auto versions = get_server_versions(ctx, http, out.base_url);
  if (!versions) {
    // Cancellation and timeout say nothing about the server, so they pass through unchanged. Other
    // failures are reported as "not a Matrix homeserver", with the cause attached.
    if (versions.error().kind == ErrorKind::Cancelled || versions.error().kind == ErrorKind::Timeout)
      return std::move(versions).error();
    return Error(ErrorKind::Generic, fmt::format("discovery: {} is not a Matrix homeserver", out.base_url))
        .caused_by(std::move(versions).error());
  }
  out.versions = std::move(versions).value();
  return out;
}

Result<DiscoveredHomeserver> discover_homeserver(const Context& ctx, const http::Client& http,
                                                 std::string_view server_name) {
  // Must come before the name is put into a URL, where a stray slash or "@" would change which
  // host is asked.
  MVX_TRY(validate_server_name(server_name));
  return discover_homeserver_at(ctx, http, fmt::format("https://{}", server_name));
}

}  // namespace mvx::matrix
