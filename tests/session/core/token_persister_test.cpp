// The token persister: refreshed tokens written back under auth_lock, "session-expired" on an
// unknown token, the epoch rules, and the re-persist after falling behind the change stream.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "core_support.h"
#include "test_server.h"
#include "session/stored_session.h"

namespace mvx::session::coretest {
namespace {

// A homeserver that renews tokens (tok-1, tok-2, ...) and rejects every whoami as unknown.
class FakeHomeserver {
 public:
  FakeHomeserver()
      : server([this](const testutil::ReceivedRequest& r) {
          testutil::Reply reply;
          reply.headers = {{"Content-Type", "application/json"}};
          if (r.target.starts_with("/_matrix/client/v3/refresh")) {
            // Counting before the reply is built makes the n-th renewal hand out tok-n and ref-n,
            // so a test knows the token to expect from the number of refreshes it made. The
            // doubled braces in the format are literal ones.
            int n = ++renewals;
            reply.body = fmt::format(R"({{"access_token":"tok-{}","refresh_token":"ref-{}","expires_in_ms":60000}})", n, n);
          } else {
            reply.status = 401;
            reply.body = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token","soft_logout":false})";
          }
          return reply;
        }) {}
  std::string url() const { return server.url(""); }
  // Declared ahead of server, so the counter exists before the handler can be called and is still
  // there while the server is being destroyed.
  std::atomic<int> renewals{0};
  testutil::TestServer server;
};

class TokenPersisterTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    use_homeserver(hs.url());
  }
  // Each call takes a new epoch and spawns a new persister, but the client is built once; on later
  // calls the refresh argument has no effect. The bump precedes the spawn so that the persister
  // starts out with the current epoch.
  std::shared_ptr<matrix::Client> start(std::optional<std::string> refresh) {
    if (!client) client = offline_client(native_session("@p:hs", "DEVP", "tok-0", std::move(refresh)));
    epoch = bump_auth_epoch();
    spawn_token_persister(app(), client, epoch);
    return client;
  }
  bool persister_running() {
    auto g = state().token_persister.lock();
    // A persister that ended by itself can still have its entry here, so finding an entry is not
    // enough to say that it runs.
    return g->has_value() && !(*g)->second.finished();
  }
  // A missing item and one that does not parse both give an empty string, which equals none of the
  // awaited tokens, so a polling test just keeps waiting.
  std::string stored_token() {
    auto v = kc->peek(storecrypto::kSessionAccount);
    if (!v) return "";
    auto s = StoredSession::parse(*v);
    return s ? s->session.access_token : "";
  }
  // Looks 300 times with 10 ms between, about 3 s in all, and once more after the last sleep.
  // Polling is needed because the persister works apart from the test.
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 300; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  size_t expired_events() {
    size_t n = 0;
    for (const auto& e : h->shell.events())
      if (e.event == "session-expired") ++n;
    return n;
  }

  FakeHomeserver hs;
  std::shared_ptr<matrix::Client> client;
  uint64_t epoch = 0;
};

TEST_F(TokenPersisterTest, RefreshedTokensArePersisted) {
  start("ref-0");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client->refresh_access_token(test_ctx()).ok());
  ASSERT_TRUE(eventually([&] { return stored_token() == "tok-1"; }));
  ASSERT_TRUE(client->refresh_access_token(test_ctx()).ok());
  ASSERT_TRUE(eventually([&] { return stored_token() == "tok-2"; }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[session] tokens refreshed → re-persisted"), std::string::npos);
  // The access tokens of this test, tok-0 included, share this prefix, so one search covers them.
  EXPECT_EQ(out.find("tok-"), std::string::npos) << "no token in the log";
  EXPECT_TRUE(persister_running());
}

TEST_F(TokenPersisterTest, UnknownTokenRaisesSessionExpiredEachTime) {
  // Without a refresh token there is nothing to renew with, so the rejected whoami has to surface
  // as an expired session.
  start(std::nullopt);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(client->whoami(test_ctx()).ok());
  ASSERT_TRUE(eventually([&] { return expired_events() == 2; }));
  EXPECT_TRUE(persister_running());
  EXPECT_TRUE(client_from(state()).ok() == false) << "nothing is installed or torn down here";
}

TEST_F(TokenPersisterTest, AStaleEpochEndsThePersisterWithoutWriting) {
  start("ref-0");
  bump_auth_epoch();  // a new sign-in began
  testing::internal::CaptureStdout();
  // Supplies the notice on which the persister finds its epoch out of date. These tokens must not
  // reach the keychain, where a newer sign-in may already have saved its own.
  ASSERT_TRUE(client->refresh_access_token(test_ctx()).ok());
  ASSERT_TRUE(eventually([&] { return !persister_running(); }));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("стейл-эпоха (начался новый вход) → выхожу"),
            std::string::npos);
  EXPECT_EQ(kc->writes(storecrypto::kSessionAccount), 0);
}

TEST_F(TokenPersisterTest, AbortStopsOnlyAPersisterOfAnOlderEpoch) {
  abort_token_persister(state());  // empty: returns at once
  start("ref-0");
  abort_token_persister(state());  // same epoch: keeps running
  EXPECT_TRUE(persister_running());
  bump_auth_epoch();
  abort_token_persister(state());
  EXPECT_FALSE(state().token_persister.lock()->has_value());

  // A new spawn replaces (and stops) the previous one.
  start("ref-0");
  // The lambda confines the lock guard to this read, so it is released before
  // spawn_token_persister has to replace the entry.
  auto first = [&] {
    auto g = state().token_persister.lock();
    return (*g)->first;
  }();
  const uint64_t second_epoch = bump_auth_epoch();
  spawn_token_persister(app(), client, second_epoch);
  EXPECT_NE(first, second_epoch);
  EXPECT_EQ(state().token_persister.lock()->value().first, second_epoch);
}

TEST_F(TokenPersisterTest, FallingBehindReReadsAndPersistsTheCurrentTokens) {
  start("ref-0");
  {
    // Hold auth_lock so the persister stops after its first notice while 40 more arrive: more
    // than the stream keeps, so it loses some.
    auto auth = state().auth_lock.lock(test_ctx());
    ASSERT_TRUE(auth.ok());
    // One notice for the persister to take and wait with, then 40 to overrun the stream. The 41
    // renewals end at tok-41, the value awaited below.
    for (int i = 0; i < 41; ++i) ASSERT_TRUE(client->refresh_access_token(test_ctx()).ok());
    // Started while auth_lock is still held: once the lock is free, the persister could report the
    // lost notices before the capture is in place.
    testing::internal::CaptureStdout();
  }
  ASSERT_TRUE(eventually([&] { return stored_token() == "tok-41"; }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[session] token persister: пропущено уведомлений:"), std::string::npos);
  EXPECT_TRUE(persister_running()) << "the persister goes on listening";
  // Later rotations are still saved.
  ASSERT_TRUE(client->refresh_access_token(test_ctx()).ok());
  // The next renewal is the 42nd, so tok-42 in the keychain shows that ordinary notices are
  // handled again after the loss.
  EXPECT_TRUE(eventually([&] { return stored_token() == "tok-42"; }));
}

}  // namespace
}  // namespace mvx::session::coretest
