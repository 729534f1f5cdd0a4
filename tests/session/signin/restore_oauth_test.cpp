// Restoring an OAuth session at start (ensure_session) from the stored form that names only
// the client id and the tokens, as older versions and the legacy "session.json" keep it: the
// token endpoint is found in the server metadata and kept.
#include <gtest/gtest.h>

#include <fstream>

#include "session/signin/support/signin_fixture.h"
#include "session/stored_session.h"

namespace mvx::session::signintest {
namespace {

using nlohmann::json;

class OAuthRestore : public SigninTest {
 protected:
  // Signs `user` in, then leaves the process as after a restart: nothing installed, and the
  // stored session in the short form (client id and user only).
  std::string short_form_after_sign_in(const std::string& user) {
    device_grant_sign_in(user);
    auto stored = kc->peek(storecrypto::kSessionAccount);
    EXPECT_TRUE(stored.has_value());
    json full = json::parse(stored.value_or("{}"));
    EXPECT_TRUE(full.contains("token_endpoint"));
    bump_auth_epoch();
    abort_token_persister(state());
    set_client(state(), nullptr);
    return json{{"client_id", full["client_id"]}, {"user", full["user"]}}.dump();
  }

  void expect_restored_with_endpoint(const std::string& user) {
    auto restored = call("ensure_session");
    ASSERT_TRUE(restored.ok) << restored.error();
    EXPECT_EQ(restored.value, true);
    EXPECT_EQ(signed_in_user(), stack->user_id(user));
    auto me = call("whoami");
    ASSERT_TRUE(me.ok) << me.error();
    // The endpoint found is persisted with the session.
    auto stored = kc->peek(storecrypto::kSessionAccount);
    ASSERT_TRUE(stored.has_value());
    auto parsed = StoredSession::parse(*stored);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    ASSERT_TRUE(parsed->is_oauth());
    EXPECT_EQ(parsed->session.oauth->token_endpoint, stack->standin_url + "/connect/token");
    EXPECT_EQ(parsed->session.oauth->issuer, stack->standin_url + "/");
  }
};

TEST_F(OAuthRestore, ShortFormInTheKeychainFindsAndKeepsTheTokenEndpoint) {
  const std::string user = testutil::unique_localpart("short");
  const std::string short_form = short_form_after_sign_in(user);
  kc->seed(storecrypto::kSessionAccount, short_form);
  expect_restored_with_endpoint(user);
}

TEST_F(OAuthRestore, ShortFormFromTheLegacyFileIsMovedAndCompleted) {
  const std::string user = testutil::unique_localpart("legacy");
  const std::string short_form = short_form_after_sign_in(user);
  kc->erase(storecrypto::kSessionAccount);
  std::ofstream(session_path(data())) << short_form;
  expect_restored_with_endpoint(user);
}

TEST_F(OAuthRestore, AStoredIssuerOfAnotherServerIsRefused) {
  const std::string user = testutil::unique_localpart("issuer");
  json other = json::parse(short_form_after_sign_in(user));
  other["issuer"] = "https://other-auth.example/";
  kc->seed(storecrypto::kSessionAccount, other.dump());
  auto restored = call("ensure_session");
  ASSERT_FALSE(restored.ok);
  EXPECT_NE(restored.error().find("issuer"), std::string::npos) << restored.error();
  EXPECT_EQ(signed_in_user(), "");
}

}  // namespace
}  // namespace mvx::session::signintest
