// The OAuth layer against the auth stand-in and a Synapse that delegates its authentication
// to it: discovery through the homeserver, registration, both grants, refresh through the
// Matrix client, and the QR sign-in of a new device with a signed-in device of our own.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/matrix/client.h"
#include "platform/matrix/oauth/auth_code.h"
#include "platform/matrix/oauth/device_grant.h"
#include "platform/matrix/oauth/login.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/matrix/oauth/qr/qr_login.h"
#include "platform/matrix/oauth/registration.h"
#include "platform/matrix/oauth/scopes.h"
#include "platform/matrix/oauth/tokens.h"
#include "platform/runtime/task.h"
#include "session/signin/support/qr_counterpart.h"
#include "session/signin/support/standin.h"
#include "support/temp_dir.h"

namespace mvx::matrix::oauth {
namespace {

using testutil::DelegatedStack;

// Registered as the redirect URI and used again in the authorization request. OAuth servers match
// the two, so both places must take the value from this constant.
constexpr const char* kRedirect = "raveda.quorvel.call.desktop:/oidc-callback";

// Each call starts a new deadline, so a test that passes ctx() to every step gives each one its
// own 30 seconds (30 * 1000 ms) rather than sharing one budget across the test.
Context ctx(int seconds = 30) { return Context::background().with_timeout(Millis(seconds * 1000)); }

class OAuthIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = DelegatedStack::from_env();
    ASSERT_TRUE(s.ok()) << s.error().message;
    stack = new DelegatedStack(*s);
  }
  static void TearDownTestSuite() { delete stack; }

  void SetUp() override {
    ASSERT_TRUE(stack->clear_faults().ok());
    ASSERT_TRUE(stack->set_config({{"access_token_ttl", 300}, {"device_interval", 0}}).ok());
  }

  // Uses EXPECT because a fatal assertion cannot return from a function with a result. On failure
  // the test is marked failed and goes on with empty metadata.
  AuthServerMetadata metadata() {
    auto m = discover_metadata(ctx(), http, stack->homeserver_url);
    EXPECT_TRUE(m.ok()) << m.error().message;
    return m.ok() ? *m : AuthServerMetadata{};
  }
  // Registers a new client on every call. Passing false for device_code gives a client without the
  // device grant, which the refusal test relies on. A failed registration yields an empty id.
  std::string register_app(const AuthServerMetadata& m, bool device_code = true) {
    ClientMetadata cm;
    cm.client_name = "Morvex Desktop";
    cm.client_uri = stack->standin_url + "/";
    cm.redirect_uris = {kRedirect};
    cm.device_code = device_code;
    auto reg = register_client(ctx(), http, m, cm.to_json().value());
    EXPECT_TRUE(reg.ok()) << reg.error().message;
    return reg.ok() ? reg->client_id : "";
  }
  // Returns null when the build fails. Each caller passes its own subdirectory, so no two clients
  // share a store.
  std::shared_ptr<Client> new_client(const std::filesystem::path& dir) {
    auto c = Client::build(ctx(), {.homeserver_url = stack->homeserver_url, .store_dir = dir});
    EXPECT_TRUE(c.ok()) << c.error().message;
    return c.ok() ? *c : nullptr;
  }

  static DelegatedStack* stack;
  http::Client http;
  testutil::TempDir dir;
};
DelegatedStack* OAuthIntegration::stack = nullptr;

TEST_F(OAuthIntegration, DiscoversTheIssuerThroughTheHomeserverAndDirectly) {
  AuthServerMetadata via_hs = metadata();
  EXPECT_EQ(via_hs.issuer, stack->standin_url + "/");
  EXPECT_EQ(via_hs.device_authorization_endpoint, stack->standin_url + "/connect/device_authorization");
  EXPECT_TRUE(via_hs.supports_grant(kGrantDeviceCode));
  // The issuer learned through the homeserver is asked directly this time, and both routes must
  // lead to the same token endpoint.
  auto direct = fetch_issuer_metadata(ctx(), http, via_hs.issuer);
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(direct->token_endpoint, via_hs.token_endpoint);
  // A homeserver without the OAuth API is told apart from a network failure.
  auto none = discover_metadata(ctx(), http, stack->standin_url);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message.find("does not offer OAuth"), std::string::npos) << none.error().message;
}

TEST_F(OAuthIntegration, DeviceGrantSignsInAndRefreshesThroughTheClient) {
  AuthServerMetadata m = metadata();
  std::string client_id = register_app(m);
  const std::string user = testutil::unique_localpart("dg");
  auto auth = request_device_authorization(ctx(), http, *m.device_authorization_endpoint, client_id,
                                           matrix_scope("DGDEVICE01"));
  ASSERT_TRUE(auth.ok()) << auth.error().message;
  // A single poll before anyone approves: waiting for the user is an ok result with state Pending,
  // not an error.
  auto first = poll_device_token(ctx(), http, m.token_endpoint, client_id, auth->device_code);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->state, DevicePoll::State::Pending);

  // Approval arrives while wait_for_device_token polls.
  std::thread approver([&] {
    // The delay gives the wait on the main thread time to start polling, so the approval lands in
    // the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(stack->approve_device(*auth->verification_uri_complete, user).ok());
  });
  auto tokens = wait_for_device_token(ctx(), http, m.token_endpoint, client_id, *auth);
  // Joined before the next assertion, because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  approver.join();
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  EXPECT_EQ(device_id_from_scope(tokens->scope), "DGDEVICE01");

  // Set only after the first tokens were issued under the 300 seconds from SetUp. Those stay valid
  // for building the session, and only the tokens from the refresh below live for one second.
  ASSERT_TRUE(stack->set_config({{"access_token_ttl", 1}}).ok());
  auto session = session_from_tokens(ctx(), http, stack->homeserver_url, m, client_id, *tokens);
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_EQ(session->user_id.str(), stack->user_id(user));
  EXPECT_EQ(session->device_id, "DGDEVICE01");
  ASSERT_TRUE(session->oauth.has_value());
  EXPECT_EQ(session->oauth->token_endpoint, m.token_endpoint);

  // The client renews an expired token at the authorization server and says so.
  auto refreshed = refresh_tokens(ctx(), http, m.token_endpoint, client_id, *tokens->refresh_token);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;  // tokens with a 1 s lifetime
  // Keeps the user, device and OAuth details of the real session and swaps in both new tokens
  // together, so the client starts with an access token about to expire and the refresh token
  // issued with it.
  Session short_lived = *session;
  short_lived.access_token = refreshed->access_token;
  short_lived.refresh_token = refreshed->refresh_token;
  auto client2 = new_client(dir.path() / "store2");
  ASSERT_TRUE(client2->restore_session(ctx(), short_lived).ok());
  // Subscribed before the request that triggers the renewal, so its notice is waiting when
  // try_recv looks for it without blocking.
  auto changes2 = client2->session_changes();
  // 1300 ms outlasts the one-second lifetime, so whoami starts with an expired token and can
  // succeed only through a renewal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  auto me = client2->whoami(ctx());
  ASSERT_TRUE(me.ok()) << me.error().message;
  EXPECT_EQ(me->device_id, "DGDEVICE01");
  EXPECT_NE(client2->access_token(), refreshed->access_token);
  auto note = changes2.try_recv();
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(std::holds_alternative<SessionChange>(*note));
}

TEST_F(OAuthIntegration, DeviceGrantDeniedAndExpiredEndTheWait) {
  AuthServerMetadata m = metadata();
  std::string client_id = register_app(m);
  auto denied = request_device_authorization(ctx(), http, *m.device_authorization_endpoint, client_id,
                                             matrix_scope("DENYME0001"));
  ASSERT_TRUE(denied.ok());
  ASSERT_TRUE(stack->approve_device(denied->user_code, "nobody", /*deny=*/true).ok());
  auto r = wait_for_device_token(ctx(), http, m.token_endpoint, client_id, *denied);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().errcode, "access_denied");

  ASSERT_TRUE(stack->set_config({{"device_expires_in", 1}}).ok());
  auto expiring = request_device_authorization(ctx(), http, *m.device_authorization_endpoint, client_id,
                                               matrix_scope("EXPIRE0001"));
  // Restored before the result is checked: the lifetime was needed only while the grant was
  // issued, and a failing ASSERT must not leave one second in force for later tests.
  ASSERT_TRUE(stack->set_config({{"device_expires_in", 600}}).ok());
  ASSERT_TRUE(expiring.ok());
  auto started = Clock::now();
  auto e = wait_for_device_token(ctx(), http, m.token_endpoint, client_id, *expiring);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().errcode, "expired_token");
  // The context would allow 30 seconds, so ending within 5 shows that the grant's own expiry
  // stopped the wait, not the deadline.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

  // A client registered without the device grant is refused by the server.
  std::string code_only = register_app(m, /*device_code=*/false);
  auto refused = request_device_authorization(ctx(), http, *m.device_authorization_endpoint, code_only,
                                              matrix_scope("NOPE000001"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().errcode, "unauthorized_client");
}

TEST_F(OAuthIntegration, AuthorizationCodeWithPkceSignsIn) {
  AuthServerMetadata m = metadata();
  std::string client_id = register_app(m, false);
  const std::string user = testutil::unique_localpart("ac");
  auto req = build_authorization_request(m, client_id, kRedirect);
  ASSERT_TRUE(req.ok());
  // Plays the user's browser: signs the user in at the authorization URL and hands back the
  // redirect that finish_authorization reads.
  auto redirect = stack->authorize(req->url, user);
  ASSERT_TRUE(redirect.ok()) << redirect.error().message;

  // The redirect of another attempt is refused before anything is exchanged.
  AuthorizationRequest other = *req;
  other.state = "another";
  // The code must survive this refusal. It works once, so an exchange here would make the real
  // attempt below fail.
  EXPECT_FALSE(finish_authorization(ctx(), http, m, client_id, other, *redirect).ok());

  auto tokens = finish_authorization(ctx(), http, m, client_id, *req, *redirect);
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  auto session = session_from_tokens(ctx(), http, stack->homeserver_url, m, client_id, *tokens);
  ASSERT_TRUE(session.ok()) << session.error().message;
  // The device id was already fixed in the request, before sign-in, and the session must carry the
  // same one.
  EXPECT_EQ(session->device_id, req->device_id);

  // The code works once.
  auto again = finish_authorization(ctx(), http, m, client_id, *req, *redirect);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().errcode, "invalid_grant");

  // Revocation ends the session on the homeserver too.
  ASSERT_TRUE(revoke_token(ctx(), http, *m.revocation_endpoint, client_id, *tokens->refresh_token).ok());
  // The refresh token was the one revoked, yet the access token issued with it must stop working
  // at the homeserver as well.
  auto gone = whoami_with(ctx(), http, stack->homeserver_url, tokens->access_token);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().errcode, "M_UNKNOWN_TOKEN");
}

// Both results start as errors, so a run that ends before the QR code is ready reports "not run"
// for the counterpart.
struct QrRun {
  std::vector<QrProgress::Kind> kinds;
  Result<QrLoginResult> result = Error("not run");
  Result<testutil::QrCounterpartResult> counterpart = Error("not run");
};

// Runs a QR sign-in of `client` with the counterpart; `type_code` turns the shown check code
// into the one the user "types".
QrRun run_qr(const DelegatedStack& stack, std::shared_ptr<Client> client, const testutil::QrCounterpartOptions& opts,
             std::function<uint8_t(uint8_t)> type_code = [](uint8_t c) { return c; }) {
  ClientMetadata cm;
  cm.client_name = "Morvex Desktop";
  cm.client_uri = stack.standin_url + "/";
  cm.redirect_uris = {kRedirect};
  cm.device_code = true;
  auto http = std::make_shared<const http::Client>();
  QrLogin login(client, http, cm.to_json().value());
  login.set_rendezvous_poll_interval(Millis(100));
  login.set_server_name(stack.server_name);
  // Subscribed before the task starts; otherwise the first steps, which the tests compare in
  // order, could be missed.
  auto progress = login.subscribe();
  QrRun run;
  auto task = rt::spawn([&](const Context& c) { return login.run(c); }, ctx(60));
  std::optional<rt::Task<Result<testutil::QrCounterpartResult>>> other;
  // Carries the check code from the counterpart's task to this loop, standing in for the user
  // reading it off the other device.
  std::promise<uint8_t> shown;
  auto shown_code = shown.get_future();
  for (;;) {
    auto item = progress.recv(ctx(60));
    if (!item) break;
    auto* shared = std::get_if<QrProgressPtr>(&*item);
    if (!shared) continue;
    const QrProgress* p = shared->get();
    run.kinds.push_back(p->kind);
    if (p->kind == QrProgress::Kind::QrReady) {
      // Copied because the counterpart's task uses the data after this loop has moved on to later
      // progress items.
      Bytes data = p->qr_data;
      other.emplace(rt::spawn(
          [&stack, data, opts, &shown](const Context& c) {
            return testutil::run_qr_counterpart(c, stack, data, opts, [&](uint8_t code) { shown.set_value(code); });
          },
          ctx(60)));
    } else if (p->kind == QrProgress::Kind::QrScanned) {
      // get() blocks until the counterpart has shown its code. Then type_code decides whether the
      // new device receives that code or a wrong one.
      EXPECT_TRUE(p->check_code->send(type_code(shown_code.get())).ok());
    } else if (p->kind == QrProgress::Kind::Done) {
      break;
    }
  }
  run.result = task.join(ctx(60));
  if (other) {
    // After a failed login the counterpart may still be waiting for a peer that has gone, so it is
    // aborted first. It is joined in either case, since its task refers to the local promise.
    if (!run.result.ok()) other->abort();
    run.counterpart = other->join(ctx(60));
  }
  return run;
}

TEST_F(OAuthIntegration, QrLoginWithASignedInDeviceOverTheHomeserversRendezvous) {
  const std::string user = testutil::unique_localpart("qr");
  auto client = new_client(dir.path() / "qr-store");
  QrRun run = run_qr(*stack, client, {.user = user});
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  using K = QrProgress::Kind;
  // The whole sequence is compared, so a skipped, repeated or reordered step fails the test.
  EXPECT_EQ(run.kinds, (std::vector<K>{K::Starting, K::QrReady, K::QrScanned, K::WaitingForToken,
                                       K::SyncingSecrets, K::Done}));
  ASSERT_TRUE(run.counterpart.ok()) << run.counterpart.error().message;
  EXPECT_TRUE(run.counterpart->success_seen);
  ASSERT_TRUE(run.result->secrets.has_value());
  EXPECT_EQ(run.result->secrets->master_key, "bWFzdGVy");

  // The new device is signed in as the counterpart's user, on the device id it asked for.
  auto me = client->whoami(ctx());
  ASSERT_TRUE(me.ok()) << me.error().message;
  EXPECT_EQ(me->user_id.str(), stack->user_id(user));
  // The expected id comes from the protocol message the counterpart received, which ties the
  // finished session to the device the new client announced.
  EXPECT_EQ(me->device_id, matrix::string_member(run.counterpart->protocol, "device_id"));
  EXPECT_TRUE(client->session()->is_oauth());
}

TEST_F(OAuthIntegration, QrLoginFailures) {
  struct Case {
    const char* name;
    testutil::QrCounterpartOptions opts;
    std::function<uint8_t(uint8_t)> type_code;
    const char* error_part;
  };
  const std::string user = testutil::unique_localpart("qf");
  // The wrong code is the shown one plus one, modulo 100: 42 becomes 43 and 99 becomes 0, so it
  // always differs yet stays in the two-digit range. The other cases type the right code, so their
  // failure comes from the option set.
  const Case cases[] = {
      {"wrong check code", {.user = user}, [](uint8_t c) { return static_cast<uint8_t>((c + 1) % 100); },
       "check code does not match"},
      {"declined", {.user = user, .decline = true}, [](uint8_t c) { return c; }, "declined"},
      {"other homeserver", {.user = user, .offered_homeserver = "https://elsewhere.example"},
       [](uint8_t c) { return c; }, "another homeserver"},
      {"denied at the server", {.user = user, .deny_at_server = true}, [](uint8_t c) { return c; }, "access_denied"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new client and store for each case (qf0, qf1 and so on), so nothing from one failed
    // sign-in reaches the next.
    auto client = new_client(dir.path() / ("qf" + std::to_string(i++)));
    QrRun run = run_qr(*stack, client, c.opts, c.type_code);
    ASSERT_FALSE(run.result.ok()) << c.name;
    EXPECT_NE(run.result.error().message.find(c.error_part), std::string::npos)
        << c.name << ": " << run.result.error().message;
    // Whichever step failed, the client must not be left holding a session.
    EXPECT_FALSE(client->logged_in()) << c.name;
  }
}

}  // namespace
}  // namespace mvx::matrix::oauth
