// Against a private homeserver whose access tokens live 2 s: a refreshed token is written back
// to the keychain, so the next start resumes with it (the old refresh token is used up), and a
// session the server ended raises "session-expired".
#include <thread>

#include <gtest/gtest.h>

#include "integration_support.h"
#include "session/stored_session.h"

namespace mvx::session::coretest {
namespace {

constexpr auto kPastLifetime = std::chrono::milliseconds(2600);

class RefreshIntegrationTest : public HomeserverTest {
 protected:
  std::string stored_access_token() {
    auto v = kc->peek(storecrypto::kSessionAccount);
    if (!v) return "";
    auto s = StoredSession::parse(*v);
    return s ? s->session.access_token : "";
  }
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }
};

TEST_F(RefreshIntegrationTest, RefreshedTokensSurviveARestart) {
  sign_in_new_user("refresh", /*refresh_token=*/true);
  auto client = client_from(state()).value();
  const std::string first = client->access_token().value_or("");
  ASSERT_EQ(stored_access_token(), first);
  std::this_thread::sleep_for(kPastLifetime);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client->whoami(test_ctx()).ok());  // renews the token on the way
  const std::string renewed = client->access_token().value_or("");
  ASSERT_NE(renewed, first);
  EXPECT_TRUE(eventually([&] { return stored_access_token() == renewed; }));
  // The persister writes its line after the store, before it lets the session lock go.
  { ASSERT_TRUE(state().auth_lock.lock(test_ctx())); }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[session] tokens refreshed → re-persisted"), std::string::npos);
  EXPECT_EQ(out.find(renewed), std::string::npos);
  client.reset();

  restart();
  auto restored = call("ensure_session");
  ASSERT_TRUE(restored.ok) << restored.error();
  ASSERT_EQ(restored.value, true);
  client = client_from(state()).value();
  std::this_thread::sleep_for(kPastLifetime);
  // The stored refresh token is the current one: the server renews it again.
  auto who = client->whoami(test_ctx());
  EXPECT_TRUE(who.ok()) << who.error().message;
}

TEST_F(RefreshIntegrationTest, AServerEndedSessionRaisesSessionExpired) {
  sign_in_new_user("expired", /*refresh_token=*/true);
  auto client = client_from(state()).value();
  // The device is logged out behind the client's back.
  http::Client raw;
  http::Request req;
  req.method = "POST";
  req.url = hs.base_url + "/_matrix/client/v3/logout";
  req.bearer = client->access_token().value_or("");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = "{}";
  ASSERT_TRUE(raw.send(test_ctx(), req).ok());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client->whoami(test_ctx()).ok());
  EXPECT_TRUE(h->shell.wait_event("session-expired", std::chrono::seconds(5)).has_value());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[session] unknown token → session-expired"),
            std::string::npos);
  EXPECT_TRUE(client_from(state()).ok()) << "the event is the only effect";
}

}  // namespace
}  // namespace mvx::session::coretest
