// The fixture of the mail command tests: a headless dispatcher, a store key source that can
// fail, a signed-in client that never reaches a server, and direct access to the user's cache.
#pragma once

#include <gtest/gtest.h>

#include "mail/mail_cache.h"
#include "mail/mail_db.h"
#include "mail/mail_scope.h"
#include "mail/mail_wipes.h"
#include "mail_test_support.h"
#include "session/securekv_paths.h"
#include "session/storage/storage_test_support.h"
#include "session/store_key_source.h"
#include "support/dispatch_harness.h"

namespace mvx::mail::testing_support {

inline constexpr const char* kAlice = "@alice:example.org";

class MailCommandFixture : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  void SetUp() override {
    session::set_store_key_source([this](const Context&) -> Result<session::StoreKey> {
      ++key_calls;
      if (keychain_down) return Error(ErrorKind::Keychain, "keychain locked");
      return session::testing_support::fixed_key();
    });
  }
  void TearDown() override {
    wait_session_sweep();  // a read's sweep runs on after its answer
    session::set_store_key_source(nullptr);
  }

  void sign_in() {
    client = session::testing_support::offline_client(store_dir.path() / "matrix-store", kAlice);
    ASSERT_TRUE(client);
    session::testing_support::install_client(h.state, client);
  }
  std::filesystem::path db_path(const std::string& user = kAlice) const {
    return session::mail_cache_path(h.data_dir(), user);
  }
  std::filesystem::path attach(const std::string& user = kAlice) const {
    return session::mail_attach_dir(h.data_dir(), user);
  }
  // Runs `sql` on the signed-in user's cache, opening it the way the commands do.
  void seed(const std::string& sql) {
    ASSERT_TRUE(ensure_mail_key(test_ctx(), h.state));
    auto access = DbAccess::take(test_ctx(), h.state.mail_cache, Lane::Write);
    ASSERT_TRUE(access.ok());
    auto conn = access->ensure(test_ctx(), db_path());
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    exec_ok(**conn, sql);
  }
  int64_t scalar(const std::string& sql) {
    auto access = DbAccess::take(test_ctx(), h.state.mail_cache, Lane::Read);
    EXPECT_TRUE(access.ok());
    auto conn = access->ensure(test_ctx(), db_path());
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? query_int(**conn, sql) : -1;
  }
  testutil::Answer call(const std::string& cmd, json args = json::object()) { return h.call(cmd, std::move(args)); }
  uint64_t epoch() const { return h.state.mail_cache.epoch(); }

  testutil::DispatchHarness h;
  testutil::TempDir store_dir;
  std::shared_ptr<matrix::Client> client;
  int key_calls = 0;
  bool keychain_down = false;
};

}  // namespace mvx::mail::testing_support
