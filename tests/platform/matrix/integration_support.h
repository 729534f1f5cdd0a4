// Shared steps of the integration tests: the homeserver fixture and a signed-in client of a
// fresh test user.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "platform/matrix/client.h"
#include "support/temp_dir.h"
#include "support/tls_front_check.h"
#include "test_homeserver.h"

namespace mvx::matrix::tesths {

inline Context test_ctx(std::chrono::seconds limit = std::chrono::seconds(30)) {
  return Context::background().with_timeout(limit);
}

// The HTTP settings the application gives its Matrix client that decide the path: https
// origins that pick h2 go over the HTTP/2 path with the application's keep-alive (http:// ones
// through curl either way), as in a TLS run of a suite.
inline http::ClientOptions app_http_options() {
  http::ClientOptions o;
  o.http2_keepalive = http::Http2KeepAlive{
      .interval = std::chrono::seconds(15), .timeout = std::chrono::seconds(20), .while_idle = true};
  return o;
}

inline std::shared_ptr<Client> make_client(const std::string& url, const std::filesystem::path& store_dir) {
  auto c = Client::build(test_ctx(), {.homeserver_url = url, .store_dir = store_dir, .http = app_http_options()});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return c.ok() ? *c : nullptr;
}

struct SignedIn {
  TestUser user;
  std::shared_ptr<Client> client;
};

inline SignedIn sign_in_new_user(const Homeserver& hs, const std::filesystem::path& store_dir,
                                 std::string_view prefix, LoginOptions options = {},
                                 const std::string& url_override = {}) {
  SignedIn out;
  auto user = register_user(test_ctx(), hs, prefix);
  EXPECT_TRUE(user.ok()) << (user.ok() ? "" : user.error().message);
  if (!user.ok()) return out;
  out.user = *user;
  out.client = make_client(url_override.empty() ? hs.base_url : url_override, store_dir);
  if (!out.client) return out;
  auto s = out.client->login_password(test_ctx(), out.user.localpart, out.user.password, options);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
  if (s.ok()) testutil::mark_signed_in(*out.client);
  return out;
}

// A test against the stack named by MORVEX_TEST_HS_DIR, with a temporary directory for
// client stores.
class HomeserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
  }
  Homeserver m_hs;
  mvx::testutil::TempDir m_tmp;
};

}  // namespace mvx::matrix::tesths
