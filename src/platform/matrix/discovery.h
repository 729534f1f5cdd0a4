// Finding the homeserver of a server name: /.well-known/matrix/client, checked against
// /_matrix/client/versions, before anyone is signed in (so over a plain http::Client).
//
//   auto found = MVX_TRY(discover_homeserver(ctx, http, "example.org"));
//   // found.base_url: "https://matrix.example.org"; found.versions.supports("v1.11")
//
// Outcomes as clients agree on them: no well-known file (or an answer outside 2xx other than a
// redirect) means the server name itself is the homeserver ("https://<name>"); a file that is
// not JSON, lacks "m.homeserver" or has no string "base_url" is an error; a base URL that is
// not https (http only to a loopback host, and only when the server name is one too), carries
// user info, or whose /versions does not answer, is an error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/matrix/client.h"

namespace mvx::matrix {

inline constexpr std::string_view kRtcFociKey = "org.matrix.msc4143.rtc_foci";

struct ClientWellKnown {
  std::string homeserver_base_url{};           // without trailing '/'
  std::optional<std::string> identity_server_base_url{};
  Json rtc_foci = Json::array();             // the call foci list as sent (empty when absent)
  Json raw = Json::object();                 // the whole file
};

Result<ClientWellKnown> parse_client_well_known(const Json& body);

// The rule for a URL that a server's answer names (a well-known base URL, an authorization
// server's endpoints), `asked` being the URL of the server we asked: what
// http::insecure_url_reason refuses, and plain http (to a loopback host) unless the host asked
// is itself a loopback host — a remote answer must not send us to a port any local user could
// listen on. Empty when the URL is acceptable.
std::string answered_url_reason(std::string_view url, std::string_view asked);

struct ServerVersions {
  std::vector<std::string> versions{};            // "v1.11", "r0.6.1", ...
  std::map<std::string, bool> unstable_features{};
  bool supports(std::string_view version) const;
  // An unstable feature the server announces as enabled.
  bool feature(std::string_view name) const;
};

Result<ServerVersions> parse_server_versions(const Json& body);

// GET {base_url}/_matrix/client/versions (unauthenticated).
Result<ServerVersions> get_server_versions(const Context& ctx, const http::Client& http, std::string_view base_url);
// The same through a client (with its token when signed in: servers may announce more then).
Result<ServerVersions> get_server_versions(const Context& ctx, Client& client);

struct DiscoveredHomeserver {
  std::string base_url{};                      // without trailing '/'
  std::optional<ClientWellKnown> well_known{}; // none: the server name had no well-known file
  ServerVersions versions{};
};

// From a server name ("example.org" or "example.org:8448"): the well-known file at
// https://<name>, then the base URL's /versions.
Result<DiscoveredHomeserver> discover_homeserver(const Context& ctx, const http::Client& http,
                                                 std::string_view server_name);
// The same with the origin that serves the well-known file given directly
// ("https://example.org"; http is accepted, for loopback test servers).
Result<DiscoveredHomeserver> discover_homeserver_at(const Context& ctx, const http::Client& http,
                                                    std::string_view origin);

}  // namespace mvx::matrix
