// Cross-signing, secret storage, recovery and the key backup of two of our own devices on the
// test homeserver, through real account data and key endpoints.
#include <gtest/gtest.h>

#include "platform/matrix/e2ee/backups.h"
#include "platform/matrix/e2ee/cross_signing.h"
#include "platform/matrix/e2ee/e2ee_device_tests.h"
#include "platform/matrix/e2ee/machine.h"
#include "platform/matrix/e2ee/recovery.h"
#include "platform/matrix/e2ee/secret_storage_service.h"
#include "platform/matrix/integration_support.h"
#include "trust_rig.h"

namespace mvx::matrix::e2ee {
namespace {

using tesths::test_ctx;

// One signed-in device of the test user with the trust pieces over the real machine.
struct TrustDevice : testdev::MachineDevice {
  // Declared so that each piece follows the ones it is built on: backups take keys, and recovery
  // takes storage and backups. Keep that order when adding a member.
  std::unique_ptr<SecretStorage> storage;
  trust_test::FakeRoomKeys keys;
  std::unique_ptr<Backups> backups;
  std::unique_ptr<Recovery> recovery;

  // Recovery goes first because it was built on the backups, and the backups are closed before
  // they are destroyed. This body runs while the machine, the API and the cross-signing piece of
  // the base class still exist. The null check covers a device whose setup callback never ran.
  ~TrustDevice() {
    recovery.reset();
    if (backups) backups->close();
    backups.reset();
  }

  // What sync would say after keys of these users changed on the server.
  void keys_changed(const std::vector<std::string>& users) {
    // The base method must be named in full, since this one hides it. A failing ASSERT leaves only
    // this helper, so the calling test carries on.
    auto st = MachineDevice::keys_changed(test_ctx(), users);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
};

class TrustIntegrationTest : public testdev::DevicesTest {
 protected:
  // The callback builds recovery last because it dereferences both storage and backups. The
  // machine is passed to Backups twice: it fills the two roles that the unit rig gives to a
  // separate fake device and fake directory. Room keys stay fake, so the test can choose sessions
  // and read back what was imported.
  std::unique_ptr<TrustDevice> open_device(std::shared_ptr<Client> client) {
    return machine_device<TrustDevice>(std::move(client), [](TrustDevice& d) {
      d.storage = std::make_unique<SecretStorage>(*d.api);
      d.backups = std::make_unique<Backups>(d.machine->store(), *d.machine, *d.machine, *d.xs, *d.api, d.keys);
      d.recovery = std::make_unique<Recovery>(*d.storage, *d.xs, *d.backups);
    });
  }
};

TEST_F(TrustIntegrationTest, SecondDeviceRecoversWithTheRecoveryKey) {
  auto first = tesths::sign_in_new_user(m_hs, m_tmp / "a", "trust");
  ASSERT_TRUE(first.client);
  const std::string user = first.user.user_id;
  auto a = open_device(first.client);
  ASSERT_TRUE(a);

  // Asked before anything is set up, so that the later positive answer can only come from
  // enable().
  EXPECT_FALSE(a->backups->exists_on_server(test_ctx()).value());
  ASSERT_TRUE(a->xs->bootstrap(test_ctx(), password_uia(user, first.user.password)).ok());
  // Bootstrap has just put new keys on the server. The change is announced by hand here before
  // this device is asked what it thinks of its own identity.
  a->keys_changed({user});
  EXPECT_TRUE(a->xs->is_own_identity_trusted(test_ctx()).value());
  EXPECT_EQ(a->xs->own_verification_state(test_ctx()).value(), OwnVerificationState::Verified);

  // No backup was created before this call, so enable() has to create it as well as fill secret
  // storage.
  auto recovery_key = a->recovery->enable(test_ctx());
  ASSERT_TRUE(recovery_key.ok()) << recovery_key.error().message;
  EXPECT_EQ(a->recovery->state(), RecoveryState::Enabled);
  EXPECT_EQ(a->backups->state(), BackupState::Enabled);
  EXPECT_TRUE(a->backups->exists_on_server(test_ctx()).value());
  std::string version = a->backups->info()->version;
  EXPECT_TRUE(a->backups->info()->trusted);

  const std::string room = "!trust-room:" + m_hs.server_name;
  a->keys.add(trust_test::room_key(room, "SESSIONONE", "c2Vzc2lvbi1rZXktb25l"));
  ASSERT_TRUE(a->backups->upload_pending(test_ctx()).ok());
  EXPECT_EQ(a->keys.backed_up_count(), 1u);

  // Device B of the same user.
  auto b = open_device(second_login(first.user, "b"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->xs->own_verification_state(test_ctx()).value(), OwnVerificationState::Unverified);
  // The refused attempt must leave no master key behind, so that the success below cannot rest on
  // something left over from it.
  auto wrong = b->recovery->recover(test_ctx(), "EsTc 5rr1 4Jhp Uc18 hwCn 2b9T LSvj 5h4T TkP8 bdeK JGTa");
  EXPECT_FALSE(wrong.ok());
  EXPECT_FALSE(b->xs->held_keys().master);

  // One key brings back everything: all the cross-signing keys and the existing backup, whose
  // version must be the one A created.
  auto recovered = b->recovery->recover(test_ctx(), recovery_key->view());
  ASSERT_TRUE(recovered.ok()) << recovered.error().message;
  EXPECT_TRUE(b->xs->held_keys().all());
  EXPECT_TRUE(b->xs->is_own_identity_trusted(test_ctx()).value());
  EXPECT_EQ(b->backups->state(), BackupState::Enabled);
  EXPECT_EQ(b->backups->info()->version, version);
  EXPECT_EQ(b->recovery->state(), RecoveryState::Enabled);
  b->keys_changed({user});
  EXPECT_EQ(b->xs->own_verification_state(test_ctx()).value(), OwnVerificationState::Verified);

  // A sees B cross-signed once its copy of B's keys is fresh.
  a->keys_changed({user});
  // The result has two layers: ok() says the lookup worked, has_value() says the device is known.
  // Hence the double dereference below.
  auto b_on_a = a->machine->device(test_ctx(), user, *b->client->device_id());
  ASSERT_TRUE(b_on_a.ok());
  ASSERT_TRUE(b_on_a->has_value());
  EXPECT_TRUE(a->xs->device_cross_signed(test_ctx(), **b_on_a).value());

  // B's fake room keys started empty, so the one session counted here must be the one A uploaded.
  auto got = b->backups->download_room_keys_for_room(test_ctx(), room);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, 1u);
  ASSERT_EQ(b->keys.imported.size(), 1u);
  EXPECT_EQ(b->keys.imported[0].session_key, "c2Vzc2lvbi1rZXktb25l");
  EXPECT_EQ(b->keys.imported[0].session_id, "SESSIONONE");

  // A new recovery key keeps the backup version and the identity.
  auto fresh = b->recovery->reset_key(test_ctx());
  // The key is reset on B, which shows that a device that was itself recovered can issue a new
  // one.
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  auto server_version = b->api->get_backup_version(test_ctx());
  ASSERT_TRUE(server_version.ok() && server_version->has_value());
  EXPECT_EQ((**server_version)["version"], version);
  EXPECT_EQ(b->recovery->state(), RecoveryState::Enabled);
  // The old key must stop working even on A, the device that created it, while the new one works
  // there without changing the backup version.
  EXPECT_FALSE(a->recovery->recover(test_ctx(), recovery_key->view()).ok());
  EXPECT_TRUE(a->recovery->recover(test_ctx(), fresh->view()).ok());
  EXPECT_EQ(a->backups->info()->version, version);
}

TEST_F(TrustIntegrationTest, BackupExistsOnlyAfterCreate) {
  auto first = tesths::sign_in_new_user(m_hs, m_tmp / "a", "trustbk");
  ASSERT_TRUE(first.client);
  auto a = open_device(first.client);
  ASSERT_TRUE(a);
  auto before = a->backups->exists_on_server(test_ctx());
  ASSERT_TRUE(before.ok()) << before.error().message;
  EXPECT_FALSE(*before);
  // Asking the server does not move the local state; only create() below does.
  EXPECT_EQ(a->backups->state(), BackupState::Unknown);
  auto version = a->backups->create(test_ctx());
  ASSERT_TRUE(version.ok()) << version.error().message;
  EXPECT_TRUE(a->backups->exists_on_server(test_ctx()).value());
  EXPECT_EQ(a->backups->state(), BackupState::Enabled);
  // Disabling removes the backup from the server too, not just this device's use of it.
  ASSERT_TRUE(a->backups->disable(test_ctx()).ok());
  EXPECT_FALSE(a->backups->exists_on_server(test_ctx()).value());
  EXPECT_EQ(a->backups->state(), BackupState::Unknown);
}

}  // namespace
}  // namespace mvx::matrix::e2ee
