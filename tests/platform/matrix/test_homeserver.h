// The test homeserver of the integration tests (a real Synapse on loopback, see
// tests/infra/README.md): its URLs, user creation through the shared-secret admin
// registration API, and the fault proxy's control API.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::tesths {

struct Homeserver {
  // The URL clients talk to: Synapse itself over plain http, or in a TLS run the stack's TLS +
  // HTTP/2 front (nginx) before it.
  std::string base_url;
  std::string server_name;
  std::string shared_secret;
  std::string proxy_url;  // empty when the stack runs without one (plain http, to Synapse)
  std::string plain_url;  // Synapse itself, in either run
  std::string tls_url;    // the TLS front; empty when the stack runs without one
  std::string ca_file;    // the stack's own CA, which the TLS front's certificate chains to
  std::string tls_access_log;
};

// Reads the state directory written by synapse_stack.py.
Result<Homeserver> read_homeserver(const std::filesystem::path& state_dir);
// The stack named by MORVEX_TEST_HS_DIR. With MORVEX_TEST_HS_TLS=1 (the suites' TLS runs) its
// base_url is the TLS front, and every HTTP client the process makes afterwards without a CA
// file of its own trusts the stack's CA (http::set_default_ca_file_for_tests), and so do the
// Node.js processes it starts (NODE_EXTRA_CA_CERTS); an error when the stack has no TLS front.
Result<Homeserver> homeserver_from_env();
// True in a TLS run (MORVEX_TEST_HS_TLS=1).
bool tls_run();

// A request the TLS front forwarded, from its access log.
struct FrontRequest {
  std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
  std::string connection;  // nginx's serial number of the client connection
  std::string method;
  std::string path;      // without the query
  int status = 0;
  std::string accept_encoding;  // "-" when the request named none
  // Sent by the product's HTTP/2 path: HTTP/2, and (for bodies read into memory) the codings
  // that path asks for, which curl's list (with zstd) is not.
  bool ours_h2() const;
};
// The requests whose path starts with `path_prefix`, oldest first, from line `from_line` of
// the log on (0: all); `lines` (when given) receives the log's line count.
std::vector<FrontRequest> tls_front_requests(const Homeserver& hs, std::string_view path_prefix,
                                             size_t from_line = 0, size_t* lines = nullptr);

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
