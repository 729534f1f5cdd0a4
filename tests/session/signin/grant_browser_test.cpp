// qr_begin / qr_poll (device grant) and start_login / finish_login (browser), through the
// dispatcher, against the auth stand-in and the delegated Synapse.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/http/http.h"
#include "platform/matrix/oauth/auth_code.h"
#include "platform/matrix/oauth/scopes.h"
#include "session/session_types.h"
#include "session/signin/device_grant.h"
#include "session/signin/support/signin_fixture.h"
#include "session/stored_session.h"

namespace mvx::session::signintest {
namespace {

using nlohmann::json;

// The form fields of the stand-in's last request to `path`.
json last_form(const json& requests, const std::string& path) {
  json out;
  for (const auto& r : requests)
    if (r["path"] == path && r.contains("form")) out = r["form"];
  return out;
}

class DeviceGrant : public SigninTest {};

TEST_F(DeviceGrant, SignsInOnceAndKeepsCodesOutOfTheLog) {
  const std::string user = testutil::unique_localpart("grant");
  EXPECT_EQ(call("qr_poll").error(), "нет ожидающего QR-входа");
  ASSERT_TRUE(stack->clear_requests().ok());

  ::testing::internal::CaptureStderr();
  auto begin = call("qr_begin");
  ASSERT_TRUE(begin.ok) << begin.error();
  const std::string url = begin.value["verificationUrl"];
  const std::string user_code = begin.value["userCode"];
  EXPECT_NE(url.find(user_code), std::string::npos) << "verification_uri_complete is preferred";
  EXPECT_EQ(begin.value["qrSvg"].get<std::string>().rfind("<svg", 0), 0u);
  EXPECT_EQ(call("qr_poll").value, "pending");
  ASSERT_TRUE(stack->approve_device(url, user).ok());
  auto ok = call("qr_poll");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok.ok) << ok.error() << "\n" << log;
  EXPECT_EQ(ok.value, "ok");

  // The client is installed and persisted as an OAuth session of the approving user.
  EXPECT_EQ(signed_in_user(), stack->user_id(user));
  EXPECT_TRUE(persister_running());
  auto stored = kc->peek(storecrypto::kSessionAccount);
  ASSERT_TRUE(stored.has_value());
  auto parsed = StoredSession::parse(*stored);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_TRUE(parsed->is_oauth());
  auto me = call("whoami");
  ASSERT_TRUE(me.ok) << me.error();
  EXPECT_EQ(me.value["userId"], stack->user_id(user));

  // What the auth server was sent: the endpoints of its metadata, form fields in order, the
  // Matrix scopes.
  auto requests = stack->requests();
  ASSERT_TRUE(requests.ok());
  json device_form = last_form(*requests, "/connect/device_authorization");
  ASSERT_EQ(device_form.size(), 2u);
  EXPECT_EQ(device_form[0][0], "client_id");
  EXPECT_EQ(device_form[1][0], "scope");
  const std::string scope = device_form[1][1];
  auto device = matrix::oauth::device_id_from_scope(scope);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->size(), 12u);
  EXPECT_EQ(me.value["deviceId"], *device);
  json token_form = last_form(*requests, "/connect/token");
  ASSERT_EQ(token_form.size(), 3u);
  EXPECT_EQ(token_form[0], json({"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}));
  EXPECT_EQ(token_form[1][0], "device_code");
  EXPECT_EQ(token_form[2][0], "client_id");

  // No code or token of this sign-in appears in what was logged.
  const std::string device_code = token_form[1][1];
  const std::string access = parsed->session.access_token;
  for (const std::string& secret : {user_code, device_code, access, *parsed->session.refresh_token})
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret leaked into the log:\n" << log;

  // A second poll of the same sign-in takes nothing out and installs nothing.
  const uint64_t before = nonce();
  EXPECT_EQ(call("qr_poll").error(), "нет ожидающего QR-входа");
  EXPECT_EQ(nonce(), before);
}

TEST_F(DeviceGrant, TokenEndpointAnswersMapToPollResults) {
  auto begin = call("qr_begin");
  ASSERT_TRUE(begin.ok) << begin.error();
  struct Case {
    json fault;
    bool ok;
    std::string expected;  // the answer, or a part of the error text
  };
  const Case cases[] = {
      {{{"status", 400}, {"body", {{"error", "access_denied"}}}}, true, "denied"},
      {{{"status", 400}, {"body", {{"error", "expired_token"}}}}, true, "expired"},
      {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}}, true, "error: invalid_grant"},
      {{{"status", 502}, {"raw", std::string(300, 'x')}}, false,
       "неожиданный ответ токен-эндпоинта (HTTP 502, не JSON). Возможно, сеть/прокси перехватывает 127.0.0.1. Тело: " +
           std::string(160, 'x')},
      {{{"status", 200}, {"body", {{"token_type", "Bearer"}}}}, false, "нет access_token"},
  };
  for (const auto& c : cases) {
    json rule = c.fault;
    rule["path"] = "/connect/token";
    rule["count"] = 1;
    ASSERT_TRUE(stack->add_fault(rule).ok());
    auto a = call("qr_poll");
    EXPECT_EQ(a.ok, c.ok) << c.fault.dump();
    EXPECT_EQ(c.ok ? a.value.get<std::string>() : a.error(), c.expected) << c.fault.dump();
  }
  // Every one of these left the sign-in pending.
  EXPECT_TRUE(state().pending_qr.lock()->has_value());
  EXPECT_EQ(call("qr_poll").value, "pending");
}

// The count of token requests the stand-in saw.
size_t token_polls(testutil::DelegatedStack& stack) {
  auto requests = stack.requests();
  EXPECT_TRUE(requests.ok());
  size_t n = 0;
  for (const auto& r : *requests) n += r["path"] == "/connect/token";
  return n;
}

// RFC 8628: the server's interval and expiry reach the UI, a poll before the interval is up
// does not reach the server, "slow_down" adds 5 s to the interval, and an expired code is not
// sent again.
TEST_F(DeviceGrant, PollsAtTheServersPaceAndStopsAtExpiry) {
  using namespace std::chrono_literals;
  // The grant's clock is stepped by hand: each step lands on a side of an interval or of the
  // expiry whatever the machine's load.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(std::chrono::steady_clock::now().time_since_epoch());
  signin::set_device_grant_clock([now] { return std::chrono::steady_clock::time_point(now->load()); });
  struct RestoreClock {
    ~RestoreClock() { signin::set_device_grant_clock({}); }
  } restore;
  auto step = [&](std::chrono::milliseconds by) { now->store(now->load() + by); };
  ASSERT_TRUE(stack->set_config({{"device_interval", 1}, {"device_expires_in", 3}}).ok());
  auto begin = call("qr_begin");
  ASSERT_TRUE(begin.ok) << begin.error();
  EXPECT_EQ(begin.value["interval"], 1);
  EXPECT_EQ(begin.value["expiresIn"], 3);
  ASSERT_TRUE(stack->clear_requests().ok());

  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("qr_poll").value, "pending");
  EXPECT_EQ(token_polls(*stack), 0u) << "polled before the interval was up";

  step(999ms);
  EXPECT_EQ(call("qr_poll").value, "pending");
  EXPECT_EQ(token_polls(*stack), 0u) << "polled before the interval was up";
  step(1ms);
  ASSERT_TRUE(stack->add_fault({{"path", "/connect/token"}, {"count", 1}, {"status", 400},
                                {"body", {{"error", "slow_down"}}}}).ok());
  EXPECT_EQ(call("qr_poll").value, "pending");
  EXPECT_EQ(token_polls(*stack), 1u);
  step(1100ms);
  EXPECT_EQ(call("qr_poll").value, "pending");
  EXPECT_EQ(token_polls(*stack), 1u) << "slow_down must lengthen the interval (to 6 s)";

  step(900ms);  // the 3 s of the code are up
  EXPECT_EQ(call("qr_poll").value, "expired");
  EXPECT_EQ(token_polls(*stack), 1u) << "an expired code is not sent";
  EXPECT_TRUE(state().pending_qr.lock()->has_value());
}

TEST_F(DeviceGrant, DeviceAuthorizationAnswers) {
  struct Case {
    json fault;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      // Only the body decides: a 500 with a usable body is accepted.
      {{{"status", 500}, {"body", {{"device_code", "dc"}, {"user_code", "U"}, {"verification_uri", "https://v/x"}}}},
       true, ""},
      {{{"status", 500}, {"raw", "<html>" + std::string(200, 'y')}}, false,
       "неожиданный ответ /oauth2/device (HTTP 500, не JSON). Возможно, корпоративная сеть/прокси перехватывает "
       "127.0.0.1 — обратитесь к ИТ, чтобы разрешить домен. Тело: <html>" + std::string(154, 'y')},
      {{{"status", 400}, {"body", {{"error", "invalid_client"}, {"error_description", ""}}}}, false,
       "сервер входа отклонил запрос: invalid_client"},
      {{{"status", 400}, {"body", {{"error", "invalid_scope"}, {"error_description", "нет"}}}}, false,
       "сервер входа отклонил запрос: invalid_scope — нет"},
      {{{"status", 200}, {"raw", R"({"user_code":"U"})"}, {"content_type", "application/json"}}, false,
       R"(device auth: {"user_code":"U"})"},
  };
  for (const auto& c : cases) {
    json rule = c.fault;
    rule["path"] = "/connect/device_authorization";
    rule["count"] = 1;
    ASSERT_TRUE(stack->add_fault(rule).ok());
    auto a = call("qr_begin");
    EXPECT_EQ(a.ok, c.ok) << c.fault.dump() << " → " << a.value.dump();
    if (c.ok) {
      EXPECT_EQ(a.value["verificationUrl"], "https://v/x") << "verification_uri stands in for the complete one";
      EXPECT_EQ(a.value["userCode"], "U");
    } else {
      EXPECT_EQ(a.error(), c.error);
      EXPECT_EQ(nonce(), 0u) << "a failed start leaves the process signed out";
    }
  }
}

TEST_F(DeviceGrant, AnotherSignInBetweenBeginAndTokensCancelsThePoll) {
  const std::string user = testutil::unique_localpart("cancel");
  auto begin = call("qr_begin");
  ASSERT_TRUE(begin.ok) << begin.error();
  ASSERT_TRUE(stack->approve_device(begin.value["verificationUrl"].get<std::string>(), user).ok());
  auto live = stack->control("GET", "tokens");
  ASSERT_TRUE(live.ok()) << live.error().message;
  bump_auth_epoch();  // a restore, or a newer sign-in that has not reached the entry yet
  EXPECT_EQ(call("qr_poll").value, "cancelled");
  EXPECT_EQ(nonce(), 0u);
  EXPECT_FALSE(kc->peek(storecrypto::kSessionAccount).value_or("").find("user_id") != std::string::npos);
  // The session the auth server made for the cancelled sign-in was ended again.
  EXPECT_EQ(stack->control("GET", "tokens").value_or(nlohmann::json()), *live);
}

// A poll that got its tokens but cannot complete the sign-in (here the homeserver cannot
// check the token) ends the session the auth server made for it.
TEST_F(DeviceGrant, APollThatFailsAfterItsTokensEndsTheirSession) {
  auto begin = call("qr_begin");
  ASSERT_TRUE(begin.ok) << begin.error();
  ASSERT_TRUE(stack->approve_device(begin.value["verificationUrl"].get<std::string>(),
                                    testutil::unique_localpart("unchecked"))
                  .ok());
  auto live = stack->control("GET", "tokens");
  ASSERT_TRUE(live.ok()) << live.error().message;
  ASSERT_TRUE(stack->add_fault({{"path", "/oauth2/introspect"}, {"status", 500}, {"count", 20}}).ok());
  auto poll = call("qr_poll");
  ASSERT_TRUE(stack->clear_faults().ok());
  ASSERT_FALSE(poll.ok) << poll.value.dump();
  EXPECT_EQ(poll.error().find(signin::kGrantSessionLeft), std::string::npos) << poll.error();
  EXPECT_EQ(nonce(), 0u);
  EXPECT_EQ(stack->control("GET", "tokens").value_or(nlohmann::json()), *live);
}

// The homeserver has no logout of its own for a session of the sign-in server: signing out
// revokes the session's token there, which ends the session on the homeserver and removes its
// device (the stand-in deletes it on the homeserver when it ends the session).
TEST_F(DeviceGrant, LogoutEndsTheSessionAtTheSignInServer) {
  const std::string user = testutil::unique_localpart("out");
  device_grant_sign_in(user);
  auto stored = kc->peek(storecrypto::kSessionAccount);
  ASSERT_TRUE(stored.has_value());
  auto parsed = StoredSession::parse(*stored);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const std::string token = parsed->session.access_token;
  const auto whoami_status = [&] {
    http::Client http;
    http::Request req;
    req.url = stack->homeserver_url + "/_matrix/client/v3/account/whoami";
    req.bearer = token;
    req.fail_on_status = false;
    auto resp = http.send(test_ctx(), req);
    return resp.ok() ? resp->status : -1;
  };
  ASSERT_EQ(whoami_status(), 200);
  ASSERT_TRUE(stack->clear_requests().ok());

  ::testing::internal::CaptureStdout();
  auto out = call("logout", {{"voluntary", true}, {"session", std::to_string(nonce())}});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.value, true);
  EXPECT_NE(printed.find("[session] server logout ok — device removed"), std::string::npos) << printed;
  EXPECT_EQ(whoami_status(), 401) << "the session still works on the homeserver";
  // The revocation names the refresh token and this client.
  auto requests = stack->requests();
  ASSERT_TRUE(requests.ok()) << requests.error().message;
  const json form = last_form(*requests, "/oauth2/revoke");
  ASSERT_EQ(form.size(), 3u) << requests->dump();
  EXPECT_EQ(form[0][0], "token");
  EXPECT_EQ(form[1], json({"token_type_hint", "refresh_token"}));
  EXPECT_EQ(form[2], json({"client_id", parsed->session.oauth->client_id}));
  EXPECT_EQ(signed_in_user(), "");
}

class BrowserSignIn : public SigninTest {
 protected:
  std::string start() {
    auto a = call("start_login");
    EXPECT_TRUE(a.ok) << a.error();
    return a.ok ? a.value.get<std::string>() : "";
  }
};

TEST_F(BrowserSignIn, AuthorizationCodeRoundTrip) {
  const std::string user = testutil::unique_localpart("web");
  EXPECT_EQ(call("finish_login", {{"callbackUrl", "raveda.quorvel.call.desktop:/oidc-callback?code=x&state=y"}}).error(),
            "нет начатого входа через браузер — начните вход заново");

  const std::string url = start();
  EXPECT_EQ(url.rfind(stack->standin_url + "/authorize?", 0), 0u) << url;
  EXPECT_NE(nonce(), 0u) << "the browser sign-in installs its client at the start";
  const uint64_t started_nonce = nonce();
  auto redirect = stack->authorize(url, user);
  ASSERT_TRUE(redirect.ok()) << redirect.error().message;

  // Without a state the redirect is not this sign-in's; the entry survives for the right one.
  auto no_state = call("finish_login", {{"callbackUrl", "raveda.quorvel.call.desktop:/oidc-callback?code=abc"}});
  EXPECT_EQ(no_state.error(),
            "это окно входа устарело (вход был начат заново) — завершите вход в последнем открытом окне браузера");
  auto done = call("finish_login", {{"callbackUrl", *redirect}});
  ASSERT_TRUE(done.ok) << done.error();
  EXPECT_EQ(signed_in_user(), stack->user_id(user));
  EXPECT_NE(nonce(), started_nonce) << "the UI's earlier session value turns stale";
  EXPECT_TRUE(persister_running());
  EXPECT_TRUE(kc->peek(storecrypto::kSessionAccount).has_value());
  EXPECT_FALSE(state().pending_oauth.lock()->has_value());
  EXPECT_EQ(call("finish_login", {{"callbackUrl", *redirect}}).error(),
            "нет начатого входа через браузер — начните вход заново");
}

// A sign-in whose code was exchanged but that cannot complete (the homeserver cannot check
// the new token) revokes the session the auth server made for it.
TEST_F(BrowserSignIn, AFinishThatFailsAfterTheExchangeEndsItsSession) {
  const std::string url = start();
  auto redirect = stack->authorize(url, testutil::unique_localpart("webfail"));
  ASSERT_TRUE(redirect.ok()) << redirect.error().message;
  auto live = stack->control("GET", "tokens");
  ASSERT_TRUE(live.ok()) << live.error().message;
  ASSERT_TRUE(stack->add_fault({{"path", "/oauth2/introspect"}, {"status", 500}, {"count", 20}}).ok());
  auto done = call("finish_login", {{"callbackUrl", *redirect}});
  ASSERT_TRUE(stack->clear_faults().ok());
  ASSERT_FALSE(done.ok);
  EXPECT_EQ(done.error().find(signin::kGrantSessionLeft), std::string::npos) << done.error();
  EXPECT_EQ(stack->control("GET", "tokens").value_or(nlohmann::json()), *live);
}

TEST_F(BrowserSignIn, RedirectsOfOlderStartsAreRefused) {
  const std::string user = testutil::unique_localpart("old");
  const std::string first = start();
  const std::string second = start();
  auto old_redirect = stack->authorize(first, user);
  ASSERT_TRUE(old_redirect.ok());
  EXPECT_EQ(call("finish_login", {{"callbackUrl", *old_redirect}}).error(),
            "это окно входа устарело (вход был начат заново) — завершите вход в последнем открытом окне браузера");

  // A device-grant start in between drops the browser sign-in altogether.
  auto redirect = stack->authorize(second, user);
  ASSERT_TRUE(call("qr_begin").ok);
  EXPECT_EQ(call("finish_login", {{"callbackUrl", *redirect}}).error(),
            "нет начатого входа через браузер — начните вход заново");
}

// A redirect with a valid code and state is still refused when it is not to our redirect URI
// or names another issuer (RFC 9207): nothing is exchanged and nobody is signed in.
TEST_F(BrowserSignIn, RedirectsToAnotherTargetOrFromAnotherIssuerAreRefused) {
  const std::string ours = "raveda.quorvel.call.desktop:/oidc-callback";
  const std::string user = testutil::unique_localpart("mixup");
  struct Case {
    std::function<std::string(std::string)> mutate;
    std::string refusal;
  } cases[] = {
      {[&](std::string r) { return "evil.example:/oidc-callback" + r.substr(ours.size()); }, "redirect URI"},
      {[&](std::string r) { return ours + "-x" + r.substr(ours.size()); }, "redirect URI"},
      {[&](std::string r) {
         auto at = r.find("iss=");
         return r.substr(0, at) + "iss=https%3A%2F%2Fevil.example%2F";
       },
       "iss"},
      {[&](std::string r) { return r.substr(0, r.find("&iss=")); }, "iss"},  // announced, then left out
  };
  for (const auto& c : cases) {
    auto redirect = stack->authorize(start(), user);
    ASSERT_TRUE(redirect.ok()) << redirect.error().message;
    ASSERT_EQ(redirect->rfind(ours + "?", 0), 0u) << *redirect;
    ASSERT_NE(redirect->find("&iss="), std::string::npos) << "the stand-in names its issuer";
    auto a = call("finish_login", {{"callbackUrl", c.mutate(*redirect)}});
    ASSERT_FALSE(a.ok) << c.mutate(*redirect);
    EXPECT_NE(a.error().find(c.refusal), std::string::npos) << a.error();
    EXPECT_EQ(signed_in_user(), "");
  }
}

TEST_F(BrowserSignIn, DeniedAtTheServerEndsTheSignIn) {
  const std::string url = start();
  auto redirect = stack->authorize(url, "nobody", /*deny=*/true);
  ASSERT_TRUE(redirect.ok());
  auto a = call("finish_login", {{"callbackUrl", *redirect}});
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.error().find("access_denied"), std::string::npos) << a.error();
  EXPECT_FALSE(state().pending_oauth.lock()->has_value()) << "a failed exchange needs a new start";
  EXPECT_EQ(call("finish_login", {{"callbackUrl", "not a url"}}).error(), "адрес возврата не разбирается как URL");
}

}  // namespace
}  // namespace mvx::session::signintest
