// Building the client over the data directory's store, and the restore at start.
#include <gtest/gtest.h>

#include "core_support.h"
#include "session/neighbours.h"
#include "session/restore.h"
#include "session/stored_session.h"

namespace mvx::session::coretest {
namespace {

using Mode = keychain::FakeKeychain::Mode;
namespace fs = std::filesystem;

// Drives build_client, the plaintext migration and the ensure_session command over a store
// directory and a fake keychain. What a build may open depends on three things that the tests
// arrange by hand: the SQLite files in store(), the marker file kept outside that directory, and
// the keychain's mode. The first fixture calls build_client directly; the second adds the command
// on top of the same helpers, so whatever one step leaves on disk or in the keychain is what the
// next step finds. Order matters within a test: a living client holds the store lock, and a store
// key once obtained stays cached until set_keychain is called.
class BuildClientTest : public CoreTest {
 protected:
  Result<std::shared_ptr<matrix::Client>> build(BuildPurpose purpose = BuildPurpose::SignIn) {
    return build_client(test_ctx(), app(), purpose);
  }
  // A store created without the key (an install from before the store key).
  void make_plain_store(const std::optional<matrix::Session>& session = std::nullopt) {
    // Leaving the key out of the config is what makes the store plaintext. The client is a local,
    // so it is gone when the helper returns and a later build can take the store lock.
    auto c = matrix::Client::build(test_ctx(), matrix_client_config(store(), std::nullopt));
    ASSERT_TRUE(c.ok()) << c.error().message;
    if (session) {
      ASSERT_TRUE((*c)->restore_session(test_ctx(), *session).ok());
    }
  }
  // Seeding is not counted by writes(), which lets the restore test expect zero writes for this
  // account after it.
  void seed_session(const matrix::Session& s) { kc->seed(storecrypto::kSessionAccount, StoredSession{s}.to_json()); }
};

TEST_F(BuildClientTest, TheMatrixHttpClientKeepsItsConnectionsAliveWithHttp2Pings) {
  auto config = matrix_client_config(store(), std::nullopt);
  EXPECT_EQ(config.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(config.http.user_agent, "morvex-matrix/0.1");
  // An ASSERT, because the next three lines dereference the optional and must not run on an empty
  // one.
  ASSERT_TRUE(config.http.http2_keepalive);
  EXPECT_EQ(config.http.http2_keepalive->interval, std::chrono::seconds(15));
  EXPECT_EQ(config.http.http2_keepalive->timeout, std::chrono::seconds(20));
  EXPECT_TRUE(config.http.http2_keepalive->while_idle);
  EXPECT_FALSE(config.http.ca_file);
  // Every other client of the process keeps the curl path.
  EXPECT_FALSE(http::ClientOptions{}.http2_keepalive);
}

TEST_F(BuildClientTest, FirstStartOpensAKeyedStoreAndWritesTheMarker) {
  auto c = build();
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(testutil::read_file(matrix_marker_path(data())), "encrypted-v1\n");
  EXPECT_EQ(storecrypto::matrix_state_store_encrypted(store()), matrix::StoreCipherState::Encrypted);
  // Lets go of the first client, and of the store lock with it, so that the build further down can
  // open the same store.
  c->reset();
  // An existing marker is never rewritten.
  testutil::write_file(matrix_marker_path(data()), "custom");
  ASSERT_TRUE(build().ok());
  EXPECT_EQ(testutil::read_file(matrix_marker_path(data())), "custom");
}

TEST_F(BuildClientTest, WithoutTheKeyNoNewPlaintextStoreIsCreated) {
  kc->set_mode(Mode::Unavailable);
  // Both purposes are refused because the directory holds no store yet. Restore lets an existing
  // plaintext store through, as the next test shows, but does not permit the making of one.
  for (auto purpose : {BuildPurpose::SignIn, BuildPurpose::Restore}) {
    auto c = build(purpose);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().message.starts_with(kPlainStoreRefused)) << c.error().message;
    EXPECT_NE(c.error().message.find(storecrypto::kKeyUnavailable), std::string::npos);
  }
  // A refused build has to leave no marker: the marker alone makes a store count as encrypted, so
  // a later start would be judged by a store that was never made.
  EXPECT_FALSE(exists_now(matrix_marker_path(data())));
  EXPECT_FALSE(dir_has_sqlite(store()));
}

TEST_F(BuildClientTest, AnExistingPlaintextStoreIsOpenedOnlyToRestore) {
  make_plain_store();
  kc->set_mode(Mode::Unavailable);
  // The refused sign-in runs first and must leave the plaintext store as it was, since the restore
  // below still has to open it.
  EXPECT_FALSE(build(BuildPurpose::SignIn).ok());
  testing::internal::CaptureStderr();
  auto c = build(BuildPurpose::Restore);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_NE(err.find("[storecrypto] keychain недоступен (" + std::string(storecrypto::kKeyUnavailable) +
                     ") → matrix-store plaintext (не зашифрован)"),
            std::string::npos);
  // Opening the plaintext store writes no marker, so the store stays eligible for migration once
  // the key can be had again.
  EXPECT_FALSE(exists_now(matrix_marker_path(data())));
}

TEST_F(BuildClientTest, EncryptedStoreWithoutTheKey) {
  ASSERT_TRUE(build().ok());
  // Setting the keychain again drops the cached store key. Without this the second build could
  // still use the key obtained by the first, whatever the mode says.
  storecrypto::set_keychain(kc);
  kc->set_mode(Mode::Unavailable);
  auto c = build();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message,
            "matrix-store зашифрован, но ключ из keychain недоступен: " + std::string(storecrypto::kKeyUnavailable));
  // The marker alone is enough; with the default keychain locked the answer is KEYCHAIN_LOCKED.
  fs::remove_all(store());
  EXPECT_TRUE(build().error().message.starts_with("matrix-store зашифрован"));
  kc->set_mode(Mode::Locked);
  EXPECT_EQ(build().error().message, "KEYCHAIN_LOCKED");
}

TEST_F(BuildClientTest, UndeterminedStoreStateIsRefused) {
  make_dirs(store());
  // A file under the state database's name that is not a database shows neither a plaintext nor an
  // encrypted store, so the build refuses although the keychain works.
  testutil::write_file(store() / matrix::kStateDbFileName, "not a database");
  EXPECT_EQ(build().error().message, kUndeterminedStore);
  fs::remove(store() / matrix::kStateDbFileName);
  // Extensions compare exactly: these are not SQLite files.
  testutil::write_file(store() / "x.SQLITE3", "");
  testutil::write_file(store() / "x.sqlite3-wal", "");
  EXPECT_FALSE(dir_has_sqlite(store()));
  // With the unreadable database removed and the two lookalikes ignored, the directory counts as
  // empty and a keyed store can be made in it.
  EXPECT_TRUE(build().ok());
}

TEST_F(BuildClientTest, TheStoreLockOfAnotherClientIsABusyError) {
  // Kept in a variable to the end of the test, because the lock lasts as long as the client; a
  // temporary would free it before the second build.
  auto first = build();
  ASSERT_TRUE(first.ok());
  auto second = build();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find("lock"), std::string::npos) << second.error().message;
}

class EnsureSessionTest : public BuildClientTest {
 protected:
  testutil::Answer ensure() { return call("ensure_session"); }
};

TEST_F(EnsureSessionTest, NothingStoredMeansSignedOut) {
  auto a = ensure();
  ASSERT_TRUE(a.ok) << a.error();
  // Being signed out is a successful answer with the value false, so a caller has to look at ok
  // and at the value separately.
  EXPECT_EQ(a.value, false);
  EXPECT_EQ(client_from(state()).ok(), false);
}

TEST_F(EnsureSessionTest, RestoresTheStoredSessionOnce) {
  seed_session(native_session("@alice:hs", "DEVA", "tok-a", "ref-a"));
  // Raised beforehand so that the check after the restore proves that the restore lowers it.
  neighbours::MINIAPP_BLOCKED.store(true);
  const uint64_t epoch_before = current_auth_epoch();
  auto a = ensure();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(current_auth_epoch(), epoch_before + 1);
  EXPECT_FALSE(neighbours::MINIAPP_BLOCKED.load());
  auto client = client_from(state());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->access_token(), "tok-a");
  {
    // The braces release the guard at once, so the calls further down do not run while the test
    // holds token_persister.
    auto p = state().token_persister.lock();
    ASSERT_TRUE(p->has_value());
    // The persister has to carry the epoch that the restore has just begun; one of an older epoch
    // leaves at its next notice without saving anything.
    EXPECT_EQ((*p)->first, current_auth_epoch());
  }
  const auto nonce = current_client_nonce(app());
  // A second call answers at once, without another restore.
  EXPECT_EQ(ensure().value, true);
  EXPECT_EQ(current_client_nonce(app()), nonce);
  EXPECT_EQ(current_auth_epoch(), epoch_before + 1);
  EXPECT_EQ(kc->writes(storecrypto::kSessionAccount), 0) << "restore does not write the session";
}

TEST_F(EnsureSessionTest, PendingLogoutIsHonouredUntilTheClearSucceeds) {
  seed_session(native_session("@alice:hs", "DEVA", "tok-a"));
  testutil::write_file(logout_marker_path(data()), "1");
  kc->set_mode(Mode::Denied);  // reads work, the tombstone write is refused
  // The second round shows that a failed clear leaves the marker in force: the stored session is
  // still readable, and only the marker keeps it from being restored.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ensure().value, false);
    EXPECT_TRUE(exists_now(logout_marker_path(data())));
  }
  kc->set_mode(Mode::Available);
  storecrypto::set_keychain(kc);
  EXPECT_EQ(ensure().value, false);
  EXPECT_FALSE(exists_now(logout_marker_path(data())));
  // An item holding an empty string, not a missing item: the clear overwrites the session with a
  // tombstone.
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "");
  // The marker is gone by now, so this answer rests on the tombstone alone.
  EXPECT_EQ(ensure().value, false);
}

TEST_F(EnsureSessionTest, LockedKeychain) {
  seed_session(native_session("@alice:hs", "DEVA", "tok-a"));
  kc->set_mode(Mode::Locked);
  // A store that was never encrypted: not KEYCHAIN_LOCKED; the reads find nothing.
  auto a = ensure();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, false);
  // The marker makes the store count as encrypted, and the same locked keychain now gives an
  // error. Answering false here would pass a locked keychain off as a signed-out user.
  testutil::write_file(matrix_marker_path(data()), "encrypted-v1\n");
  EXPECT_EQ(ensure().error(), "KEYCHAIN_LOCKED");
}

TEST_F(EnsureSessionTest, UnreadableStoredSessionIsAnsweredAndKept) {
  kc->seed(storecrypto::kSessionAccount, R"({"something":"else"})");
  auto a = ensure();
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.error().empty());
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), R"({"something":"else"})");
}

TEST_F(EnsureSessionTest, PlaintextStoreIsMigratedOnce) {
  auto session = native_session("@old:hs", "OLD", "tok-old");
  make_plain_store(session);
  seed_session(session);
  testing::internal::CaptureStderr();
  // The stored session belonged to the store that is being wiped, so the migrating start ends
  // signed out and the user has to sign in again.
  EXPECT_EQ(ensure().value, false);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[storecrypto] auto-migrated"), std::string::npos);
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "") << "the session is cleared before the store goes";
  EXPECT_FALSE(dir_has_sqlite(store()));
  EXPECT_TRUE(exists_now(matrix_marker_path(data())));
  auto report = nlohmann::json::parse(testutil::read_file(migration_report_path(data())));
  EXPECT_EQ(report["owner_user_id"], "@old:hs");
  EXPECT_EQ(report["store_wiped"], true);
  EXPECT_EQ(report["abort_unsafe"], false);
  EXPECT_EQ(report["migrated"], true);
  EXPECT_EQ(report.begin().key(), "abort_unsafe");

  // The marker stops a second migration: a keyed build on the emptied store now works.
  ASSERT_TRUE(build().ok());
  EXPECT_EQ(storecrypto::matrix_state_store_encrypted(store()), matrix::StoreCipherState::Encrypted);
}

TEST_F(EnsureSessionTest, MigrationThatCannotClearTheSessionKeepsTheStore) {
  make_plain_store();
  ASSERT_TRUE(storecrypto::get_or_create_store_key().ok());  // key cached, keychain then refuses writes
  kc->set_mode(Mode::Locked);
  auto migrated = migrate_plaintext_matrix_store_if_needed(app());
  ASSERT_FALSE(migrated.ok());
  EXPECT_EQ(migrated.error().message, storecrypto::kSessionClearRefused);
  // The session is cleared before the store is wiped, so a refused clear stops the migration while
  // the SQLite files are still in place.
  EXPECT_TRUE(dir_has_sqlite(store()));
  auto report = nlohmann::json::parse(testutil::read_file(migration_report_path(data())));
  EXPECT_EQ(report["abort_unsafe"], true);
  // No session was seeded or restored in this test, so there is no owner to name and the key is
  // left out of the report.
  EXPECT_FALSE(report.contains("owner_user_id"));
}

TEST_F(EnsureSessionTest, AnEmptyStoreDirectoryIsNeverMigrated) {
  make_dirs(store());
  auto migrated = migrate_plaintext_matrix_store_if_needed(app());
  ASSERT_TRUE(migrated.ok());
  EXPECT_FALSE(*migrated);
  EXPECT_FALSE(exists_now(migration_report_path(data())));
}

}  // namespace
}  // namespace mvx::session::coretest
