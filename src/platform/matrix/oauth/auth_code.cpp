/*
 * Runs the OAuth authorization code flow with PKCE. build_authorization_request() makes the URL
 * for the browser and returns it with the values that belong to this attempt; the caller must keep
 * that result until the redirect arrives, because finish_authorization() needs its state, redirect
 * URI and verifier. That function checks the redirect's target, state and issuer before it looks
 * at the error or code, and then trades the code for tokens. No state is held here: everything
 * travels in arguments and results.
 */
#include "platform/matrix/oauth/auth_code.h"

#include <sodium.h>

#include <fmt/format.h>

#include "platform/matrix/oauth/encoding.h"
#include "platform/matrix/oauth/scopes.h"
#include "platform/matrix/url.h"

namespace mvx::matrix::oauth {

namespace {

// The unreserved characters of RFC 3986, which are also the ones PKCE allows in a verifier.
constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "a+b%2B" becomes "a b+", since 2B is 2 * 16 + 11 = 43, the plus sign. A
// percent sign without two hex digits after it is kept as text, so "50%" comes through unchanged
// and decoding cannot fail.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Hashes the verifier's characters as they are sent. The 32-byte digest becomes 43 characters
// without padding, the form that the S256 method requires.
std::string pkce_challenge(std::string_view verifier) {
  crypto_ready();
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64_encode(digest, sizeof digest, Base64::UrlUnpadded);
}

Pkce make_pkce() {
  Pkce p;
  // 64 characters lie within the 43 to 128 that RFC 7636 allows.
  p.verifier = random_string(64, kUnreserved);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::string random_device_id() { return random_string(10, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"); }

Result<AuthorizationRequest> build_authorization_request(const AuthServerMetadata& metadata,
                                                         const std::string& client_id,
                                                         const std::string& redirect_uri,
                                                         std::optional<std::string> device_id,
                                                         std::optional<std::string> prompt) {
  // An empty list does not stop the sign-in: S256 is then used without confirmation. A list that
  // names other methods but not S256 fails here, before a URL exists.
  if (!metadata.code_challenge_methods_supported.empty()) {
    bool s256 = false;
    for (const auto& m : metadata.code_challenge_methods_supported) s256 = s256 || m == "S256";
    if (!s256) return Error(ErrorKind::Generic, "the authorization server does not support PKCE with S256");
  }
  AuthorizationRequest out;
  // The same device id goes into the scope and the result, so the caller can use the id that was
  // requested.
  out.device_id = device_id.value_or(random_device_id());
  out.scope = matrix_scope(out.device_id);
  out.redirect_uri = redirect_uri;
  out.state = random_string(24, kUnreserved);
  Pkce pkce = make_pkce();
  out.code_verifier = pkce.verifier;
  Query q{{"response_type", "code"},
          {"client_id", client_id},
          {"redirect_uri", redirect_uri},
          {"scope", out.scope},
          {"state", out.state},
          {"code_challenge", pkce.challenge},
          {"code_challenge_method", "S256"},
          {"response_mode", "query"}};
  if (prompt) q.emplace_back("prompt", *prompt);
  std::string url = metadata.authorization_endpoint;
  // The endpoint may already have a query: "/auth?x=1" continues with "&response_type=code", while
  // "/auth" continues with "?response_type=code". After the first pair the separator is an
  // ampersand.
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : q) {
    url += sep;
    url += pct_encode(k);
    url += '=';
    // Encoding keeps an "&" or "=" inside a value, such as the redirect URI, from splitting the
    // query.
    url += pct_encode(v);
    sep = '&';
  }
  out.url = std::move(url);
  return out;
}

// Splits before decoding, so an encoded "%26" stays inside its value. "a=1&&b&c=x=y" gives (a, 1),
// (b, empty) and (c, x=y): empty parts are dropped and the first "=" divides a pair. Order and
// duplicates are kept.
std::vector<std::pair<std::string, std::string>> query_params(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // `i` may equal the size, for an empty query or after a trailing "&"; substr() then gives an
  // empty part. The last round sets i to size + 1, which ends the loop.
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view part = query.substr(i, j - i);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace_back(form_decode(part), "");
      else out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
    i = j + 1;
  }
  return out;
}

// With a repeated name the first value wins.
std::optional<std::string> first_param(std::string_view query, std::string_view name) {
  for (auto& [k, v] : query_params(query))
    if (k == name) return std::move(v);
  return std::nullopt;
}

CallbackParams parse_callback(std::string_view url) {
  std::string_view query;
  size_t hash = url.find('#');
  // The fragment is cut off first, so a "?" inside it is not taken for the start of the query.
  // Without a "#", substr() with npos keeps the whole URL.
  std::string_view before_fragment = url.substr(0, hash);
  size_t q = before_fragment.find('?');
  if (q != std::string_view::npos) query = before_fragment.substr(q + 1);
  else if (hash != std::string_view::npos) query = url.substr(hash + 1);
  CallbackParams out;
  out.code = first_param(query, "code");
  out.state = first_param(query, "state");
  out.error = first_param(query, "error");
  out.error_description = first_param(query, "error_description");
  out.iss = first_param(query, "iss");
  return out;
}

namespace {

struct RedirectTarget {
  std::string scheme;  // lower case
  std::optional<std::string_view> authority;
  std::string_view path;
};

std::optional<RedirectTarget> split_redirect(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  RedirectTarget out;
  for (char c : url.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    out.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = url.substr(colon + 1);
  // Query and fragment go first, otherwise a slash inside a parameter could be taken for the start
  // of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    size_t end = rest.find('/', 2);
    out.authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  out.path = rest;
  return out;
}

}  // namespace

// Compares the target without its parameters, so "app:/cb?code=1" matches "app:/cb" while
// "app:/cb/" does not. Scheme case is ignored; authority and path must match exactly. Input that
// cannot be split never matches, not even itself.
bool same_redirect_target(std::string_view callback_url, std::string_view redirect_uri) {
  auto got = split_redirect(callback_url);
  auto want = split_redirect(redirect_uri);
  return got && want && got->scheme == want->scheme && got->authority == want->authority && got->path == want->path;
}

// The redirect URI must be the one from the authorization request, and the verifier the one behind
// its challenge, because the server checks both against that request.
Result<TokenResponse> exchange_code(const Context& ctx, const http::Client& http,
                                    const std::string& token_endpoint, const std::string& client_id,
                                    const std::string& code, const std::string& redirect_uri,
                                    const std::string& code_verifier) {
  auto resp = MVX_TRY(post_form(ctx, http, token_endpoint,
                                {{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", redirect_uri},
                                 {"client_id", client_id},
                                 {"code_verifier", code_verifier}}));
  // Any status outside 200 to 299 becomes an OAuth error built from the body, before that body is
  // parsed as a token answer.
  if (resp.status < 200 || resp.status > 299) return oauth_http_error(resp.status, std::move(resp.body));
  Json body = MVX_TRY(parse_json(resp.body, "OAuth token answer"));
  return parse_token_response(body);
}

Result<TokenResponse> finish_authorization(const Context& ctx, const http::Client& http,
                                           const AuthServerMetadata& metadata, const std::string& client_id,
                                           const AuthorizationRequest& pending, std::string_view callback_url) {
  if (!same_redirect_target(callback_url, pending.redirect_uri))
    return Error(ErrorKind::Generic, "the sign-in redirect is not to this application's redirect URI");
  CallbackParams p = parse_callback(callback_url);
  // A missing state fails like a wrong one, so a redirect from another attempt stops before its
  // error or code is used.
  if (!p.state || *p.state != pending.state)
    return Error(ErrorKind::Generic, "the sign-in redirect does not belong to this sign-in (state mismatch)");
  // RFC 9207: an answer that names its issuer must name ours (a mix-up of two servers'
  // answers otherwise goes unnoticed); a server that announces the parameter must send it.
  const Json* announced = metadata.raw.is_object() ? &metadata.raw : nullptr;
  // contains() has to come first: operator[] on a const object must not be given an absent key.
  // Only the JSON value true counts as a promise, not the string "true".
  bool iss_promised = announced && announced->contains("authorization_response_iss_parameter_supported") &&
                      (*announced)["authorization_response_iss_parameter_supported"] == true;
  if (p.iss ? *p.iss != metadata.issuer : iss_promised)
    return Error(ErrorKind::Generic, "the sign-in redirect comes from another issuer (iss mismatch)");
  // Checked before the code, so an answer that carries both is a failure. errcode holds the bare
  // OAuth error name for callers to test, while the message adds the description when it is not
  // empty.
  if (p.error) {
    Error e(ErrorKind::Generic, p.error_description && !p.error_description->empty()
                                    ? fmt::format("{}: {}", *p.error, *p.error_description)
                                    : *p.error);
    e.errcode = *p.error;
    return e;
  }
  if (!p.code || p.code->empty()) return Error(ErrorKind::Generic, "the sign-in redirect carries no code");
  return exchange_code(ctx, http, metadata.token_endpoint, client_id, *p.code, pending.redirect_uri,
                       pending.code_verifier);
}

}  // namespace mvx::matrix::oauth
