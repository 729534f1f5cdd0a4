// A user signed into a headless application the way the app's sign-in flows do (fresh store,
// password login, commit), with sync started through the dispatcher and the encryption engine
// running: what a test needs to send into and read from truly encrypted rooms.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/keychain/fake_keychain.h"
#include "platform/settings/settings.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/storecrypto.h"
#include "session/token_persister.h"
#include "support/dispatch_harness.h"
#include "support/tls_front_check.h"
#include "sync/client_sync.h"
#include "sync/encryption_slot.h"
#include "sync/engine.h"
#include "platform/matrix/integration_support.h"

namespace mvx::testutil {

// The process-wide pieces a signed-in application reads: a keychain (answered, for tests that
// look into it), settings naming the homeserver (`adjust` may change more of them), and sync
// timings short enough for tests.
inline std::shared_ptr<keychain::FakeKeychain> use_homeserver_with_engine(
    const matrix::tesths::Homeserver& hs, const std::function<void(settings::Settings&)>& adjust = {}) {
  using namespace std::chrono_literals;
  auto kc = std::make_shared<keychain::FakeKeychain>();
  session::storecrypto::set_keychain(kc);
  auto s = settings::defaults();
  s.homeserver_url = hs.base_url;
  if (adjust) adjust(s);
  settings::set_current(s);
  sync::set_engine_timings({.heartbeat_period = 1s,
                            .health_poll = 500ms,
                            .invite_sweep_period = 1h,
                            .backoff_unit = 100ms,
                            .service_poll_timeout = 1500ms,
                            .raw_poll_timeout = 1500ms,
                            .request_deadline = 20s});
  return kc;
}

// Signs `user` into `h` the way the app's sign-in flows do (fresh store, password login,
// commit), without starting sync; the client (null, with the test failed, when a step failed).
inline std::shared_ptr<matrix::Client> sign_in_app(DispatchHarness& h, const matrix::tesths::TestUser& user) {
  using namespace std::chrono_literals;
  auto ctx = [] { return Context::background().with_timeout(60s); };
  auto prep = session::prepare_fresh_signin(ctx(), h.handle);
  EXPECT_TRUE(prep.ok()) << (prep.ok() ? "" : prep.error().message);
  if (!prep.ok()) return nullptr;
  auto login = prep->client->login_password(ctx(), user.localpart, user.password);
  EXPECT_TRUE(login.ok()) << (login.ok() ? "" : login.error().message);
  auto committed = session::commit_signin(ctx(), h.handle, prep->client, prep->epoch);
  EXPECT_TRUE(committed.ok()) << (committed.ok() ? "" : committed.error().message);
  if (!login.ok() || !committed.ok()) return nullptr;
  mark_signed_in(*prep->client);
  return prep->client;
}

// start_sync through the dispatcher, then waits (60 s) until the encryption engine started;
// false, with the test failed, when either did not happen.
inline bool start_sync_with_engine(DispatchHarness& h) {
  using namespace std::chrono_literals;
  auto started = h.call("start_sync", nlohmann::ordered_json::object(), {}, 30s);
  EXPECT_TRUE(started.ok) << started.error();
  if (!started.ok) return false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (sync::encryption_start_state(h.state) != sync::EncryptionStart::Started) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the encryption engine did not start";
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Signs `user` into `h` and starts sync; answers the client once the engine has started
// (null, with the test failed, when any step did not work out).
inline std::shared_ptr<matrix::Client> sign_in_with_engine(DispatchHarness& h, const matrix::tesths::TestUser& user) {
  auto client = sign_in_app(h, user);
  if (!client || !start_sync_with_engine(h)) return nullptr;
  return client;
}

// A new user of `hs` (its name made from `prefix`, its account in `user`), signed in as
// sign_in_with_engine does, the process pointed at `hs` first.
inline std::shared_ptr<matrix::Client> sign_up_with_engine(DispatchHarness& h, const matrix::tesths::Homeserver& hs,
                                                           std::string_view prefix, matrix::tesths::TestUser& user) {
  use_homeserver_with_engine(hs);
  auto made = matrix::tesths::register_user(matrix::tesths::test_ctx(), hs, prefix);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
  if (!made.ok()) return nullptr;
  user = *made;
  return sign_in_with_engine(h, user);
}

// What a test's end does to the signed-in application: its session's tasks and client go.
inline void sign_out_for_test_end(DispatchHarness& h) {
  session::bump_auth_epoch();
  session::abort_token_persister(h.state);
  sync::shutdown_sync(h.state);
  session::set_client(h.state, nullptr);
}

}  // namespace mvx::testutil
