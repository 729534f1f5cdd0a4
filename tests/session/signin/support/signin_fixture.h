// The fixture of the sign-in command tests: a headless application whose settings point at the
// auth stand-in (auth server and phone backend) and at the Synapse that delegates to it, a
// FakeKeychain as the process's keychain, and a stop of everything a sign-in left running.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/matrix/client.h"
#include "platform/settings/settings.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/local_files.h"
#include "session/session_types.h"
#include "session/signin/msc4108.h"
#include "session/storecrypto.h"
#include "session/token_persister.h"
#include "session/signin/support/standin.h"
#include "support/dispatch_harness.h"

namespace mvx::session::signintest {

inline Context test_ctx(int seconds = 30) { return Context::background().with_timeout(Millis(seconds * 1000)); }

class SigninTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testutil::DelegatedStack::from_env();
    ASSERT_TRUE(s.ok()) << s.error().message;
    stack = new testutil::DelegatedStack(*s);
  }
  static void TearDownTestSuite() {
    delete stack;
    stack = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(stack->clear_faults().ok());
    ASSERT_TRUE(stack->set_config({{"access_token_ttl", 300}, {"device_interval", 0}, {"device_expires_in", 600}}).ok());
    kc = std::make_shared<keychain::FakeKeychain>();
    storecrypto::set_keychain(kc);
    auto s = settings::defaults();
    s.homeserver_url = stack->homeserver_url;
    s.auth_origin = stack->standin_url;
    s.mail_origin = stack->standin_url;
    settings::set_current(s);
    h = std::make_unique<testutil::DispatchHarness>(true);
    make_dirs(h->data_dir());
  }

  void TearDown() override {
    signin::set_qr_data_observer({});
    if (!h) return;
    bump_auth_epoch();
    abort_msc_task(h->state);
    abort_token_persister(h->state);
    set_client(h->state, nullptr);
    h->state.pending_qr.lock()->reset();
    h->state.pending_oauth.lock()->reset();
    h->state.msc_check_code.lock()->reset();
    h.reset();
  }

  testutil::Answer call(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return h->call(cmd, std::move(args), {}, std::chrono::seconds(60));
  }

  app::AppState& state() { return h->state; }
  std::filesystem::path data() const { return h->data_dir(); }

  // The installed client's user id ("" when none).
  std::string signed_in_user() { return current_user_id(h->state).value_or(""); }
  uint64_t nonce() {
    auto g = h->state.client_slot.lock();
    return g->has_value() ? (*g)->generation : 0;
  }
  bool persister_running() {
    auto g = h->state.token_persister.lock();
    return g->has_value() && !g->value().second.finished();
  }

  // Signs `user` in through the device grant (qr_begin, approval, qr_poll).
  void device_grant_sign_in(const std::string& user) {
    auto begin = call("qr_begin");
    ASSERT_TRUE(begin.ok) << begin.error();
    ASSERT_TRUE(stack->approve_device(begin.value["verificationUrl"].get<std::string>(), user).ok());
    auto poll = call("qr_poll");
    ASSERT_TRUE(poll.ok) << poll.error();
    ASSERT_EQ(poll.value, "ok");
  }

  static testutil::DelegatedStack* stack;
  std::shared_ptr<keychain::FakeKeychain> kc;
  std::unique_ptr<testutil::DispatchHarness> h;
};
inline testutil::DelegatedStack* SigninTest::stack = nullptr;

}  // namespace mvx::session::signintest
