/*
 * Reads the state directory of a running test stack into a `Homeserver` and gives the integration
 * tests what they need to work against it: new users, the TLS front's access log and the fault
 * proxy's controls. `homeserver_from_env` is the usual entry; in a TLS run it swaps `base_url` for
 * the front and changes process-wide trust settings, so it has to come before the clients that
 * should use them. The `Homeserver` it returns is then passed to `register_user` and
 * `tls_front_requests`, while the proxy functions take only a URL.
 */
#include "test_homeserver.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/http/test_trust.h"

namespace mvx::matrix::tesths {

namespace {

// Trailing newlines, carriage returns and spaces are cut, so a value written with a final line
// break can be joined straight into a URL. A file that cannot be opened gives nullopt, while an
// empty one gives "".
std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Two lower-case hex digits per byte, so 40 for SHA-1. The message goes in with its length, which
// lets it contain the NUL separators `register_user` puts there.
std::string hmac_sha1_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

}  // namespace

Result<Homeserver> read_homeserver(const std::filesystem::path& dir) {
  Homeserver hs;
  auto base = read_text(dir / "base_url");
  auto name = read_text(dir / "server_name");
  auto secret = read_text(dir / "shared_secret");
  // Only these three files are required. The ones read below may be absent and then leave their
  // field empty, which is how callers see that the stack has no proxy or TLS front.
  if (!base || !name || !secret) return make_error("test homeserver state incomplete in " + dir.string());
  hs.base_url = *base;
  hs.server_name = *name;
  hs.shared_secret = *secret;
  hs.proxy_url = read_text(dir / "proxy_url").value_or("");
  hs.plain_url = hs.base_url;
  hs.tls_url = read_text(dir / "tls_url").value_or("");
  hs.ca_file = read_text(dir / "ca_file").value_or("");
  if (!hs.tls_url.empty()) hs.tls_access_log = (dir / "tls" / "access.log").string();
  return hs;
}

bool tls_run() {
  const char* v = std::getenv("MORVEX_TEST_HS_TLS");
  return v != nullptr && std::string_view(v) == "1";
}

Result<Homeserver> homeserver_from_env() {
  const char* dir = std::getenv("MORVEX_TEST_HS_DIR");
  if (dir == nullptr || *dir == '\0') return make_error("MORVEX_TEST_HS_DIR is not set");
  auto hs = MVX_TRY(read_homeserver(dir));
  // A plain run returns here, before the process-wide CA settings below are touched.
  if (!tls_run()) return hs;
  if (hs.tls_url.empty() || hs.ca_file.empty())
    return make_error("MORVEX_TEST_HS_TLS=1, but the test stack in " + std::string(dir) +
                      " has no TLS front (is nginx-light installed?)");
  // `plain_url` was filled earlier and keeps the direct address of Synapse.
  hs.base_url = hs.tls_url;
  http::set_default_ca_file_for_tests(std::filesystem::path(hs.ca_file));
  // Node.js peers the test starts (the independent encryption client) trust it too.
  ::setenv("NODE_EXTRA_CA_CERTS", hs.ca_file.c_str(), 1);
  return hs;
}

bool FrontRequest::ours_h2() const {
  return protocol == "HTTP/2.0" && (accept_encoding == "-" || accept_encoding.find("zstd") == std::string::npos);
}

std::vector<FrontRequest> tls_front_requests(const Homeserver& hs, std::string_view path_prefix, size_t from_line,
                                             size_t* lines) {
  std::vector<FrontRequest> out;
  std::ifstream in(hs.tls_access_log);
  size_t n = 0;
  // '$msec $server_protocol $ssl_protocol $connection METHOD PATH STATUS BYTES "ACCEPT-ENCODING"'
  for (std::string line; std::getline(in, line); ++n) {
    // The loop header still counts a skipped line, so `n` stays the position in the whole log.
    if (n < from_line) continue;
    std::istringstream words(line);
    std::string msec, tls, bytes;
    FrontRequest r;
    if (!(words >> msec >> r.protocol >> tls >> r.connection >> r.method >> r.path >> r.status >> bytes)) continue;
    if (!r.path.starts_with(path_prefix)) continue;
    // Taken from the raw line because the value may hold spaces: "gzip, br" would be split by the
    // word reads above.
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (open != std::string::npos && close > open) r.accept_encoding = line.substr(open + 1, close - open - 1);
    out.push_back(std::move(r));
  }
  // Passing this count back as `from_line` makes the next call start at the first line written
  // since.
  if (lines) *lines = n;
  return out;
}

std::string unique_name(std::string_view prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  // The mask keeps 48 bits, which `{:012x}` prints as exactly 12 digits, padded with zeros.
  return fmt::format("{}{:012x}", prefix, rng() & 0xFFFFFFFFFFFFull);
}

Result<TestUser> register_user(const Context& ctx, const Homeserver& hs, std::string_view prefix) {
  http::Client http;
  const std::string url = hs.base_url + "/_synapse/admin/v1/register";
  auto nonce_json = MVX_TRY(http.get_json(ctx, url));
  // The object check comes first because indexing any other non-null JSON value by key throws.
  if (!nonce_json.is_object() || !nonce_json["nonce"].is_string()) return make_error("register: no nonce");
  std::string nonce = nonce_json["nonce"].get<std::string>();
  TestUser user;
  user.localpart = unique_name(prefix);
  user.password = "pw-" + unique_name("");
  // The MAC covers nonce, name, password and role in this order with a NUL between them. The role
  // "notadmin" has to agree with `admin: false` in the body, or Synapse refuses the registration.
  std::string message = nonce;
  message += '\0';
  message += user.localpart;
  message += '\0';
  message += user.password;
  message += '\0';
  message += "notadmin";
  nlohmann::json body = {{"nonce", nonce},      {"username", user.localpart}, {"password", user.password},
                         {"admin", false},      {"mac", hmac_sha1_hex(hs.shared_secret, message)}};
  auto out = MVX_TRY(http.post_json(ctx, url, body));
  if (!out.is_object() || !out["user_id"].is_string()) return make_error("register: no user_id in the answer");
  user.user_id = out["user_id"].get<std::string>();
  user.access_token = out.value("access_token", "");
  user.device_id = out.value("device_id", "");
  return user;
}

Status add_fault(const Context& ctx, const std::string& proxy_url, const nlohmann::json& rule) {
  http::Client http;
  MVX_TRY(http.post_json(ctx, proxy_url + "/__fault", rule));
  return ok_status();
}

Status clear_faults(const Context& ctx, const std::string& proxy_url) {
  http::Client http;
  http::Request req;
  req.method = "DELETE";
  req.url = proxy_url + "/__fault";
  MVX_TRY(http.send(ctx, req));
  return ok_status();
}

Result<nlohmann::json> proxy_requests(const Context& ctx, const std::string& proxy_url) {
  http::Client http;
  return http.get_json(ctx, proxy_url + "/__requests");
}

Status clear_proxy_requests(const Context& ctx, const std::string& proxy_url) {
  http::Client http;
  http::Request req;
  req.method = "DELETE";
  req.url = proxy_url + "/__requests";
  MVX_TRY(http.send(ctx, req));
  return ok_status();
}

}  // namespace mvx::matrix::tesths
