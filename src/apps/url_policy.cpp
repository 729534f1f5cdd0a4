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
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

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
  if (auto user = u.get(CURLUPART_USER)) {
    url.m_user_info = *user;
    if (auto pw = u.get(CURLUPART_PASSWORD)) url.m_user_info = fmt::format("{}:{}", url.m_user_info, *pw);
    url.m_user_info.push_back('@');
  }
  auto path = u.get(CURLUPART_PATH);
  url.m_path = path && !path->empty() ? std::move(*path) : std::string(1, '/');
  url.m_query = u.get(CURLUPART_QUERY);
  url.m_fragment = u.get(CURLUPART_FRAGMENT);
  return url;
}

std::string MiniappUrl::str() const {
  std::string out = fmt::format("{}://{}{}", m_scheme, m_user_info, m_host);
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
