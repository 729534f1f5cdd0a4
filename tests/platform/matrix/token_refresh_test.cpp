// Against a private homeserver whose access tokens live 2 s: an expired token is renewed
// transparently, tokens that cannot be renewed are announced, and login tokens.
#include <thread>

#include <gtest/gtest.h>

#include "integration_support.h"
#include "platform/matrix/api_error.h"

namespace mvx::matrix {
namespace {

using namespace tesths;

// This is 600 ms more than the 2 s token lifetime, so a token issued just before the sleep has
// expired by the next request. A value under 2000 would let the old token through and the tests
// would see no renewal.
constexpr auto kPastLifetime = std::chrono::milliseconds(2600);

// Takes only what is already queued and never blocks, so call it after the request that should
// announce a change has returned. Items that are not a SessionChange, such as a lag marker, are
// skipped without a trace.
std::vector<SessionChange> drain(rt::Broadcast<SessionChange>::Receiver& rx) {
  std::vector<SessionChange> out;
  while (auto item = rx.try_recv())
    if (auto* c = std::get_if<SessionChange>(&*item)) out.push_back(*c);
  return out;
}

using TokenRefreshTest = HomeserverTest;

TEST_F(TokenRefreshTest, ExpiredTokenIsRenewedOnceForConcurrentRequests) {
  auto [user, client] =
      sign_in_new_user(m_hs, m_tmp / "store", "expire", LoginOptions{std::nullopt, std::nullopt, true});
  ASSERT_TRUE(client);
  // Subscribe before the token expires: a receiver sees only what is sent after it was made.
  auto rx = client->session_changes();
  std::string first_token = *client->access_token();
  std::this_thread::sleep_for(kPastLifetime);

  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. A slot stays ok unless its request failed.
  std::vector<Status> results(4, ok_status());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      auto who = client->whoami(test_ctx());
      if (!who) results[i] = who.error();
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message;

  EXPECT_NE(*client->access_token(), first_token);
  auto changes = drain(rx);
  // Four requests meet the same expired token, yet one change is announced: they must share a
  // single renewal instead of each starting its own.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SessionChange::TokensRefreshed>(changes[0].change));
}

TEST_F(TokenRefreshTest, ExpiredTokenWithoutRefreshTokenIsASoftLogout) {
  // The lambda lets the first client go before the second one takes over its session. It uses
  // EXPECT because ASSERT expands to a bare return, which does not compile in a lambda that
  // returns a Session; the made-up session only satisfies that return type.
  Session session = [&] {
    auto [user, client] =
        sign_in_new_user(m_hs, m_tmp / "first", "soft", LoginOptions{std::nullopt, std::nullopt, true});
    EXPECT_TRUE(client);
    return client ? *client->session() : Session{*UserId::parse("@x:y"), "D", "t", std::nullopt, std::nullopt};
  }();
  // With no refresh token the client has nothing to renew with, so the 401 has to reach the
  // caller.
  session.refresh_token.reset();
  auto client = make_client(m_hs.base_url, m_tmp / "second");
  ASSERT_TRUE(client->restore_session(test_ctx(), session).ok());
  auto rx = client->session_changes();
  std::this_thread::sleep_for(kPastLifetime);

  auto who = client->whoami(test_ctx());
  ASSERT_FALSE(who.ok());
  EXPECT_EQ(who.error().http_status, 401);
  EXPECT_TRUE(is_unknown_token(who.error()));
  EXPECT_TRUE(is_soft_logout(who.error()));
  auto changes = drain(rx);
  ASSERT_EQ(changes.size(), 1u);
  // The flag agrees with is_soft_logout on the error above; the revoked device below announces
  // false.
  EXPECT_EQ(changes[0], (SessionChange{SessionChange::UnknownToken{true}}));
}

TEST_F(TokenRefreshTest, RevokedDeviceAnnouncesUnknownToken) {
  auto [user, client] =
      sign_in_new_user(m_hs, m_tmp / "store", "revoke", LoginOptions{std::nullopt, std::nullopt, true});
  ASSERT_TRUE(client);
  auto rx = client->session_changes();
  // The device is signed out behind the client's back: its refresh token dies with it.
  http::Client raw;
  // Sent through a plain HTTP client so that the Matrix client does not notice the logout and
  // still holds both tokens. No sleep is needed, as the 401 comes from the revocation and not from
  // age.
  ASSERT_TRUE(raw.post_json(test_ctx(), m_hs.base_url + "/_matrix/client/v3/logout", Json::object(),
                            *client->access_token())
                  .ok());
  auto who = client->whoami(test_ctx());
  ASSERT_FALSE(who.ok());
  EXPECT_EQ(who.error().kind, ErrorKind::Http);
  EXPECT_EQ(who.error().http_status, 401);
  auto changes = drain(rx);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (SessionChange{SessionChange::UnknownToken{false}}));
}

TEST_F(TokenRefreshTest, LoginWithALoginTokenFromASignedInDevice) {
  auto [user, first] = sign_in_new_user(m_hs, m_tmp / "first", "token");
  ASSERT_TRUE(first);
  auto minted = first->request(test_ctx(), "POST", {"_matrix", "client", "v1", "login", "get_token"}, {},
                               Json::object());
  ASSERT_TRUE(minted.ok()) << minted.error().message;
  auto login_token = string_member(*minted, "login_token");
  ASSERT_TRUE(login_token.has_value());

  auto second = make_client(m_hs.base_url, m_tmp / "second");
  LoginOptions opts;
  opts.initial_device_display_name = "Token device";
  auto session = second->login_token(test_ctx(), *login_token, opts);
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_EQ(session->user_id.str(), user.user_id);
  // Same user but a new device: the login token must not hand over the first device's identity.
  EXPECT_NE(session->device_id, *first->device_id());
  // Reading the device back with the new session shows both that its access token works and that
  // the display name reached the server.
  auto device = second->request(test_ctx(), "GET", {"_matrix", "client", "v3", "devices", session->device_id});
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(string_member(*device, "display_name"), "Token device");

  // A login token is good once.
  auto third = make_client(m_hs.base_url, m_tmp / "third");
  auto again = third->login_token(test_ctx(), *login_token);
  ASSERT_FALSE(again.ok());
  // The login itself is refused with 403, unlike the 401 that a dead access token gets.
  EXPECT_EQ(again.error().http_status, 403);
  EXPECT_EQ(again.error().errcode, "M_FORBIDDEN");
}

}  // namespace
}  // namespace mvx::matrix
