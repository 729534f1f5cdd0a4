// The mail backend's base address, path check and request.
#include "mail/mail_backend.h"

#include <fmt/format.h>

#include "platform/http/url.h"

namespace mvx::mail {
namespace {

// The closing "/" is part of the match: "/v1" alone and "/v10/x" are both outside the prefix.
constexpr std::string_view kApiPrefix = "/v1/";
constexpr std::string_view kAssistantPrefix = "/v1/talvik/";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Explicit ASCII ranges keep the answer independent of the locale; bytes of 0x80 and above are not
// identifier characters.
bool is_id_char(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

// A control byte or a space could end the request line early or start a header.
bool has_control_or_space(std::string_view s) {
  // The bytes are read as unsigned because a signed char of 0x80 or more would be negative, fall
  // under 0x20 and refuse non-ASCII text.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

// Plain substring tests, stricter than a look at path segments: "/v1/a..b" is refused as well.
bool under_prefix(std::string_view part, std::string_view prefix) {
  return part.starts_with(prefix) && part.find("..") == std::string_view::npos &&
         part.find('%') == std::string_view::npos;
}

// `rest` after a fixed head: 1 to 64 identifier characters and nothing else.
bool is_resource_id(std::string_view rest) {
  if (rest.empty() || rest.size() > 64) return false;
  for (char c : rest)
    if (!is_id_char(c)) return false;
  return true;
}

// "/v1/mail/dlp/rules/r-7" passes with "r-7" as the rest; "/v1/mail/dlp/rules/r-7/x" fails on the
// second slash, so nothing below a resource is reachable.
bool put_allowed(std::string_view part) {
  for (std::string_view head : {std::string_view("/v1/mail/dlp/rules/"), std::string_view("/v1/mail/dlp/dictionaries/")})
    if (part.starts_with(head) && is_resource_id(part.substr(head.size()))) return true;
  return false;
}

// "/v1/mail/rules-user" is compared whole, so "/v1/mail/rules-user/1" falls through to the
// conversation rule and fails there.
bool patch_allowed(std::string_view part) {
  if (part == "/v1/mail/rules-user") return true;
  constexpr std::string_view head = "/v1/talvik/conversations/";
  if (!part.starts_with(head)) return false;
  std::string_view digits = part.substr(head.size());
  if (digits.empty()) return false;
  for (char c : digits)
    if (!is_ascii_digit(c)) return false;
  return true;
}

Error forbidden() { return make_error(std::string(kForbiddenPath)); }

}  // namespace

// Trailing slashes are cut first because a path starting with "/" is appended to the base later;
// an origin made only of slashes ends up as not set.
Result<std::string> mail_backend_base(const settings::Settings& s) {
  std::string origin = s.mail_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return make_error("mail backend: no mail origin is set");
  if (std::string why = http::insecure_url_reason(origin); !why.empty())
    return make_error(fmt::format("mail backend: the mail origin is not usable: {}", why));
  auto parts = http::parse_url(origin);
  if (!parts) return make_error("mail backend: the mail origin is not a URL");
  if (parts->path != "/" || parts->query || parts->fragment)
    return make_error("mail backend: the mail origin must be an origin without a path");
  return origin + std::string(kMailBasePath);
}

Result<std::string> mail_backend_base() { return mail_backend_base(settings::current()); }

Status check_mail_path(MailPathScope scope, std::string_view method, std::string_view path) {
  // Runs on the whole path before the query is cut off, as the query goes into the request line
  // too.
  if (has_control_or_space(path)) return forbidden();
  if (scope == MailPathScope::Assistant) {
    if (!under_prefix(path, kAssistantPrefix)) return forbidden();
    return {};
  }
  // Without a "?" find answers npos and substr keeps the whole path. "/v1/mail?q=a%20b" passes,
  // since only "/v1/mail" is searched for "%".
  const std::string_view part = path.substr(0, path.find('?'));
  if (!under_prefix(part, kApiPrefix)) return forbidden();
  if (method == "PUT" && !put_allowed(part)) return forbidden();
  if (method == "PATCH" && !patch_allowed(part)) return forbidden();
  return {};
}

Result<http::Request> mail_backend_request(MailPathScope scope, std::string_view method, std::string_view path,
                                           std::string token) {
  // Checked before the settings are read, so a refused path gives the same error even when the
  // origin is unusable.
  MVX_TRY(check_mail_path(scope, method, path));
  auto base = MVX_TRY(mail_backend_base());
  http::Request req;
  req.method = std::string(method);
  // Needs no separator: a path that passed the check begins with "/".
  req.url = base + std::string(path);
  req.bearer = std::move(token);
  req.follow_redirects = false;
  return req;
}

}  // namespace mvx::mail
