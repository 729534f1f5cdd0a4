// Shared pieces of the session-core tests: a headless application over a temporary data
// directory with a FakeKeychain as the process's keychain, offline clients, and a stop of the
// session's tasks at the end of each test.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/matrix/client.h"
#include "platform/settings/settings.h"
#include "session/auth_epoch.h"
#include "session/build_client.h"
#include "session/client_access.h"
#include "session/local_files.h"
#include "session/storecrypto.h"
#include "session/token_persister.h"
#include "support/dispatch_harness.h"

namespace mvx::session::coretest {

inline Context test_ctx(std::chrono::seconds limit = std::chrono::seconds(20)) {
  return Context::background().with_timeout(limit);
}

inline matrix::Session native_session(const std::string& user, const std::string& device, const std::string& token,
                                      std::optional<std::string> refresh = std::nullopt) {
  return matrix::Session{*matrix::UserId::parse(user), device, token, std::move(refresh), std::nullopt};
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kc = std::make_shared<keychain::FakeKeychain>();
    storecrypto::set_keychain(kc);
    use_homeserver("http://127.0.0.1:9");
    h = std::make_unique<testutil::DispatchHarness>(true);
    make_dirs(data());
  }
  void TearDown() override {
    stop_session();
    h.reset();
  }

  void use_homeserver(const std::string& url) {
    auto s = settings::defaults();
    s.homeserver_url = url;
    s.volq_base_url = volq_url;
    s.support_room_id = support_room;
    settings::set_current(s);
  }

  // Ends what a test left running: the token persister and the installed client.
  void stop_session() {
    if (!h) return;
    bump_auth_epoch();
    abort_token_persister(h->state);
    set_client(h->state, nullptr);
  }

  app::AppHandle& app() { return h->handle; }
  app::AppState& state() { return h->state; }
  std::filesystem::path data() const { return h->data_dir(); }
  std::filesystem::path store() const { return store_dir_path(data()); }

  // A client over the data directory's store (keyed as build_client would) or another dir.
  std::shared_ptr<matrix::Client> offline_client(const matrix::Session& session,
                                                 std::optional<std::filesystem::path> dir = std::nullopt) {
    auto c = matrix::Client::build(test_ctx(), matrix_client_config(dir.value_or(h->dir / "other-store"), std::nullopt));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    if (!c.ok()) return nullptr;
    auto s = (*c)->restore_session(test_ctx(), session);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return *c;
  }

  testutil::Answer call(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return h->call(cmd, std::move(args), {}, std::chrono::seconds(40));
  }

  std::shared_ptr<keychain::FakeKeychain> kc;
  std::unique_ptr<testutil::DispatchHarness> h;
  std::string volq_url = "http://127.0.0.1:9/volq";
  std::string support_room = "!support:localhost";
};

}  // namespace mvx::session::coretest
