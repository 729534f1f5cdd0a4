// The test homeserver of the integration tests (a real Synapse on loopback, see
// tests/infra/README.md): its URLs, user creation through the shared-secret admin
// registration API, and the fault proxy's control API.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::tesths {

struct Homeserver {
  std::string base_url;
  std::string server_name;
  std::string shared_secret;
  std::string proxy_url;  // empty when the stack runs without one
};

// Reads the state directory written by synapse_stack.py.
Result<Homeserver> read_homeserver(const std::filesystem::path& state_dir);
// The stack named by MORVEX_TEST_HS_DIR.
Result<Homeserver> homeserver_from_env();

struct TestUser {
  std::string user_id;
  std::string localpart;
  std::string password;
  std::string access_token;  // of the device the registration made
  std::string device_id;
};

// A name no other test run on the same stack uses: prefix + random suffix (lower case).
std::string unique_name(std::string_view prefix);

// Creates a user through /_synapse/admin/v1/register (nonce + HMAC-SHA1 of the shared secret).
Result<TestUser> register_user(const Context& ctx, const Homeserver& hs, std::string_view prefix);

// Fault proxy rules (POST/DELETE /__fault) and its request log (GET /__requests).
Status add_fault(const Context& ctx, const std::string& proxy_url, const nlohmann::json& rule);
Status clear_faults(const Context& ctx, const std::string& proxy_url);
Result<nlohmann::json> proxy_requests(const Context& ctx, const std::string& proxy_url);
Status clear_proxy_requests(const Context& ctx, const std::string& proxy_url);

}  // namespace mvx::matrix::tesths
