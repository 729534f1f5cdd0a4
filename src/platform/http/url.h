// Reading URLs the way the transfer will: through libcurl's URL parser, so that what a check
// looks at (scheme, host, user info) is exactly what curl connects to. Checks by text prefix
// are fooled by user info: "http://localhost:80@attacker.example/" is a URL of
// attacker.example with the user "localhost" and the password "80".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::http {

struct UrlParts {
  std::string scheme;                 // lower case
  std::string host;                   // as parsed; IPv6 addresses in brackets ("[::1]")
  // The host's ASCII form: punycode for an internationalised name, else `host` itself; empty
  // when libcurl cannot give one: a name IDNA refuses, or any non-ASCII name while the process
  // runs under a locale that is not UTF-8 (libcurl converts from the locale's charset, and
  // then cannot connect to such a name either).
  std::string ascii_host;
  std::optional<std::string> port;    // only when the URL names one
  std::string path;                   // "/" when the URL has none
  std::optional<std::string> query;   // without '?', still percent-encoded
  std::optional<std::string> fragment;
  bool has_user_info = false;         // a user name or password before '@'
};

// Parses an absolute URL. Any scheme is accepted; a URL curl would refuse (spaces, control
// characters, a bad port, no host for http/https) is an error of kind Parse.
Result<UrlParts> parse_url(std::string_view url);

// "localhost", any 127.x.y.z, and [::1].
bool is_loopback_host(std::string_view host);

// The rule for servers we send credentials to or take sign-in answers from: https with a
// host and no user info, or http to a loopback host (local test servers), also without user
// info. The empty string when the URL passes, else the reason.
std::string insecure_url_reason(std::string_view url);
inline bool is_secure_or_loopback(std::string_view url) { return insecure_url_reason(url).empty(); }

}  // namespace mvx::http
