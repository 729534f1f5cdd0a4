/*
 * Supplies the sign-in flows with server addresses, the client registration document and uniform
 * time-out errors. The origin is read from the current settings on each call, and the host name
 * and the client URI are derived from it. Metadata discovery first resolves the homeserver, then
 * asks it, and both steps turn a time-out into the same user text.
 */
#include "session/signin/signin_common.h"

#include <iostream>

#include "platform/matrix/oauth/registration.h"
#include "platform/settings/settings.h"
#include "session/build_client.h"

namespace mvx::session::signin {

namespace {
std::string without_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string auth_origin() { return without_slash(settings::current().auth_origin); }

std::string auth_host() {
  std::string o = auth_origin();
  size_t start = o.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = o.find_first_of(":/?#", start);
  if (o.compare(start, 1, "[") == 0) end = o.find(']', start) + 1;
  return o.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Result<std::string> homeserver_url(const Context& ctx) {
  auto url = resolve_homeserver_url(ctx.with_timeout(kAuthTimeout));
  if (!url) return timeout_as(std::move(url).error(), kAuthTimedOut);
  return url;
}

Result<matrix::Json> registration_document(bool device_code) {
  matrix::oauth::ClientMetadata m;
  m.client_name = std::string(kClientName);
  m.client_uri = auth_origin() + "/";
  m.redirect_uris = {std::string(kRedirectUri)};
  m.device_code = device_code;
  return m.to_json();
}

std::shared_ptr<http::Client> signin_http() { return std::make_shared<http::Client>(); }

Error timeout_as(Error e, std::string_view text) {
  if (e.is(ErrorKind::Timeout)) return Error(ErrorKind::Timeout, std::string(text));
  return e;
}

Result<matrix::oauth::AuthServerMetadata> discover_with_timeout(const Context& ctx, const http::Client& http) {
  // Its time-out is already mapped. Each of the two steps has its own 30 s, so together they can
  // take about twice that.
  const std::string homeserver = MVX_TRY(homeserver_url(ctx));
  auto m = matrix::oauth::discover_metadata(ctx.with_timeout(kAuthTimeout), http, homeserver);
  if (!m) return timeout_as(std::move(m).error(), kAuthTimedOut);
  return m;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xD0 starts a 2-byte character. A byte that cannot lead
    // counts as one character, so the loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end of the text can push i past it, hence the clamp.
  return std::string(text.substr(0, std::min(i, text.size())));
}

void log_line(std::string_view line) {
  std::cerr << line << '\n';
  std::cerr.flush();
}

}  // namespace mvx::session::signin
