// The encryption engine of the installed client without a homeserver: one engine per client
// and nonce, released with every change of the client slot, the room store's hook and the
// backup pull following it, and the background start's failure line.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/sync/encryption_hook.h"
#include "session/client_access.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"
#include "sync/encryption_slot.h"
#include "sync/event_reading.h"
#include "sync/latest_echo.h"

namespace mvx::sync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "syt_wiring_token_never_printed";

Context tctx() { return Context::background().with_timeout(20s); }

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class EncryptionSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_encryption_release_hook();
    client = offline_client("store-a", "@wiring:localhost", "WIRINGDEV");
    ASSERT_TRUE(client);
    session::set_client(state, client);
  }
  void TearDown() override {
    session::set_client(state, nullptr);
    if (client) forget_client_sync(client.get());
  }

  // A signed-in client whose homeserver refuses every connection (nothing listens there).
  std::shared_ptr<matrix::Client> offline_client(const std::string& dir, const std::string& user,
                                                 const std::string& device) {
    auto c = matrix::Client::build(tctx(), {.homeserver_url = "http://127.0.0.1:9", .store_dir = tmp.path() / dir});
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    if (!c.ok()) return nullptr;
    auto s = (*c)->restore_session(tctx(), matrix::Session{*matrix::UserId::parse(user), device, kToken, std::nullopt, std::nullopt});
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return *c;
  }

  uint64_t nonce() { return session::client_from_with_nonce(state).value().first; }

  std::shared_ptr<matrix::sync::RoomStore> rooms() { return rooms_for(tctx(), client).value(); }

  testutil::TempDir tmp;
  app::AppState state;
  std::shared_ptr<matrix::Client> client;
};

TEST_F(EncryptionSlotTest, OneEngineForClientAndNonceClosedWhenTheSlotChanges) {
  // What sync delivered before the engine existed is kept by the store's collecting hook.
  auto collector = std::dynamic_pointer_cast<matrix::sync::CollectingEncryptionHook>(rooms()->encryption_hook());
  ASSERT_TRUE(collector);
  matrix::sync::EncryptionSyncData early;
  early.device_lists_changed = {"@peer:localhost"};
  ASSERT_TRUE(collector->on_encryption_sync(tctx(), early).ok());

  auto installed = encryption_for(tctx(), state);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EncryptionPtr first = *installed;
  EXPECT_EQ(encryption_for(tctx(), state).value(), first) << "the same engine for the same client and nonce";
  EXPECT_EQ(installed_encryption(state), first);
  EXPECT_EQ(&first->client(), client.get());
  EXPECT_TRUE(client->encryptor());
  EXPECT_EQ(rooms()->encryption_hook().get(), static_cast<matrix::sync::EncryptionSyncHook*>(&first->machine()));
  EXPECT_TRUE(collector->take(tctx()).device_lists_changed.empty()) << "the collected share went to the engine";
  // ... and once the engine kept it, the store's copy is gone: a later start finds nothing.
  matrix::sync::CollectingEncryptionHook next_start(client);
  EXPECT_TRUE(next_start.take(tctx()).device_lists_changed.empty());
  auto backup = room_key_backup_for(client.get());
  ASSERT_TRUE(backup);
  EXPECT_FALSE(backup->enabled()) << "no key backup in use yet";

  // A new nonce for the same client: the old engine is closed and let go, a new one follows.
  std::weak_ptr<matrix::e2ee::Encryption> first_weak = first;
  installed = Result<EncryptionPtr>(EncryptionPtr{});
  first.reset();
  session::reissue_client_nonce(state);
  EXPECT_TRUE(first_weak.expired()) << "the engine of the old nonce is gone with its threads";
  EXPECT_EQ(installed_encryption(state), nullptr);
  EXPECT_FALSE(backup->enabled());
  EXPECT_EQ(room_key_backup_for(client.get()), nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<matrix::sync::CollectingEncryptionHook>(rooms()->encryption_hook()))
      << "sync answers after the release are collected for the next engine";
  {
    // Between two engines nothing goes out: a message for an encrypted room must not leave
    // in the clear.
    auto left = client->encryptor();
    ASSERT_TRUE(left);
    auto refused = left->encrypt_if_needed(tctx(), matrix::RoomId::parse("!r:localhost").value(), "m.room.message",
                                           matrix::Json{{"body", "x"}});
    EXPECT_FALSE(refused.ok());
  }

  std::weak_ptr<matrix::e2ee::Encryption> second_weak = encryption_for(tctx(), state).value();
  EXPECT_FALSE(second_weak.expired());
  EXPECT_TRUE(room_key_backup_for(client.get()));

  // The client leaves the slot (logout, reset, demotion): its engine closes.
  session::set_client(state, nullptr);
  EXPECT_TRUE(second_weak.expired());
  EXPECT_EQ(room_key_backup_for(client.get()), nullptr);
  EXPECT_FALSE(encryption_for(tctx(), state).ok()) << "no client, no engine";
}

// The latest-message echoes belong to the session that noted them: a change of the slot
// (here the same user signed in again) empties them, and a result noted for another session
// changes nothing.
TEST_F(EncryptionSlotTest, EchoesGoWithTheSessionThatNotedThem) {
  matrix::sync::RoomInfo room;
  room.room_id = "!r:localhost";
  const std::string me = "@wiring:localhost";
  note_latest_echo(state, room.room_id, "txn1", "m.room.message", {{"msgtype", "m.text"}, {"body", "x"}});
  ASSERT_TRUE(latest_echo_of(me, room));
  auto again = offline_client("store-b", me, "WIRINGDEV2");
  ASSERT_TRUE(again);
  session::set_client(state, again);
  EXPECT_FALSE(latest_echo_of(me, room)) << "the echo outlived its session";
  note_latest_echo_state(state, room.room_id, "txn1", EchoState::Failed);
  EXPECT_FALSE(latest_echo_of(me, room));

  note_latest_echo(me, room.room_id, std::nullopt, "txn2", "m.room.message", {}, 1, 7);
  note_latest_echo_state(me, room.room_id, "txn2", EchoState::Failed, std::nullopt, 6);
  ASSERT_TRUE(latest_echo_of(me, room));
  EXPECT_EQ(latest_echo_of(me, room)->state, EchoState::Sending) << "another session's result was taken";
  note_latest_echo_state(me, room.room_id, "txn2", EchoState::Failed, std::nullopt, 7);
  EXPECT_EQ(latest_echo_of(me, room)->state, EchoState::Failed);
  session::set_client(state, nullptr);
  forget_client_sync(again.get());
  EXPECT_FALSE(latest_echo_of(me, room));
}

TEST_F(EncryptionSlotTest, ANonceTheSlotNoLongerHoldsGetsNoEngine) {
  const uint64_t old_nonce = nonce();
  session::reissue_client_nonce(state);
  auto stale = encryption_for(tctx(), state, old_nonce, client);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "не залогинен");
  EXPECT_EQ(installed_encryption(state), nullptr);

  // Another client under the current nonce is not the installed one either.
  auto other = offline_client("store-b", "@other:localhost", "OTHERDEV");
  ASSERT_TRUE(other);
  EXPECT_FALSE(encryption_for(tctx(), state, nonce(), other).ok());
  EXPECT_EQ(room_key_backup_for(other.get()), nullptr);
  forget_client_sync(other.get());
}

TEST_F(EncryptionSlotTest, StartFailureIsLoggedOnceWithoutTheTokenAndRetriedByTheNextStart) {
  testing::internal::CaptureStderr();
  auto e = ensure_encryption_started(tctx(), state, nonce(), client);
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_TRUE(eventually([&] { return encryption_start_state(state) == EncryptionStart::Failed; }));
  auto again = ensure_encryption_started(tctx(), state, nonce(), client);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *e) << "a retry starts the same engine again";
  EXPECT_TRUE(eventually([&] { return encryption_start_state(state) == EncryptionStart::Failed; }));
  const std::string printed = testing::internal::GetCapturedStderr();

  size_t lines = 0;
  for (size_t at = printed.find("[e2ee] start failed: "); at != std::string::npos;
       at = printed.find("[e2ee] start failed: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << printed;
  EXPECT_EQ(printed.find(kToken), std::string::npos);

  // A release while nothing runs leaves no start behind.
  session::set_client(state, nullptr);
  EXPECT_EQ(encryption_start_state(state), EncryptionStart::NotStarted);
}

}  // namespace
}  // namespace mvx::sync
