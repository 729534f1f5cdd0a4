#include "test_homeserver.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "platform/http/http.h"

namespace mvx::matrix::tesths {

namespace {

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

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
  if (!base || !name || !secret) return make_error("test homeserver state incomplete in " + dir.string());
  hs.base_url = *base;
  hs.server_name = *name;
  hs.shared_secret = *secret;
  hs.proxy_url = read_text(dir / "proxy_url").value_or("");
  return hs;
}

Result<Homeserver> homeserver_from_env() {
  const char* dir = std::getenv("MORVEX_TEST_HS_DIR");
  if (dir == nullptr || *dir == '\0') return make_error("MORVEX_TEST_HS_DIR is not set");
  return read_homeserver(dir);
}

std::string unique_name(std::string_view prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{}{:012x}", prefix, rng() & 0xFFFFFFFFFFFFull);
}

Result<TestUser> register_user(const Context& ctx, const Homeserver& hs, std::string_view prefix) {
  http::Client http;
  const std::string url = hs.base_url + "/_synapse/admin/v1/register";
  auto nonce_json = MVX_TRY(http.get_json(ctx, url));
  if (!nonce_json.is_object() || !nonce_json["nonce"].is_string()) return make_error("register: no nonce");
  std::string nonce = nonce_json["nonce"].get<std::string>();
  TestUser user;
  user.localpart = unique_name(prefix);
  user.password = "pw-" + unique_name("");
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
