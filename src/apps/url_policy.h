// Mini-app URLs: one parsed form, and the one rule every mini-app URL must pass before it is
// published in the registry or handed to the UI.
//
//   auto url = MVX_TRY(apps::MiniappUrl::parse(entry.url));   // "каталог: битый URL: …" is the caller's
//   if (!apps::miniapp_host_allowed(url, domain)) …           // https, default port, on the domain
//   url.set_fragment("qv_token=…");                           // already percent-encoded text
//   std::string href = url.str();                             // scheme and host lower case, "/" path
//
// Parsing goes through libcurl's URL parser, the one the rest of the core reads URLs with. The
// parsed form is normalised the way a browser writes a URL back: scheme and host in lower
// case, a default port dropped and an empty path written "/"; the query and fragment are kept
// as given. The web view reads the URL its own (WHATWG) way, so only text that both readings
// take the same is accepted: no user info, backslash, white space, control or non-ASCII
// character, no percent-encoded host or encoded dot segment, no character a browser would
// percent-encode, and nothing else written back differently than given (up to the case of
// scheme and host, a default port and an empty path). Anything else fails "ambiguous URL: …".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::apps {

class MiniappUrl {
 public:
  // The parser's description of the fault on failure, or "ambiguous URL: " and the reason.
  static Result<MiniappUrl> parse(std::string_view text);

  const std::string& scheme() const { return m_scheme; }
  const std::string& host() const { return m_host; }
  bool has_port() const { return m_port.has_value(); }
  // Replaces any fragment; `fragment` is put in as it is (no further encoding).
  void set_fragment(std::string fragment) { m_fragment = std::move(fragment); }
  std::string str() const;

 private:
  std::string m_scheme;
  std::string m_host;
  std::optional<std::string> m_port;
  std::string m_path;
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
};

// The platform domain of the installation ("miniappPlatformDomain"), lower case.
std::string platform_domain();

// https, no explicit port (443 is dropped when parsed), a host equal to `domain` or ending in
// "." + `domain`. An empty domain allows nothing.
bool miniapp_host_allowed(const MiniappUrl& url, std::string_view domain);
bool miniapp_host_allowed(const MiniappUrl& url);

}  // namespace mvx::apps
