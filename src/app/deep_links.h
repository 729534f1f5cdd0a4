// Deep links: links of the application scheme "morvex" reach the UI as "deep-link"; the
// browser sign-in's return "raveda.quorvel.call.desktop:/oidc-callback" reaches it as
// "oauth-callback" while a browser sign-in of this process is pending. Every other link is
// dropped with a "[deep-link]" line on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/call.h"

namespace mvx::app {

class AppHandle;

inline constexpr std::string_view kOidcRedirect = "raveda.quorvel.call.desktop:/oidc-callback";

// A link split into its parts, as a URL parser writes it back.
struct ParsedUrl {
  std::string scheme;                    // lower case
  std::optional<std::string> authority;  // present when "//" follows the scheme's colon
  std::string path;
  std::optional<std::string> query;      // without "?"
  std::optional<std::string> fragment;   // without "#"
  std::string text;                      // the normalised whole
};

// Parses an absolute URL: scheme in lower case, surrounding blanks and C0 controls trimmed,
// tabs and newlines removed, "." and ".." path segments resolved, and the characters that a
// URL must not carry raw percent-encoded (existing escapes are kept). nullopt when the text
// has no valid scheme, or its authority has a forbidden character or an invalid port.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Handles one batch of opened links (a JSON list of URL texts); only the first link counts.
void on_deep_link_urls(AppHandle& app, const shell::Json& batch);

// Whether a browser sign-in of this process waits for its return. The pending sign-in is the
// session's; the composition root installs the probe. Without one, no sign-in is pending.
using SigninPendingProbe = std::function<bool(AppHandle&)>;
void set_signin_pending_probe(SigninPendingProbe probe);

}  // namespace mvx::app
