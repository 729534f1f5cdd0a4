// Decisions of cross-signing, secret storage, recovery, the key backup and secret gossip,
// over fakes of the other pieces and of the trust calls.
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/pk_encryption.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/crypto/recovery_key.h"
#include "platform/matrix/crypto/signing.h"
#include "trust_rig.h"

namespace mvx::matrix::e2ee::trust_test {
namespace {

const std::string kUser = "@alice:example.org";

UiaCallback test_auth() { return password_uia(kUser, "secret-password"); }

// Properly encoded but unrelated to any account, so it passes the format check and is refused only
// when it is compared with secret storage.
std::string random_recovery_key() {
  auto bytes = *crypto::random_bytes(32);
  return std::string(crypto::encode_recovery_key(bytes)->view());
}

// The rigs hold a reference to api, so api is declared before them and destroyed after them. Both
// are devices of the same user: A usually sets the account up and B starts with nothing.
class TrustTest : public ::testing::Test {
 protected:
  std::shared_ptr<Published> published = std::make_shared<Published>();
  FakeTrustApi api{published, kUser};
  std::unique_ptr<DeviceRig> a = std::make_unique<DeviceRig>(published, api, kUser, "AAAA");
  std::unique_ptr<DeviceRig> b = std::make_unique<DeviceRig>(published, api, kUser, "BBBB");

  // Device A sets everything up; answers the recovery key.
  std::string set_up_a() {
    // Bootstrap comes first so that the cross-signing keys exist when enable() stores the secrets.
    // A function that returns a value cannot use ASSERT, so a failure is recorded and an empty
    // string is returned.
    EXPECT_TRUE(a->xs->bootstrap(ctx(), test_auth()).ok());
    auto key = a->recovery->enable(ctx());
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().message);
    return key.ok() ? std::string(key->view()) : std::string();
  }
};

// --- secret storage ---

TEST_F(TrustTest, SecretStorageChecksTheKeyAndKeepsSecretsPerKey) {
  // The flag makes the new key the account's default. The second key below passes false, and the
  // default must then still be the first one.
  auto first = a->storage.create_key(ctx(), true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(a->storage.default_key_id(ctx()).value(), first->key.key_id);
  auto decoded = crypto::decode_recovery_key(first->recovery_key.view());
  ASSERT_TRUE(decoded.ok());
  // Opening with the bytes decoded from the printed recovery key proves that the text handed to
  // the user is enough to get back in.
  auto opened = a->storage.open_key(ctx(), first->key.key_id, *decoded);
  ASSERT_TRUE(opened.ok());

  // The right length but the wrong bytes, so the refusal comes from the check against the stored
  // key description and not from parsing.
  auto wrong = a->storage.open_key(ctx(), first->key.key_id, *crypto::random_bytes(32));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "the recovery key does not match this account's secret storage");

  auto second = a->storage.create_key(ctx(), false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(a->storage.default_key_id(ctx()).value(), first->key.key_id);
  // Encrypted for the first key only. Reading it with the second key is therefore a successful
  // call with an empty answer, not an error, and is_stored() tells the two keys apart in the same
  // way.
  ASSERT_TRUE(a->storage.put_secret(ctx(), "org.example.s", "v4lue", {&*opened}).ok());
  EXPECT_EQ(a->storage.get_secret(ctx(), "org.example.s", *opened).value()->view(), "v4lue");
  EXPECT_FALSE(a->storage.get_secret(ctx(), "org.example.s", second->key).value().has_value());
  EXPECT_TRUE(a->storage.is_stored(ctx(), "org.example.s", first->key.key_id).value());
  EXPECT_FALSE(a->storage.is_stored(ctx(), "org.example.s", second->key.key_id).value());

  // A tampered ciphertext fails its MAC instead of answering garbage.
  auto& stored = api.account_data["org.example.s"]["encrypted"][first->key.key_id]["ciphertext"];
  // The replacement has five bytes, like "v4lue", and the stored MAC is left as it was, so only
  // the content no longer matches.
  stored = crypto::base64_encode(crypto::as_bytes("XXXXX"));
  EXPECT_FALSE(a->storage.get_secret(ctx(), "org.example.s", *opened).ok());
}

TEST_F(TrustTest, RecoveryStateTable) {
  // Nothing has been read from the server yet, so the state is Unknown and not Disabled.
  EXPECT_EQ(a->recovery->state(), RecoveryState::Unknown);
  EXPECT_EQ(recovery_state_name(a->recovery->state()), "unknown");
  struct Case {
    const char* name;
    std::vector<std::string_view> stored;
    // Whether the first key is made the account's default.
    bool default_key;
    // Puts the secrets under a second key that is not the default, so they exist but the default
    // key cannot open them.
    bool stored_for_other_key;
    RecoveryState expected;
  };
  const std::vector<std::string_view> all = {kSecretMasterKey, kSecretSelfSigningKey, kSecretUserSigningKey,
                                             kSecretBackupKey};
  // The default key is decided first: without one the state is Disabled even with all four secrets
  // stored. With one, all four must be stored under that very key. Three of four, none, or four
  // under another key all give Incomplete.
  const Case cases[] = {
      {"no default key", all, false, false, RecoveryState::Disabled},
      {"all four", all, true, false, RecoveryState::Enabled},
      {"backup key missing", {kSecretMasterKey, kSecretSelfSigningKey, kSecretUserSigningKey}, true, false,
       RecoveryState::Incomplete},
      {"nothing stored", {}, true, false, RecoveryState::Incomplete},
      {"stored for another key", all, true, true, RecoveryState::Incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from empty account data, otherwise the default key and secrets of the row
    // before would leak into it.
    api.account_data.clear();
    auto key = a->storage.create_key(ctx(), c.default_key);
    ASSERT_TRUE(key.ok());
    auto other = a->storage.create_key(ctx(), false);
    ASSERT_TRUE(other.ok());
    // The value "x" is no real key. The state depends only on which secrets are stored for which
    // key, not on whether they are usable.
    for (auto name : c.stored)
      ASSERT_TRUE(a->storage.put_secret(ctx(), name, "x", {c.stored_for_other_key ? &other->key : &key->key}).ok());
    // The refreshed state is both returned and remembered, so state() must agree with it
    // afterwards.
    EXPECT_EQ(a->recovery->refresh_state(ctx()).value(), c.expected);
    EXPECT_EQ(a->recovery->state(), c.expected);
  }
  EXPECT_EQ(recovery_state_name(RecoveryState::Enabled), "enabled");
  EXPECT_EQ(recovery_state_name(RecoveryState::Disabled), "disabled");
  EXPECT_EQ(recovery_state_name(RecoveryState::Incomplete), "incomplete");
}

// --- recovery ---

TEST_F(TrustTest, SecondDeviceRecoversIdentityAndBackup) {
  std::string recovery_key = set_up_a();
  EXPECT_EQ(a->recovery->state(), RecoveryState::Enabled);
  EXPECT_EQ(a->backups->state(), BackupState::Enabled);
  EXPECT_EQ(a->xs->own_verification_state(ctx()).value(), OwnVerificationState::Verified);
  // B shares the account but has not been signed, so the identity A published does not make it
  // verified.
  EXPECT_EQ(b->xs->own_verification_state(ctx()).value(), OwnVerificationState::Unverified);
  EXPECT_FALSE(a->xs->device_cross_signed(ctx(), b->published_info()).value());

  a->keys.add(room_key("!r:example.org", "S1", "session-key-1"));
  ASSERT_TRUE(a->backups->upload_pending(ctx()).ok());
  // The upload is looked up in the fake server itself, so the two checks that follow see exactly
  // what a server would hold.
  ASSERT_EQ(api.room_keys["!r:example.org"].count("S1"), 1u);
  // What goes up is encrypted for the backup key, not the session key in clear.
  EXPECT_EQ(api.room_keys["!r:example.org"]["S1"].dump().find("session-key-1"), std::string::npos);
  // The index stays readable next to the encrypted part; 3 is the value room_key() sets.
  EXPECT_EQ(api.room_keys["!r:example.org"]["S1"]["first_message_index"], 3);

  ASSERT_TRUE(b->recovery->recover(ctx(), recovery_key).ok());
  EXPECT_TRUE(b->xs->held_keys().all());
  EXPECT_TRUE(b->xs->is_own_identity_trusted(ctx()).value());
  EXPECT_EQ(b->xs->own_verification_state(ctx()).value(), OwnVerificationState::Verified);
  // Asked from A's side: recovering made B sign its own device with the recovered self-signing
  // key, and A accepts that signature.
  EXPECT_TRUE(a->xs->device_cross_signed(ctx(), b->published_info()).value());
  EXPECT_EQ(b->backups->state(), BackupState::Enabled);
  EXPECT_EQ(b->backups->info()->version, a->backups->info()->version);
  EXPECT_EQ(b->recovery->state(), RecoveryState::Enabled);

  auto got = b->backups->download_room_keys_for_room(ctx(), "!r:example.org");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, 1u);
  ASSERT_EQ(b->keys.imported.size(), 1u);
  // The import must be marked as coming from the backup, and the index and the claimed key must
  // survive encryption, upload and decryption.
  EXPECT_TRUE(b->keys.imported_from_backup);
  EXPECT_EQ(b->keys.imported[0].session_key, "session-key-1");
  EXPECT_EQ(b->keys.imported[0].first_known_index, 3u);
  EXPECT_EQ(b->keys.imported[0].sender_claimed_keys.at("ed25519"), "sender-ed");
  EXPECT_EQ(b->backups->state(), BackupState::Enabled);
}

// After the recovery signed this device, reading our own list back is tried again when it
// fails, and a read that keeps failing does not make the recovery fail: the device is signed.
TEST_F(TrustTest, RecoveryHoldsWhenReadingTheOwnListBackFails) {
  const std::string recovery_key = set_up_a();
  // One failure is cured by trying again; ten stand for a read that keeps failing. Each round uses
  // a new device, CCC1 and then CCC10, so that the second does not profit from the first one's
  // recovery.
  for (const int failing : {1, 10}) {
    SCOPED_TRACE(failing);
    auto c = std::make_unique<DeviceRig>(published, api, kUser, "CCC" + std::to_string(failing));
    // Set after the rig is built, so the failures hit the recovery and not the setup.
    c->dir.failing_refreshes = failing;
    auto recovered = c->recovery->recover(ctx(), recovery_key);
    ASSERT_TRUE(recovered.ok()) << recovered.error().message;
    // Checked through A's directory, since the read of C's own directory is the one made to fail.
    EXPECT_TRUE(a->xs->device_cross_signed(ctx(), c->published_info()).value());
    if (failing == 1) {
      // One failed read and at least one more make two. With ten failures only the outcome is
      // checked, not how often it was tried.
      EXPECT_GE(c->dir.refreshes, 2) << "the failed read was not tried again";
    }
  }
}

TEST_F(TrustTest, RecoverRefusesBadKeys) {
  // The key is well formed, but the account has no secret storage yet, and that gets its own
  // message.
  auto none = b->recovery->recover(ctx(), random_recovery_key());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "secret storage is not set up for this account");

  std::string good = set_up_a();
  std::string typo = good;
  // The replacement differs from the original letter in every case: an A becomes a B, anything
  // else becomes an A. The text is then no longer a valid recovery key and is refused before it is
  // compared with the account.
  typo[1] = typo[1] == 'A' ? 'B' : 'A';
  auto bad_text = b->recovery->recover(ctx(), typo);
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().message.rfind("the recovery key is not valid: ", 0), 0u) << bad_text.error().message;
  // Error texts may end up in logs, so the real key must not appear in this one.
  EXPECT_EQ(bad_text.error().message.find(good), std::string::npos);

  // Valid text this time, and storage exists, so the refusal comes from the last check: the key
  // does not open this account's storage. Nothing may be kept after any of the three attempts.
  auto other = b->recovery->recover(ctx(), random_recovery_key());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "the recovery key does not match this account's secret storage");
  EXPECT_FALSE(b->xs->held_keys().master);
  EXPECT_EQ(b->backups->state(), BackupState::Unknown);
}

TEST_F(TrustTest, RecoverRefusesCrossSigningKeysThatAreNotPublished) {
  std::string recovery_key = set_up_a();
  // Someone publishes another identity; the secrets in storage are the old one's.
  DeviceRig c(published, api, kUser, "CCCC");
  // Bootstrap replaces the published identity but leaves secret storage alone. The recovery key
  // therefore still opens the storage, and the failure comes only when the stored keys are
  // compared with the published ones.
  ASSERT_TRUE(c.xs->bootstrap(ctx(), test_auth()).ok());

  auto st = b->recovery->recover(ctx(), recovery_key);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("does not match the published cross-signing identity"), std::string::npos);
  // The refusal is all or nothing: neither private key is kept, and the backup is not enabled
  // either, although its secret was in the same storage.
  EXPECT_FALSE(b->xs->held_keys().master);
  EXPECT_FALSE(b->xs->held_keys().self_signing);
  EXPECT_FALSE(b->xs->is_own_identity_trusted(ctx()).value());
  EXPECT_EQ(b->backups->state(), BackupState::Unknown);
}

// Secret storage without the master key: the published master key is trusted only when a
// device we verified signed it, never because the server publishes it.
TEST_F(TrustTest, RecoveryWithoutTheMasterSecretTrustsOnlyAMasterKeyOurVerifiedDeviceSigned) {
  std::string recovery_key = set_up_a();
  // With this secret gone, B has no private master key to compare with the published one and needs
  // other evidence for it.
  api.account_data.erase(std::string(kSecretMasterKey));

  // The server publishes a master key of its own that signs the real sub-keys.
  CrossSigningKeys real = published->identities[kUser];
  auto forged_master = crypto::Ed25519SecretKey::generate().value();
  // The old signatures are removed before signing, so the sub-keys carry only the forged master's
  // signature. The sub-keys themselves stay the real ones and still match the secrets in storage,
  // which leaves the master key as the only thing to catch.
  auto resign = [&](Json object) {
    object.erase("signatures");
    return crypto::sign_json(object, kUser, "ed25519:" + forged_master.public_key(), forged_master).value();
  };
  CrossSigningKeys forged = real;
  forged.master = Json{{"user_id", kUser},
                       {"usage", {"master"}},
                       {"keys", {{"ed25519:" + forged_master.public_key(), forged_master.public_key()}}}};
  forged.self_signing = resign(real.self_signing);
  forged.user_signing = resign(real.user_signing);
  published->identities[kUser] = forged;

  auto st = b->recovery->recover(ctx(), recovery_key);
  ASSERT_FALSE(st.ok());
  // The message shows that the master key was the reason, not a mismatch of the sub-keys.
  EXPECT_NE(st.error().message.find("not vouched for"), std::string::npos) << st.error().message;
  EXPECT_FALSE(b->xs->is_own_identity_trusted(ctx()).value());
  // A's device is signed by the real self-signing key, but a chain that hangs from an untrusted
  // master key counts for nothing.
  EXPECT_FALSE(b->xs->device_cross_signed(ctx(), a->published_info()).value());

  // The real identity again: device A signed its master key, but B has not verified A yet.
  published->identities[kUser] = real;
  // A real signature is not enough while the device that made it is unverified on B's side.
  EXPECT_FALSE(b->recovery->recover(ctx(), recovery_key).ok());
  EXPECT_FALSE(b->xs->is_own_identity_trusted(ctx()).value());
  // Once B verified A, A's signature vouches for it.
  ASSERT_TRUE(b->dir.set_local_trust(ctx(), kUser, "AAAA", LocalTrust::Verified).ok());
  // The same call with the same key as before; only B's local trust in A has changed.
  ASSERT_TRUE(b->recovery->recover(ctx(), recovery_key).ok());
  EXPECT_TRUE(b->xs->is_own_identity_trusted(ctx()).value());
  // A's signature on a forged master key proves nothing.
  published->identities[kUser] = forged;
  // Trust is worked out against the master key published now, so the earlier success does not
  // carry over to another key.
  EXPECT_FALSE(b->xs->is_own_identity_trusted(ctx()).value());
}

TEST_F(TrustTest, ResetKeyKeepsBackupVersionAndIdentity) {
  std::string old_key = set_up_a();
  std::string version = a->backups->info()->version;
  // Version, master key and storage key id are noted before the reset: the first two must stay the
  // same and the third must change.
  std::string master = FakeTrustApi::cross_signing_key(published->identities[kUser].master);
  std::string old_id = *a->storage.default_key_id(ctx()).value();

  auto fresh = a->recovery->reset_key(ctx());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_NE(*a->storage.default_key_id(ctx()).value(), old_id);
  EXPECT_EQ(a->recovery->state(), RecoveryState::Enabled);
  EXPECT_EQ(api.backup->at("version"), version);
  EXPECT_EQ(FakeTrustApi::cross_signing_key(published->identities[kUser].master), master);

  // B has never recovered, so it depends entirely on what is in storage now: the old key opens
  // nothing there, and the new one leads to the same backup and identity.
  EXPECT_FALSE(b->recovery->recover(ctx(), old_key).ok());
  ASSERT_TRUE(b->recovery->recover(ctx(), fresh->view()).ok());
  EXPECT_EQ(b->backups->info()->version, version);
  EXPECT_TRUE(b->xs->is_own_identity_trusted(ctx()).value());
}

// --- key backup ---

TEST_F(TrustTest, BackupRefusesAKeyThatIsNotTheServersAndAnotherAlgorithm) {
  set_up_a();
  auto other = std::move(crypto::PkDecryption::generate()).value();
  // A genuine private key in the same encoding as the right one, so only the comparison with the
  // server's public key can refuse it.
  auto other_b64 = crypto::base64_encode(*other.private_key());
  auto st = b->backups->enable_from_secret(ctx(), other_b64);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "the backup key does not match the server's current key backup");
  EXPECT_EQ(b->backups->state(), BackupState::Unknown);
  // A refused key must not stay in memory, or a later upload or download could pick it up.
  EXPECT_FALSE(b->backups->private_key().has_value());

  auto right = a->backups->private_key();
  (*api.backup)["algorithm"] = "m.megolm_backup.v2.other";
  // Now the key is right and only the algorithm is wrong, so this check is separate from the key
  // comparison.
  st = b->backups->enable_from_secret(ctx(), right->view());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "the server's key backup uses an unsupported algorithm");
  EXPECT_EQ(b->backups->state(), BackupState::Unknown);

  (*api.backup)["algorithm"] = std::string(kBackupAlgorithm);
  // With the algorithm restored the same key is accepted, so the two refusals left nothing behind
  // that blocks a later try.
  ASSERT_TRUE(b->backups->enable_from_secret(ctx(), right->view()).ok());
  EXPECT_EQ(b->backups->state(), BackupState::Enabled);
  // Signed by A, whose device B has not verified yet: enabled by the key, not trusted.
  EXPECT_FALSE(b->backups->info()->trusted);
  // Trust is judged by each device for itself: A relies on its own signature on the same backup.
  EXPECT_TRUE(a->backups->info()->trusted);
}

TEST_F(TrustTest, ExistsOnServerTellsAbsenceFromFailure) {
  EXPECT_FALSE(a->backups->exists_on_server(ctx()).value());
  // The error is used up by one call, so the create() below reaches the fake server normally.
  api.next_error = Error(ErrorKind::Transport, "connection refused");
  auto failed = a->backups->exists_on_server(ctx());
  // A failed request must come back as an error. Answering false would look like "no backup", and
  // a caller might then create a second one.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Transport);
  ASSERT_TRUE(a->backups->create(ctx()).ok());
  EXPECT_TRUE(a->backups->exists_on_server(ctx()).value());
}

TEST_F(TrustTest, BackupVersionChangeGoesBackToUnknownAndRechecks) {
  set_up_a();
  a->keys.add(room_key("!r:example.org", "S1", "k1"));
  ASSERT_TRUE(a->backups->upload_pending(ctx()).ok());

  // A new version with the same key: adopted, every session goes up again.
  // (The first upload meets the change, here or in the background uploader.)
  {
    // The background uploader can use the fake server at the same time as the test, so its backup
    // is changed only under the lock.
    std::lock_guard guard(api.mu);
    (*api.backup)["version"] = "77";
  }
  a->keys.add(room_key("!r:example.org", "S2", "k2"));
  (void)a->backups->upload_pending(ctx());
  EXPECT_EQ(a->backups->state(), BackupState::Enabled);
  EXPECT_EQ(a->backups->info()->version, "77");
  // The result of the upload before was ignored because it may have met the version change. This
  // one must succeed under the adopted version.
  ASSERT_TRUE(a->backups->upload_pending(ctx()).ok());
  // S1 was already uploaded to the old version and counts again only after a new upload, so two
  // means S1 and S2 are both in version 77.
  EXPECT_EQ(a->keys.backed_up_count(), 2u);

  // A local store error while adopting a new version of the same key keeps the key: the
  // next upload adopts it.
  {
    std::lock_guard guard(api.mu);
    (*api.backup)["version"] = "79";
  }
  // Makes the local store step of the adoption fail while the server answers normally.
  a->keys.fail_reset = Error("disk full");
  a->keys.add(room_key("!r:example.org", "S4", "k4"));
  (void)a->backups->upload_pending(ctx());
  // Only "not Enabled" is required here; what matters is that the private key is still held,
  // because resume() below needs it.
  EXPECT_NE(a->backups->state(), BackupState::Enabled);
  EXPECT_TRUE(a->backups->private_key().has_value());
  a->keys.fail_reset.reset();
  ASSERT_TRUE(a->backups->resume(ctx()).ok());
  EXPECT_EQ(a->backups->state(), BackupState::Enabled);
  EXPECT_EQ(a->backups->info()->version, "79");

  // A new version under another key: the backup is no longer ours.
  auto other = std::move(crypto::PkDecryption::generate()).value();
  {
    std::lock_guard guard(api.mu);
    (*api.backup)["version"] = "78";
    (*api.backup)["auth_data"]["public_key"] = other.public_key();
  }
  a->keys.add(room_key("!r:example.org", "S3", "k3"));
  (void)a->backups->upload_pending(ctx());
  // The opposite of the disk error above: a different public key means our private key can no
  // longer serve this backup, so it is dropped.
  EXPECT_EQ(a->backups->state(), BackupState::Unknown);
  EXPECT_FALSE(a->backups->private_key().has_value());
}

TEST_F(TrustTest, BackupResumesFromTheStoredKeyAndUploadsInTheBackground) {
  set_up_a();
  std::string version = a->backups->info()->version;
  a->reopen_backups();
  // The rebuilt object shares only the store with the old one and does nothing by itself; resume()
  // has to be called to load the key.
  EXPECT_EQ(a->backups->state(), BackupState::Unknown);
  ASSERT_TRUE(a->backups->resume(ctx()).ok());
  EXPECT_EQ(a->backups->state(), BackupState::Enabled);
  EXPECT_EQ(a->backups->info()->version, version);

  a->keys.add(room_key("!r:example.org", "S9", "k9"));
  // Nobody calls upload_pending() here, so the count can rise only through the background
  // uploader. The loop waits up to 500 times 10 ms, five seconds, and ends as soon as the session
  // is marked.
  for (int i = 0; i < 500 && a->keys.backed_up_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(a->keys.backed_up_count(), 1u);

  // A local store error while resuming (here: under a new version of the same key) keeps the
  // key for the next start.
  {
    std::lock_guard guard(api.mu);
    (*api.backup)["version"] = "9999";
  }
  a->reopen_backups();
  a->keys.fail_reset = Error("disk full");
  // The new version has to be adopted during the resume, and that is the step the store error
  // breaks. The call fails, but the stored key must survive it.
  EXPECT_FALSE(a->backups->resume(ctx()).ok());
  a->keys.fail_reset.reset();
  // Rebuilt again, so the success that follows must come from the key in the store and not from
  // the memory of the failed object.
  a->reopen_backups();
  ASSERT_TRUE(a->backups->resume(ctx()).ok());
  EXPECT_EQ(a->backups->state(), BackupState::Enabled);
  EXPECT_EQ(a->backups->info()->version, "9999");

  // The server's backup is gone: resuming forgets the key.
  {
    std::lock_guard guard(api.mu);
    api.backup.reset();
  }
  a->reopen_backups();
  ASSERT_TRUE(a->backups->resume(ctx()).ok());
  // A missing backup is a normal answer and not an error: resume() succeeds, and the key is
  // dropped because nothing on the server belongs to it.
  EXPECT_EQ(a->backups->state(), BackupState::Unknown);
  EXPECT_FALSE(a->backups->private_key().has_value());
}

TEST_F(TrustTest, BackupDownloadSkipsEntriesThatAreNotMegolmSessions) {
  set_up_a();
  // Encrypting with the backup's own public key makes the entries decrypt properly, so "olm" and
  // "nokey" below are skipped for what they contain.
  auto enc = *crypto::PkEncryption::from_public_key(a->backups->info()->public_key);
  auto put = [&](const std::string& session, const Json& plain) {
    auto m = *enc.encrypt(plain.dump());
    api.room_keys["!r:x"][session] = {{"first_message_index", 0}, {"forwarded_count", 0}, {"is_verified", false},
                                      {"session_data", {{"ephemeral", m.ephemeral}, {"ciphertext", m.ciphertext}, {"mac", m.mac}}}};
  };
  // Three of the four entries are unusable: "olm" names another algorithm, "nokey" lacks the
  // session key, and "garbage" does not decrypt at all. One bad entry must not fail the whole
  // download.
  put("good", {{"algorithm", kMegolmAlgorithm}, {"sender_key", "s"}, {"session_key", "k"}});
  put("olm", {{"algorithm", kOlmAlgorithm}, {"sender_key", "s"}, {"session_key", "k"}});
  put("nokey", {{"algorithm", kMegolmAlgorithm}, {"sender_key", "s"}});
  api.room_keys["!r:x"]["garbage"] = {{"session_data", {{"ephemeral", "AAAA"}, {"ciphertext", "AAAA"}, {"mac", "AAAA"}}}};
  auto got = a->backups->download_all(ctx());
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The count covers imported sessions only, not the four entries found.
  EXPECT_EQ(*got, 1u);
  ASSERT_EQ(a->keys.imported.size(), 1u);
  EXPECT_EQ(a->keys.imported[0].session_id, "good");
}

TEST(TrustBackupState, NamesInOrder) {
  const char* names[] = {"Unknown", "Creating", "Enabling", "Resuming", "Enabled", "Downloading", "Disabling"};
  // The cast ties each name to its position from 0 to 6, so inserting or reordering a state breaks
  // this test until the list is adapted.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(backup_state_name(static_cast<BackupState>(i)), names[i]);
}

// --- cross-signing of other users ---

TEST_F(TrustTest, OtherUsersDevicesAreTrustedOnlyThroughAVerifiedMaster) {
  set_up_a();
  const std::string bob = "@bob:example.org";
  // Bob needs an API object of his own because each one acts for a single user. The shared
  // Published is what lets A see his keys.
  FakeTrustApi bob_api(published, bob);
  DeviceRig bob_rig(published, bob_api, bob, "BOB1");
  ASSERT_TRUE(bob_rig.xs->bootstrap(ctx(), password_uia(bob, "pw")).ok());
  // Read after Bob's bootstrap, so this copy already carries his self-signing signature.
  DeviceInfo bob_device = *a->dir.device(ctx(), bob, "BOB1").value();
  // Bob's own chain is complete, but nothing links his master key to A yet.
  EXPECT_FALSE(a->xs->device_cross_signed(ctx(), bob_device).value());

  std::string bob_master = FakeTrustApi::cross_signing_key(published->identities[bob].master);
  // The caller passes the key it actually verified. If that is not the published one the call
  // fails, so a key swapped in the meantime does not get signed.
  EXPECT_FALSE(a->xs->master_key_verified(ctx(), bob, "not-bobs-key", std::nullopt).ok());
  ASSERT_TRUE(a->xs->master_key_verified(ctx(), bob, bob_master, std::nullopt).ok());
  EXPECT_TRUE(a->xs->device_cross_signed(ctx(), bob_device).value());
  // A signed Bob's master with its user-signing key: B trusts Bob through that once it
  // recovered our identity.
  ASSERT_TRUE(b->recovery->recover(ctx(), std::string(a->recovery->reset_key(ctx())->view())).ok());
  // B never verified Bob. Its trust runs from our master key through our user-signing key to Bob's
  // master key, and from there to his device.
  EXPECT_TRUE(b->xs->device_cross_signed(ctx(), bob_device).value());

  // A device whose keys were changed after signing is not cross-signed.
  DeviceInfo forged = bob_device;
  // The signatures stay in place but no longer cover the content. The device id and user are
  // unchanged, so only checking the signature itself reveals the difference.
  forged.keys["keys"]["curve25519:BOB1"] = "another-curve";
  EXPECT_FALSE(a->xs->device_cross_signed(ctx(), forged).value());
}

// --- secret gossip ---

ToDeviceEvent secret_send(const DeviceInfo& from, const std::string& request_id, std::string_view secret) {
  ToDeviceEvent e;
  e.type = std::string(kSecretSendType);
  e.sender = from.user_id;
  e.encrypted = true;
  e.sender_curve25519 = from.curve25519;
  e.sender_device = from;
  e.content = {{"request_id", request_id}, {"secret", std::string(secret)}};
  return e;
}

TEST_F(TrustTest, GossipedSecretsOnlyFromVerifiedOwnDevicesWeAsked) {
  set_up_a();
  ASSERT_TRUE(b->gossip->request_secrets(ctx(), {kUser, "AAAA"}).ok());
  // One request for each of the four secrets, sent in plain: a request carries no secret, only the
  // answer does.
  ASSERT_EQ(b->sender.plain.size(), 4u);
  std::string master_request;
  // Outstanding requests map the request id to the secret's name, so the id has to be searched for
  // by name.
  for (auto& [id, name] : b->gossip->outstanding())
    if (name == kSecretMasterKey) master_request = id;
  ASSERT_FALSE(master_request.empty());
  // The real master key is used in all the refused cases too, so none of them can be refused
  // because the content is wrong.
  auto master = a->xs->private_key(CrossSigningKeyKind::Master);
  DeviceInfo from_a = b->published_info();
  from_a = *b->dir.device(ctx(), kUser, "AAAA").value();

  // A is not verified from B's side yet.
  b->gossip->on_to_device(ctx(), secret_send(from_a, master_request, master->view()));
  EXPECT_FALSE(b->xs->held_keys().master);

  // In clear, or for a request B never sent: dropped.
  ASSERT_TRUE(b->dir.set_local_trust(ctx(), kUser, "AAAA", LocalTrust::Verified).ok());
  // Fetched again so that the copy carries the new local trust; the one above was taken before A
  // was verified.
  from_a = *b->dir.device(ctx(), kUser, "AAAA").value();
  auto clear = secret_send(from_a, master_request, master->view());
  clear.encrypted = false;
  b->gossip->on_to_device(ctx(), clear);
  b->gossip->on_to_device(ctx(), secret_send(from_a, "never-asked", master->view()));
  EXPECT_FALSE(b->xs->held_keys().master);

  // From another user's device, even with our request id: dropped.
  DeviceInfo stranger = from_a;
  // Everything else, including the device id and keys, is still A's, so the user is the only
  // difference.
  stranger.user_id = "@mallory:example.org";
  auto foreign = secret_send(stranger, master_request, master->view());
  foreign.sender = stranger.user_id;
  b->gossip->on_to_device(ctx(), foreign);
  EXPECT_FALSE(b->xs->held_keys().master);

  // Another verified device of ours answering what was asked of A: dropped.
  DeviceRig c(published, api, kUser, "CCCC");
  // C passes every other test, being our own device and verified. It is refused because the
  // request was addressed to A.
  ASSERT_TRUE(b->dir.set_local_trust(ctx(), kUser, "CCCC", LocalTrust::Verified).ok());
  b->gossip->on_to_device(ctx(), secret_send(*b->dir.device(ctx(), kUser, "CCCC").value(), master_request, master->view()));
  EXPECT_FALSE(b->xs->held_keys().master);
  // A dropped answer must not use up the request, otherwise a false one could keep the true one
  // from being accepted.
  EXPECT_EQ(b->gossip->outstanding().count(master_request), 1u);

  // The same request and secret as in the first refused attempt, accepted now that A is verified.
  // The request is then closed, so it cannot be answered twice.
  b->gossip->on_to_device(ctx(), secret_send(from_a, master_request, master->view()));
  EXPECT_TRUE(b->xs->held_keys().master);
  EXPECT_EQ(b->gossip->outstanding().count(master_request), 0u);

  // A secret that does not fit the published identity is not kept.
  std::string ssk_request;
  for (auto& [id, name] : b->gossip->outstanding())
    if (name == kSecretSelfSigningKey) ssk_request = id;
  // A valid seed from the right device for an open request, so only the comparison with the
  // published self-signing key can reject it.
  auto not_ours = crypto::Ed25519SecretKey::generate()->seed_base64();
  b->gossip->on_to_device(ctx(), secret_send(from_a, ssk_request, not_ours.view()));
  EXPECT_FALSE(b->xs->held_keys().self_signing);
}

TEST_F(TrustTest, SecretRequestsAnsweredOnlyForVerifiedOwnDevices) {
  set_up_a();
  ToDeviceEvent request;
  request.type = std::string(kSecretRequestType);
  request.sender = kUser;
  request.content = {{"name", kSecretBackupKey}, {"action", "request"}, {"requesting_device_id", "BBBB"},
                     {"request_id", "r1"}};
  // B belongs to the same user but is not verified yet, so A must stay silent.
  a->gossip->on_to_device(ctx(), request);
  EXPECT_TRUE(a->sender.encrypted.empty());

  ToDeviceEvent foreign = request;
  foreign.sender = "@mallory:example.org";
  // B is verified before the foreign request is tried, so that one can be refused only because of
  // its sender.
  ASSERT_TRUE(a->xs->device_verified(ctx(), b->published_info()).ok());
  a->gossip->on_to_device(ctx(), foreign);
  EXPECT_TRUE(a->sender.encrypted.empty());

  // The very request that was ignored at first, now answered because B has been verified.
  a->gossip->on_to_device(ctx(), request);
  ASSERT_EQ(a->sender.encrypted.size(), 1u);
  const auto& sent = a->sender.encrypted[0];
  EXPECT_EQ(sent.type, kSecretSendType);
  // The secret goes to the requesting device alone, not to all devices of the user.
  ASSERT_EQ(sent.devices.size(), 1u);
  EXPECT_EQ(sent.devices[0].device_id, "BBBB");
  EXPECT_EQ(sent.content["request_id"], "r1");
  EXPECT_EQ(sent.content["secret"], std::string(a->backups->private_key()->view()));
  // device_verified also cross-signed B with A's self-signing key.
  EXPECT_TRUE(a->xs->device_cross_signed(ctx(), b->published_info()).value());
}

}  // namespace
}  // namespace mvx::matrix::e2ee::trust_test
