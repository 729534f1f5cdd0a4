// Logout (voluntary and forced) and the local reset: the session guard, the server logout, the
// teardown and what is removed or kept.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "core_support.h"
#include "mail/mail_db.h"
#include "mail/mail_cache.h"
#include "mail/mail_wipes.h"
#include "session/session_types.h"
#include "test_server.h"
#include "session/logout.h"
#include "session/neighbours.h"
#include "session/stored_session.h"
#include "session/unfinished_wipes.h"

namespace mvx::session::coretest {
namespace {

namespace fs = std::filesystem;
namespace nb = neighbours;
using Mode = keychain::FakeKeychain::Mode;

// Keeps `file` (and so its folder) from being removed while it lives: the file is made
// immutable when the tests run as root, its folder read-only otherwise. ok() is false where
// neither can be done (a file system without the flag).
class Unremovable {
 public:
  // Root passes ordinary permission checks, so a read-only folder would not hold it back; hence
  // the immutable flag. For other users mode 0500 is enough, since deleting a file needs write
  // permission on its folder.
  explicit Unremovable(fs::path file) : m_file(std::move(file)) {
    m_root = ::geteuid() == 0;
    m_ok = m_root ? set_immutable(true) : chmod_parent(0500);
  }
  // Undoes the hold only if it was applied, and by the same means. Without this, the next sign_in
  // could not rewrite the file and the temporary folder could not be cleared. The folder gets
  // 0700, not the mode it had before.
  ~Unremovable() {
    if (m_ok) (void)(m_root ? set_immutable(false) : chmod_parent(0700));
  }
  bool ok() const { return m_ok; }

 private:
  // Reads the flags first and changes one bit, so the file's other flags stay as they were.
  bool set_immutable(bool on) const {
    // Read-only access is enough for the flag calls, and a file that is already immutable could
    // not be opened for writing.
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Skipped if the flags could not be read, because flags would then still be 0 and writing it
    // would clear the others.
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  bool chmod_parent(int mode) const { return ::chmod(m_file.parent_path().c_str(), static_cast<mode_t>(mode)) == 0; }

  fs::path m_file;
  // Settled once in the constructor, so that the destructor picks the matching way back.
  bool m_root = false;
  bool m_ok = false;
};

// Runs the logout and reset commands through the dispatcher against a local server that counts
// logout requests. A test usually calls sign_in, sends the command, then checks three places: the
// process state, the keychain and the data folder.
class LogoutTest : public CoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: it creates the harness and points the settings at a port
    // with no test server behind it, which use_homeserver replaces below.
    CoreTest::SetUp();
    server = std::make_unique<testutil::TestServer>([this](const testutil::ReceivedRequest& r) {
      testutil::Reply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = "{}";
      if (r.target.starts_with("/_matrix/client/v3/logout")) {
        // Counted before the status is chosen, so a logout that the server refuses counts as well.
        ++logouts;
        // Read for each request, so a test can make the server fail after it has signed in.
        reply.status = logout_status.load();
        if (reply.status != 200) reply.body = R"({"errcode":"M_UNKNOWN","error":"boom"})";
      }
      return reply;
    });
    use_homeserver(server->url(""));
  }

  // Installs a signed-in client of `user` with a stored session, a keyed store, per-user files
  // and the phone device file, as a real session leaves them.
  void sign_in(const std::string& user = "@alice:hs") {
    // The client is built on the data folder's own store, because the tests check whether that
    // folder is removed.
    auto built = build_client(test_ctx(), app(), BuildPurpose::SignIn);
    ASSERT_TRUE(built.ok()) << built.error().message;
    ASSERT_TRUE((*built)->restore_session(test_ctx(), native_session(user, "DEV", "tok")).ok());
    const uint64_t epoch = bump_auth_epoch();
    ASSERT_TRUE(persist_session(app(), **built, epoch).ok());
    spawn_token_persister(app(), *built, epoch);
    set_client(state(), *built);
    testutil::write_file(nb::secure_kv_path(data(), user), "kv");
    testutil::write_file(nb::mail_cache_path(data(), user), "mail");
    // The folder holds two kinds of files. The opened copy under open-tmp and the partial download
    // go in any kind of logout, while keep.bin survives a forced one.
    make_dirs(nb::mail_attach_dir(data(), user) / "open-tmp");
    testutil::write_file(nb::mail_attach_dir(data(), user) / "open-tmp" / "t", "x");
    testutil::write_file(nb::mail_attach_dir(data(), user) / "dl-1.part", "x");
    testutil::write_file(nb::mail_attach_dir(data(), user) / "keep.bin", "x");
    testutil::write_file(phone_device_path(data()), "{}");
  }
  // Needs an installed client, since it dereferences the result. Tests that use the nonce after a
  // logout read it beforehand, as the logout empties the slot.
  std::string nonce() { return std::to_string(*current_client_nonce(app())); }
  // Without arguments the command acts as a voluntary logout of whatever session is in the slot.
  testutil::Answer logout(nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return call("logout", std::move(args));
  }

  std::unique_ptr<testutil::TestServer> server;
  std::atomic<int> logout_status{200};
  std::atomic<int> logouts{0};
};

TEST_F(LogoutTest, SessionNonceParsing) {
  struct Case {
    std::optional<std::string> text;
    std::optional<uint64_t> nonce;
  };
  // A leading plus and leading zeros are accepted; a minus, a space or a bare sign is not. The
  // largest 64-bit value passes, and one more gives nullopt instead of wrapping round to 0.
  for (const Case& c : {Case{"7", 7}, Case{"+7", 7}, Case{"007", 7}, Case{"abc", std::nullopt}, Case{"", std::nullopt},
                        Case{"+", std::nullopt}, Case{"-1", std::nullopt}, Case{" 1", std::nullopt},
                        Case{"18446744073709551615", UINT64_MAX}, Case{"18446744073709551616", std::nullopt},
                        Case{std::nullopt, std::nullopt}})
    EXPECT_EQ(parse_session_nonce(c.text), c.nonce) << c.text.value_or("<none>");
}

TEST_F(LogoutTest, VoluntaryLogoutRemovesTheSessionAndThePerUserFiles) {
  sign_in();
  const uint64_t epoch = current_auth_epoch();
  testing::internal::CaptureStdout();
  auto a = logout();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
  EXPECT_NE(out.find("[session] server logout ok — device removed"), std::string::npos);
  EXPECT_EQ(logouts.load(), 1);
  EXPECT_EQ(current_auth_epoch(), epoch + 1);
  EXPECT_TRUE(nb::MINIAPP_BLOCKED.load());
  EXPECT_FALSE(client_from(state()).ok());
  EXPECT_FALSE(state().token_persister.lock()->has_value());
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "");
  EXPECT_FALSE(exists_now(store()));
  EXPECT_FALSE(exists_now(matrix_marker_path(data())));
  // The marker makes the next start drop the stored session, so it must not outlast a logout that
  // has already cleared the keychain.
  EXPECT_FALSE(exists_now(logout_marker_path(data())));
  EXPECT_FALSE(exists_now(nb::secure_kv_path(data(), "@alice:hs")));
  EXPECT_FALSE(exists_now(nb::mail_cache_path(data(), "@alice:hs")));
  EXPECT_FALSE(exists_now(nb::mail_attach_dir(data(), "@alice:hs")));
  EXPECT_TRUE(exists_now(phone_device_path(data()))) << "a successful server logout keeps the sticky device";
  EXPECT_TRUE(kc->contains(storecrypto::kStoreKeyAccount)) << "the store key outlives the session";
}

TEST_F(LogoutTest, ForcedLogoutKeepsThePerUserFilesAndMovesTheirEpochs) {
  sign_in();
  const uint64_t mail_epoch = state().mail_cache.epoch();
  const uint64_t kv_epoch = state().secure_kv.epoch.load();
  testing::internal::CaptureStdout();
  // The nonce matches the client in the slot, so the forced logout goes ahead; the refused case is
  // tested next.
  auto a = logout({{"voluntary", false}, {"session", nonce()}});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
  EXPECT_NE(out.find("[session] involuntary logout"), std::string::npos);
  // The files stay but their epochs still move, so a value read before the logout no longer
  // matches.
  EXPECT_EQ(state().mail_cache.epoch(), mail_epoch + 1);
  EXPECT_EQ(state().secure_kv.epoch.load(), kv_epoch + 1);
  EXPECT_TRUE(exists_now(nb::secure_kv_path(data(), "@alice:hs")));
  EXPECT_TRUE(exists_now(nb::mail_cache_path(data(), "@alice:hs")));
  const auto attach = nb::mail_attach_dir(data(), "@alice:hs");
  EXPECT_TRUE(exists_now(attach / "keep.bin"));
  // Even a forced logout removes the partial download and the opened copy; being kept applies to
  // the rest of the folder.
  EXPECT_FALSE(exists_now(attach / "dl-1.part"));
  EXPECT_FALSE(exists_now(attach / "open-tmp" / "t"));
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "");
  EXPECT_FALSE(exists_now(store()));
}

TEST_F(LogoutTest, TheNonceOfAFormerSessionIsRefused) {
  sign_in();
  const std::string old = nonce();
  // Installing another client gives the slot a new nonce. This client has its own folder, so it
  // does not compete for the store the first one used.
  set_client(state(), offline_client(native_session("@bob:hs", "DB", "tb")));
  nb::MINIAPP_BLOCKED.store(true);
  testing::internal::CaptureStdout();
  auto a = logout({{"session", old}});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, false);
  EXPECT_NE(out.find("[session] logout aborted (слот держит другую сессию)"), std::string::npos);
  // The flag was set by hand above. A refused logout must clear it, because the session in the
  // slot goes on.
  EXPECT_FALSE(nb::MINIAPP_BLOCKED.load());
  EXPECT_TRUE(client_from(state()).ok());
  EXPECT_EQ(logouts.load(), 0);
  // The refusal comes before any removal, so the stored session is still there.
  EXPECT_NE(kc->peek(storecrypto::kSessionAccount), "");
}

// Covers a sign-in that begins while the logout waits for the auth lock. The slot is empty, but
// the moved epoch shows that the state belongs to someone else, so the logout must answer false
// and remove nothing.
TEST_F(LogoutTest, AnEmptySlotWithASignInInFlightIsRefused) {
  auto locked = state().auth_lock.lock(test_ctx());
  ASSERT_TRUE(locked.ok());
  // Kept in an optional so that reset() can release the lock at a chosen moment.
  std::optional<rt::AsyncMutex<std::monostate>::Guard> auth(std::move(locked).value());
  auto pending = h->start("logout");
  // Waits up to one second for the logout to queue on the lock. Moving the epoch earlier could let
  // the command start with the new value and see no change.
  for (int i = 0; i < 200 && state().auth_lock.waiter_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(state().auth_lock.waiter_count(), 1u);
  bump_auth_epoch();  // a sign-in started meanwhile
  testing::internal::CaptureStdout();
  auth.reset();
  auto a = pending.get();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("пустой слот, вход в полёте"), std::string::npos);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, false);
}

TEST_F(LogoutTest, WithASessionValueAndAnEmptySlotOnlyTheLocalPartRuns) {
  testing::internal::CaptureStdout();
  // With no client in the slot there is nothing to compare the nonce with. The epoch has not moved
  // either, so unlike the test above the logout runs and answers true.
  auto a = logout({{"session", "12345"}});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("клиента для серверного отзыва нет"), std::string::npos);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
}

TEST_F(LogoutTest, AFailedServerLogoutStillLogsOutAndDropsTheStickyDevice) {
  sign_in();
  logout_status = 500;
  testing::internal::CaptureStdout();
  // The plus sign also checks that the command accepts the same forms of nonce as
  // parse_session_nonce.
  auto a = logout({{"session", "+" + nonce()}});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[session] server logout failed (device may linger):"),
            std::string::npos);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
  // The server may still list the device, so its file goes too, unlike after a successful server
  // logout.
  EXPECT_FALSE(exists_now(phone_device_path(data())));
  EXPECT_FALSE(exists_now(store()));
}

TEST_F(LogoutTest, KeyValueFilesThatCannotBeRemovedAreReported) {
  sign_in();
  // Read now because the repeated calls below need it after the slot has been emptied.
  const std::string n = nonce();
  const auto kv = nb::secure_kv_path(data(), "@alice:hs");
  fs::remove(kv);
  make_dirs(kv / "busy");  // a non-empty directory in its place cannot be removed as a file
  testing::internal::CaptureStderr();
  auto a = logout({{"session", n}});
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(a.ok);
  // The error describes what was left behind, not a logout that stopped: the client, the stored
  // session and the store are gone, as the next checks show.
  EXPECT_EQ(a.error(), kLogoutKvLeft);
  EXPECT_FALSE(client_from(state()).ok());
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "");
  EXPECT_FALSE(exists_now(store()));
  // The same nonce again runs again (the slot is empty now), and so does the wipe of the
  // files that stayed: while they stay, that is the answer.
  testing::internal::CaptureStdout();
  auto again = logout({{"session", n}});
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error(), kLogoutKvLeft);
  fs::remove_all(kv);
  testing::internal::CaptureStdout();
  auto last = logout({{"session", n}});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(last.ok) << last.error();
  EXPECT_EQ(last.value, true);
  // The record of unfinished wipes goes once nothing is left to delete, so later commands have
  // nothing to retry.
  EXPECT_FALSE(exists_now(unfinished_wipes_path(data())));
}

TEST_F(LogoutTest, AMailCacheThatCouldNotBeRemovedIsReportedByLogoutAndReset) {
  const auto attach = nb::mail_attach_dir(data(), "@alice:hs");
  for (const char* command : {"logout", "reset_local_data_and_relogin"}) {
    // Each round needs a full sign-in, because the command of the round before removed the session
    // and the store.
    sign_in();
    // Lives for one round. Its destructor frees the file before the next sign_in writes to it
    // again.
    Unremovable held(attach / "keep.bin");
    if (!held.ok()) GTEST_SKIP() << "no way to make a file unremovable here";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto a = call(command);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(a.ok) << command;
    EXPECT_NE(a.error().find("кэш почты стёрт не полностью"), std::string::npos) << command << ": " << a.error();
    // The message names the folder that stayed, so the user can find it.
    EXPECT_NE(a.error().find(attach.string()), std::string::npos) << command << ": " << a.error();
    // The teardown ran all the same; only the folder is left.
    EXPECT_FALSE(client_from(state()).ok()) << command;
    EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "") << command;
    EXPECT_FALSE(exists_now(store())) << command;
    EXPECT_FALSE(exists_now(nb::secure_kv_path(data(), "@alice:hs"))) << command;
    // The cache file lies outside the held folder, so it can still be removed; one failure must
    // not stop the other deletions.
    EXPECT_FALSE(exists_now(nb::mail_cache_path(data(), "@alice:hs"))) << command;
    EXPECT_TRUE(exists_now(attach / "keep.bin")) << command;
  }
}

TEST_F(LogoutTest, AWipeWaitingForTheMailCacheGivesUpAtItsBound) {
  sign_in();
  // Shortens a process-wide limit so the test need not wait out the normal one. The local struct
  // below puts it back even when a failed ASSERT leaves the test early.
  mail::set_session_wipe_wait(Millis(300));
  struct Restore {
    ~Restore() { mail::set_session_wipe_wait(mail::kSessionWipeWait); }
  } restore;
  // A write that keeps the Write lane (for minutes, as far as the wipe can tell).
  auto taken = mail::DbAccess::take(test_ctx(), state().mail_cache, mail::Lane::Write);
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  // Held in an optional so that the lane can be freed part-way through, before the last retry.
  std::optional<mail::DbAccess> writer(std::move(taken).value());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto a = logout({{"session", nonce()}});
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.error().find("кэш почты не стёрт"), std::string::npos) << a.error();
  EXPECT_NE(err.find("[mailcache] wipe:"), std::string::npos) << err;
  const auto attach = nb::mail_attach_dir(data(), "@alice:hs");
  EXPECT_TRUE(exists_now(nb::mail_cache_path(data(), "@alice:hs"))) << "the wipe that gave up deleted no cache file";
  EXPECT_TRUE(exists_now(attach / "keep.bin"));
  // The plain copies need no lane: they went at once.
  EXPECT_FALSE(exists_now(attach / "open-tmp" / "t"));
  EXPECT_FALSE(exists_now(attach / "dl-1.part"));
  EXPECT_FALSE(client_from(state()).ok());
  EXPECT_FALSE(exists_now(nb::secure_kv_path(data(), "@alice:hs")));
  // The record on disk is what lets a later command, or a later run, find the user whose files
  // stayed.
  EXPECT_TRUE(exists_now(unfinished_wipes_path(data())));
  // While the lane stays held, the retry gives up again and says so.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The slot is empty by now, so the nonce is not matched against a client and any number that
  // parses will do. The call still has to retry the recorded wipe.
  auto held = logout({{"session", "0"}});
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(held.ok);
  EXPECT_NE(held.error().find("кэш почты не стёрт"), std::string::npos) << held.error();
  EXPECT_TRUE(exists_now(nb::mail_cache_path(data(), "@alice:hs")));
  // Once the lane is free, the retry finishes the wipe before it answers true.
  writer.reset();
  testing::internal::CaptureStdout();
  auto again = logout({{"session", "0"}});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.value, true);
  EXPECT_FALSE(exists_now(nb::mail_cache_path(data(), "@alice:hs")));
  EXPECT_FALSE(exists_now(attach));
  EXPECT_FALSE(exists_now(unfinished_wipes_path(data())));
}

// A wipe that an earlier run of the program left unfinished (its marker in the data folder)
// is finished by whatever comes first, before that command answers.
TEST_F(LogoutTest, AWipeLeftUnfinishedByAnEarlierRunIsFinishedBeforeTheAnswer) {
  // This user is not signed in here, so the record written below is the only link between the
  // commands and these files.
  const std::string user = "@carol:hs";
  const auto attach = nb::mail_attach_dir(data(), user);
  for (const char* command : {"ensure_session", "logout", "reset_local_data_and_relogin"}) {
    // Written again for each command, because the one before has removed them.
    testutil::write_file(nb::mail_cache_path(data(), user), "mail");
    // SQLite's write-ahead log can hold recent pages of the database, so it must go together with
    // the main file.
    testutil::write_file(nb::mail_cache_path(data(), user).string() + "-wal", "wal");
    testutil::write_file(nb::secure_kv_path(data(), user), "kv");
    make_dirs(attach / "open-tmp");
    testutil::write_file(attach / "open-tmp" / "plain.pdf", "plain bytes");
    // Finishing the wipe takes the whole folder, not just the opened copies that a forced logout
    // removes.
    testutil::write_file(attach / "sealed.bin", "sealed");
    testutil::write_file(unfinished_wipes_path(data()), R"({"users":["@carol:hs"]})");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto a = call(command);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(a.ok) << command << ": " << a.error();
    EXPECT_FALSE(exists_now(nb::mail_cache_path(data(), user))) << command;
    EXPECT_FALSE(exists_now(nb::mail_cache_path(data(), user).string() + "-wal")) << command;
    EXPECT_FALSE(exists_now(nb::secure_kv_path(data(), user))) << command;
    EXPECT_FALSE(exists_now(attach)) << command;
    EXPECT_FALSE(exists_now(unfinished_wipes_path(data()))) << command;
  }
}

TEST_F(LogoutTest, ASessionThatCouldNotBeDroppedIsAFailure) {
  sign_in();
  kc->set_mode(Mode::Locked);                 // the keychain clear fails
  make_dirs(logout_marker_path(data()) / "x");  // and the marker cannot be written
  // Drops the good probe remembered from sign_in, so the locked keychain is noticed.
  storecrypto::set_keychain(kc);
  testing::internal::CaptureStderr();
  auto a = logout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[session] clear_session (маркер оставлен для форс-логина)"),
            std::string::npos);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), kSessionNotDropped);
  EXPECT_TRUE(exists_now(store())) << "the store stays while its session may still be restored";
  EXPECT_TRUE(exists_now(matrix_marker_path(data())));
  // The running client is removed even so; only the data on disk waits for the session to be
  // dropped.
  EXPECT_FALSE(client_from(state()).ok());
}

TEST_F(LogoutTest, ResetWithAnEmptySlotRemovesEveryPerUserFile) {
  // With no client there is no user to derive paths from, so the reset has to match by name
  // prefix. The names cover a database, its log, and an attachment entry that is a plain file; the
  // next line adds one that is a folder with contents.
  for (const char* name : {"mail-cache-a-1.sqlite", "mail-attach-b-2", "secure-kv-c-3.sqlite", "secure-kv-c-3.sqlite-wal"})
    testutil::write_file(data() / name, "x");
  make_dirs(data() / "mail-attach-d-4" / "sub");
  testutil::write_file(data() / "other.txt", "keep");
  testutil::write_file(phone_device_path(data()), "{}");
  kc->seed(storecrypto::kPasscodeAccount, "{\"p\":1}");
  auto a = call("reset_local_data_and_relogin");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  for (const auto& e : fs::directory_iterator(data())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("mail-") || name.starts_with("secure-kv-")) << name;
  }
  EXPECT_TRUE(exists_now(data() / "other.txt"));
  EXPECT_FALSE(exists_now(phone_device_path(data())));
  // The passcode is cleared to a tombstone, like the session, so the item stays but is empty.
  EXPECT_EQ(kc->peek(storecrypto::kPasscodeAccount), "");
}

TEST_F(LogoutTest, ResetOfASignedInSession) {
  sign_in();
  const uint64_t epoch = current_auth_epoch();
  auto a = call("reset_local_data_and_relogin");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(current_auth_epoch(), epoch + 1);
  // The reset is purely local, so the server keeps the device; this is the main difference from a
  // logout.
  EXPECT_EQ(logouts.load(), 0) << "no server logout";
  EXPECT_FALSE(client_from(state()).ok());
  EXPECT_FALSE(exists_now(store()));
  EXPECT_FALSE(exists_now(nb::secure_kv_path(data(), "@alice:hs")));
  EXPECT_FALSE(exists_now(phone_device_path(data())));
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "");
}

// Both commands stop the sync engine through stop_sync_task, after the slot is empty and the
// flag is off, and before the store the engine writes is removed.
TEST_F(LogoutTest, LogoutAndResetStopSyncBeforeTheStoreGoes) {
  // Holds what the hook sees in the middle of a command, since those states are gone by the time
  // the command answers.
  struct Seen {
    int calls = 0;
    bool slot_empty = false;
    bool flag_off = false;
    bool store_there = false;
    std::chrono::milliseconds wait{0};
  };
  Seen seen;
  // Runs inside the command in place of the real stop. It only records, and the checks come after
  // the answer.
  nb::set_stop_sync_hook([&](app::AppState& st, std::chrono::milliseconds wait) {
    ++seen.calls;
    {
      // Taking this lock also requires that the command has let go of the slot before it stops
      // sync; otherwise the hook would wait on it.
      auto slot = st.client_slot.lock();
      // A slot counts as empty both when it has no value and when its value holds no client.
      seen.slot_empty = !slot->has_value() || !(*slot)->client;
    }
    seen.flag_off = !*st.sync_running.lock();
    seen.store_there = exists_now(store());
    seen.wait = wait;
  });
  for (const char* cmd : {"logout", "reset_local_data_and_relogin"}) {
    // Cleared for each round, so that the count of one below belongs to this command alone.
    seen = {};
    sign_in();
    *state().sync_running.lock() = true;
    ASSERT_TRUE(exists_now(store())) << cmd;
    auto a = call(cmd);
    ASSERT_TRUE(a.ok) << cmd << ": " << a.error();
    EXPECT_EQ(seen.calls, 1) << cmd;
    EXPECT_TRUE(seen.slot_empty) << cmd;
    EXPECT_TRUE(seen.flag_off) << cmd;
    EXPECT_TRUE(seen.store_there) << cmd;
    EXPECT_EQ(seen.wait, std::chrono::seconds(12)) << cmd;
    EXPECT_FALSE(exists_now(store())) << cmd;
  }
  // The hook is process-wide and refers to a local of this test, so it has to be removed before
  // the test returns.
  nb::set_stop_sync_hook(nullptr);
}

}  // namespace
}  // namespace mvx::session::coretest
