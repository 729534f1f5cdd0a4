// The app's signed-in client decrypts through its encryption engine, against the test
// homeserver: Bob (a plain layer client with an engine of his own) writes into an encrypted
// room, Alice (signed in through the app, syncing with start_sync) sees the text in her room
// list preview; her logout closes the engine and a new sign-in gets a new one.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/keychain/fake_keychain.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/settings/settings.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/storecrypto.h"
#include "session/token_persister.h"
#include "support/dispatch_harness.h"
#include "support/engine_signin.h"
#include "sync/client_sync.h"
#include "sync/encryption_slot.h"
#include "sync/engine.h"
#include "sync/event_reading.h"

namespace mvx::sync {
namespace {

using namespace std::chrono_literals;
using matrix::tesths::test_ctx;
using OJson = nlohmann::ordered_json;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

class EncryptionWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    m_kc = testutil::use_homeserver_with_engine(m_hs);
  }

  void TearDown() override {
    if (m_bob_e2ee) m_bob_e2ee->close();
    testutil::sign_out_for_test_end(h);
  }

  // Alice signs in the way the app's sign-in flows do (fresh store, login, commit).
  std::shared_ptr<matrix::Client> sign_in_alice() {
    return testutil::sign_in_app(h, m_alice);
  }

  void start_sync_and_engine() {
    auto a = h.call("start_sync", OJson::object(), {}, 30s);
    ASSERT_TRUE(a.ok) << a.error();
    ASSERT_TRUE(installed_encryption(h.state)) << "start_sync installs the engine before syncing";
    ASSERT_TRUE(eventually([&] { return encryption_start_state(h.state) == EncryptionStart::Started; }))
        << "the engine's start (key upload) did not finish";
  }

  std::string preview_of(const std::string& room) {
    auto a = h.call("room_previews", {{"roomIds", {room}}}, {}, 30s);
    if (!a.ok || !a.value.is_array() || a.value.empty()) return "";
    return a.value[0].value("preview", "");
  }

  testutil::DispatchHarness h;
  matrix::tesths::Homeserver m_hs;
  std::shared_ptr<keychain::FakeKeychain> m_kc;
  testutil::TempDir m_dir_b;
  matrix::tesths::TestUser m_alice;
  std::shared_ptr<matrix::e2ee::Encryption> m_bob_e2ee;
};

TEST_F(EncryptionWiring, PreviewDecryptsAndLogoutClosesTheEngine) {
  auto alice_user = matrix::tesths::register_user(test_ctx(), m_hs, "wirealice");
  ASSERT_TRUE(alice_user.ok()) << alice_user.error().message;
  m_alice = *alice_user;
  auto alice = sign_in_alice();
  ASSERT_TRUE(alice);
  start_sync_and_engine();
  std::weak_ptr<matrix::e2ee::Encryption> first_engine = installed_encryption(h.state);
  EXPECT_EQ(&first_engine.lock()->client(), alice.get());
  EXPECT_TRUE(room_key_backup_for(alice.get())) << "the backup pull of the previews goes to the engine";

  auto bob = matrix::tesths::sign_in_new_user(m_hs, m_dir_b.path(), "wirebob");
  ASSERT_TRUE(bob.client);
  auto bob_e2ee = matrix::e2ee::Encryption::install(test_ctx(), bob.client, nullptr);
  ASSERT_TRUE(bob_e2ee.ok()) << bob_e2ee.error().message;
  m_bob_e2ee = *bob_e2ee;
  ASSERT_TRUE(m_bob_e2ee->start(test_ctx()).ok());

  matrix::CreateRoomOptions opts;
  opts.name = "secret";
  opts.preset = matrix::RoomPreset::PrivateChat;
  opts.invite = {*matrix::UserId::parse(m_alice.user_id)};
  opts.initial_state = {{"m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}}};
  auto room = matrix::create_room(test_ctx(), *bob.client, opts);
  ASSERT_TRUE(room.ok()) << room.error().message;
  ASSERT_TRUE(matrix::join_room(test_ctx(), *alice, room->str()).ok());

  auto sent = matrix::send_message_event(test_ctx(), *bob.client, *room, "m.room.message", "wiring-1",
                                         {{"msgtype", "m.text"}, {"body", "hello secret"}});
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  auto raw = bob.client->request(test_ctx(), "GET",
                                 {"_matrix", "client", "v3", "rooms", room->str(), "event", sent->str()});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(matrix::string_member(*raw, "type"), "m.room.encrypted") << "the message went out encrypted";

  std::string last;
  EXPECT_TRUE(eventually([&] {
    last = preview_of(room->str());
    return last == "hello secret";
  })) << "last preview: " << last;

  // Logout: the engine is closed and let go before the client store is wiped.
  auto out = h.call("logout", {{"voluntary", true}}, {}, 40s);
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.value, true);
  EXPECT_EQ(installed_encryption(h.state), nullptr);
  EXPECT_TRUE(first_engine.expired()) << "the engine and its threads are gone after logout";
  EXPECT_EQ(room_key_backup_for(alice.get()), nullptr);

  // A new sign-in gets a new engine, bound to the new client.
  auto again = sign_in_alice();
  ASSERT_TRUE(again);
  start_sync_and_engine();
  auto second = installed_encryption(h.state);
  ASSERT_TRUE(second);
  EXPECT_EQ(&second->client(), again.get());
  forget_client_sync(alice.get());
}

}  // namespace
}  // namespace mvx::sync
