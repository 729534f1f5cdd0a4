// Our devices with one another through the whole engine on the test homeserver: two users in
// an encrypted room, a device that signs in later, the key backup through recovery, and a
// restart on the same store.
#include <gtest/gtest.h>

#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/e2ee_device_tests.h"
#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix::e2ee {
namespace {

using testdev::OurDevice;
using testdev::step;

class E2eeIntegrationTest : public testdev::DevicesTest {
 protected:
  struct Person {
    tesths::TestUser user;
    std::unique_ptr<OurDevice> device;
  };

  Person person(std::string_view prefix, const char* dir) {
    Person p;
    p.user = new_user(prefix);
    if (!p.user.user_id.empty()) p.device = our_device(p.user, dir);
    return p;
  }

  // An encrypted room of `owner` that `guest` joined, both sides having seen the join.
  RoomId shared_room(Person& owner, Person& guest) {
    auto room = testdev::create_encrypted_room(step(), *owner.device, {guest.user.user_id});
    EXPECT_TRUE(room.ok()) << (room.ok() ? "" : room.error().message);
    if (!room.ok()) return RoomId::parse("!none:localhost").value();
    auto joined = join_room(step(), guest.device->client(), room->str());
    EXPECT_TRUE(joined.ok()) << (joined.ok() ? "" : joined.error().message);
    auto seen = owner.device->wait_member(step(), *room, guest.user.user_id);
    EXPECT_TRUE(seen.ok()) << (seen.ok() ? "" : seen.error().message);
    auto synced = guest.device->wait_joined(step(), *room);
    EXPECT_TRUE(synced.ok()) << (synced.ok() ? "" : synced.error().message);
    return *room;
  }
};

TEST_F(E2eeIntegrationTest, TwoUsersReadEachOtherAndKeepTheKeysAcrossARestart) {
  Person alice = person("e2a", "alice");
  Person bob = person("e2b", "bob");
  ASSERT_TRUE(alice.device && bob.device);
  RoomId room = shared_room(alice, bob);

  MVX_ASSERT_OK(to_bob, alice.device->send_text(step(), room, "hello bob"));
  MVX_ASSERT_OK(at_bob, bob.device->wait_decrypted(step(), room, to_bob));
  EXPECT_TRUE(at_bob.event.is_encrypted());  // what the server holds is ciphertext
  EXPECT_EQ(at_bob.effective().type(), "m.room.message");
  EXPECT_EQ(at_bob.effective().body(), "hello bob");
  EXPECT_EQ(at_bob.effective().sender(), alice.user.user_id);
  EXPECT_EQ(at_bob.effective().event_id(), to_bob.str());
  EXPECT_EQ(at_bob.event.content().value("algorithm", ""), kMegolmAlgorithm);
  EXPECT_EQ(at_bob.event.content().dump().find("hello bob"), std::string::npos);

  MVX_ASSERT_OK(to_alice, bob.device->send_text(step(), room, "hello alice"));
  MVX_ASSERT_OK(at_alice, alice.device->wait_decrypted(step(), room, to_alice));
  EXPECT_EQ(at_alice.effective().body(), "hello alice");
  EXPECT_EQ(at_alice.effective().sender(), bob.user.user_id);
  // The sender reads its own message too.
  MVX_ASSERT_OK(own, alice.device->read_event(step(), room, to_bob));
  ASSERT_TRUE(own.decrypted) << own.utd_reason.value_or("");
  EXPECT_EQ(own.effective().body(), "hello bob");

  // Both ends restart on their stores: what was received still decrypts, and both keep
  // talking with what they stored (Olm and Megolm sessions, device lists).
  MVX_ASSERT_STATUS(bob.device->restart(step()));
  MVX_ASSERT_STATUS(alice.device->restart(step()));
  MVX_ASSERT_OK(again, bob.device->read_event(step(), room, to_bob));
  ASSERT_TRUE(again.decrypted) << again.utd_reason.value_or("");
  EXPECT_EQ(again.effective().body(), "hello bob");
  MVX_ASSERT_OK(again_alice, alice.device->read_event(step(), room, to_alice));
  ASSERT_TRUE(again_alice.decrypted) << again_alice.utd_reason.value_or("");

  MVX_ASSERT_OK(later, alice.device->send_text(step(), room, "after the restart"));
  MVX_ASSERT_OK(later_at_bob, bob.device->wait_decrypted(step(), room, later));
  EXPECT_EQ(later_at_bob.effective().body(), "after the restart");
  MVX_ASSERT_OK(reply, bob.device->send_text(step(), room, "me too"));
  MVX_ASSERT_OK(reply_at_alice, alice.device->wait_decrypted(step(), room, reply));
  EXPECT_EQ(reply_at_alice.effective().body(), "me too");
}

// A start whose key upload fails (the server refusing it, as it does over its limit) still
// resumes the key backup and reads the recovery state; the start answers the failure.
TEST_F(E2eeIntegrationTest, AFailedKeyUploadDoesNotHoldBackTheBackupOrTheRecoveryState) {
  if (m_hs.proxy_url.empty()) GTEST_SKIP() << "the test stack runs without a fault proxy";
  Person alice = person("e2ku", "alice");
  ASSERT_TRUE(alice.device);
  Encryption& before = alice.device->e2ee();
  MVX_ASSERT_STATUS(before.cross_signing().bootstrap(step(), password_uia(alice.user.user_id, alice.user.password)));
  MVX_ASSERT_OK(recovery_key, before.recovery().enable(step()));
  ASSERT_EQ(before.backups().state(), BackupState::Enabled);

  MVX_ASSERT_STATUS(tesths::add_fault(step(), m_hs.proxy_url,
                                      Json{{"kind", "status"},
                                           {"status", 400},
                                           {"body", {{"errcode", "M_TOO_LARGE"}, {"error", "over the limit"}}},
                                           {"path_prefix", "/_matrix/client/v3/keys/upload"}}));
  auto restarted = alice.device->restart(step(), m_hs.proxy_url);
  MVX_ASSERT_STATUS(tesths::clear_faults(step(), m_hs.proxy_url));
  ASSERT_FALSE(restarted.ok());
  EXPECT_NE(restarted.error().message.find("M_TOO_LARGE"), std::string::npos) << restarted.error().message;
  Encryption& after = alice.device->e2ee();
  EXPECT_EQ(after.backups().state(), BackupState::Enabled);
  EXPECT_EQ(after.recovery().state(), RecoveryState::Enabled);
  // The next start uploads.
  MVX_ASSERT_STATUS(after.start(step()));
}

TEST_F(E2eeIntegrationTest, LaterDeviceReadsWhatFollowsAndRestoresTheRestFromTheBackup) {
  Person alice = person("e2la", "alice1");
  Person bob = person("e2lb", "bob");
  ASSERT_TRUE(alice.device && bob.device);
  Encryption& a1 = alice.device->e2ee();
  MVX_ASSERT_STATUS(a1.cross_signing().bootstrap(step(), password_uia(alice.user.user_id, alice.user.password)));
  MVX_ASSERT_OK(recovery_key, a1.recovery().enable(step()));
  EXPECT_EQ(a1.backups().state(), BackupState::Enabled);

  RoomId room = shared_room(alice, bob);
  MVX_ASSERT_OK(bob_before, bob.device->send_text(step(), room, "bob before the new device"));
  MVX_ASSERT_OK(alice_before, alice.device->send_text(step(), room, "alice before the new device"));
  MVX_ASSERT_OK(seen_before, alice.device->wait_decrypted(step(), room, bob_before));
  MVX_ASSERT_STATUS(a1.backups().upload_pending(step()));

  // Alice's second device appears; her first one learns of it from sync.
  auto a2_device = our_device(alice.user, "alice2");
  ASSERT_TRUE(a2_device);
  MVX_ASSERT_OK(a2_info, alice.device->wait_device(step(), alice.user.user_id, a2_device->device_id()));
  MVX_ASSERT_OK(after, alice.device->send_text(step(), room, "for every device"));
  MVX_ASSERT_OK(after_at_a2, a2_device->wait_decrypted(step(), room, after));
  EXPECT_EQ(after_at_a2.effective().body(), "for every device");

  // What came before: Bob's session never reached the new device; Alice's own session did,
  // but only from the index it had reached.
  MVX_ASSERT_OK(old_bob, a2_device->read_event(step(), room, bob_before));
  ASSERT_TRUE(old_bob.utd_reason);
  EXPECT_TRUE(old_bob.utd_reason->starts_with(kReasonMissingSession)) << *old_bob.utd_reason;
  MVX_ASSERT_OK(old_alice, a2_device->read_event(step(), room, alice_before));
  ASSERT_TRUE(old_alice.utd_reason);
  EXPECT_TRUE(old_alice.utd_reason->starts_with(kReasonUnknownIndex)) << *old_alice.utd_reason;

  // A wrong recovery key opens nothing; the right one brings the identity and the backup.
  Encryption& a2 = a2_device->e2ee();
  EXPECT_FALSE(a2.recovery().recover(step(), "EsTc 5rr1 4Jhp Uc18 hwCn 2b9T LSvj 5h4T TkP8 bdeK JGTa").ok());
  MVX_ASSERT_STATUS(a2.recovery().recover(step(), recovery_key.view()));
  EXPECT_EQ(a2.recovery().state(), RecoveryState::Enabled);
  EXPECT_EQ(a2.backups().state(), BackupState::Enabled);
  EXPECT_TRUE(a2.cross_signing().is_own_identity_trusted(step()).value_or(false));
  MVX_ASSERT_OK(imported, a2.backups().download_room_keys_for_room(step(), room.str()));
  EXPECT_GE(imported, 2u);
  for (const auto& [event, body] : {std::pair{bob_before, "bob before the new device"},
                                    std::pair{alice_before, "alice before the new device"}}) {
    MVX_ASSERT_OK(restored, a2_device->read_event(step(), room, event));
    ASSERT_TRUE(restored.decrypted) << restored.utd_reason.value_or("");
    EXPECT_EQ(restored.effective().body(), body);
  }

  // Bob's side shares its next key with the new device as well.
  MVX_ASSERT_OK(bob_after, bob.device->send_text(step(), room, "bob after"));
  MVX_ASSERT_OK(bob_after_at_a2, a2_device->wait_decrypted(step(), room, bob_after));
  EXPECT_EQ(bob_after_at_a2.effective().body(), "bob after");
}

}  // namespace
}  // namespace mvx::matrix::e2ee
