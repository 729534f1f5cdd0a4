#include "apps/url_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "platform/settings/settings.h"

namespace mvx::apps {
namespace {

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    const CURLUcode rc = curl_url_get(h, part, &out, flags);
    std::optional<std::string> s;
    if (rc == CURLUE_OK && out) s = std::string(out);
    curl_free(out);  // a failed conversion may still hand a buffer back
    return s;
  }
};

// Characters the web view's parser would percent-encode or read as a separator: a URL that
// holds one is written back differently from what was checked.
bool changes_in_a_browser(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '\\' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}' || c == '\'';
}

bool has_encoded_dot(std::string_view path) {
  for (size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1))
    if (at + 2 < path.size() && path[at + 1] == '2' && (path[at + 2] == 'e' || path[at + 2] == 'E')) return true;
  return false;
}

// Why the text may be read differently by the web view (a WHATWG reader) than by curl's
// parser, or nothing. The text must be what the parsed parts write back (`rest_as_parsed`:
// path, query and fragment), up to the case of the scheme and host, a default port and an
// empty path.
std::optional<std::string> ambiguity(std::string_view text, const std::string& scheme, const std::string& host,
                                     const std::optional<std::string>& port, std::string_view rest_as_parsed) {
  for (unsigned char c : text)
    if (changes_in_a_browser(c)) return "a character browsers read differently (white space, control, non-ASCII, \\)";
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return "not a URL with an authority";
  std::string_view after = text.substr(colon + 3);
  const size_t end = after.find_first_of("/?#");
  const std::string authority = lower_ascii(std::string(after.substr(0, end)));
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  if (authority.find('@') != std::string::npos) return "user info";
  if (authority.find('%') != std::string::npos) return "a percent-encoded host";
  const std::string default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  const bool same_authority = port ? authority == host + ":" + *port
                                   : authority == host || (!default_port.empty() && authority == host + ":" + default_port);
  if (!same_authority) return "a host not in its canonical form";
  const bool empty_path = rest.empty() || rest.front() != '/';
  if (empty_path ? std::string("/").append(rest) != rest_as_parsed : rest != rest_as_parsed)
    return "a path, query or fragment that is written back differently";
  if (has_encoded_dot(rest.substr(0, rest.find_first_of("?#")))) return "an encoded dot in the path";
  return std::nullopt;
}

}  // namespace

Result<MiniappUrl> MiniappUrl::parse(std::string_view text) {
  CurlUrl u;
  if (!u.h) return make_error("out of memory");
  const std::string in(text);
  if (in.find('\0') != std::string::npos) return make_error("invalid character in URL");
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, in.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  MiniappUrl url;
  url.m_scheme = lower_ascii(u.get(CURLUPART_SCHEME).value_or(""));
  auto host = u.get(CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = u.get(CURLUPART_HOST);
  url.m_host = lower_ascii(host.value_or(""));
  url.m_port = u.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (u.get(CURLUPART_USER) || u.get(CURLUPART_PASSWORD) || u.get(CURLUPART_OPTIONS))
    return make_error("ambiguous URL: user info");
  auto path = u.get(CURLUPART_PATH);
  url.m_path = path && !path->empty() ? std::move(*path) : std::string(1, '/');
  url.m_query = u.get(CURLUPART_QUERY);
  url.m_fragment = u.get(CURLUPART_FRAGMENT);
  // One reading only: what the web view loads must be what was checked here.
  std::string rest = url.m_path;
  if (url.m_query) rest.append("?").append(*url.m_query);
  if (url.m_fragment) rest.append("#").append(*url.m_fragment);
  if (auto why = ambiguity(in, url.m_scheme, url.m_host, url.m_port, rest)) return make_error("ambiguous URL: " + *why);
  return url;
}

std::string MiniappUrl::str() const {
  std::string out = fmt::format("{}://{}", m_scheme, m_host);
  if (m_port) fmt::format_to(std::back_inserter(out), ":{}", *m_port);
  out.append(m_path);
  if (m_query) fmt::format_to(std::back_inserter(out), "?{}", *m_query);
  if (m_fragment) fmt::format_to(std::back_inserter(out), "#{}", *m_fragment);
  return out;
}

std::string platform_domain() { return lower_ascii(settings::current().miniapp_platform_domain); }

bool miniapp_host_allowed(const MiniappUrl& url, std::string_view domain) {
  if (url.scheme() != "https" || url.has_port() || domain.empty()) return false;
  const std::string& host = url.host();
  if (host.empty() || host.front() == '[') return false;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool miniapp_host_allowed(const MiniappUrl& url) { return miniapp_host_allowed(url, platform_domain()); }

}  // namespace mvx::apps
