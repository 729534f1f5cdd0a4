// The scope, wipe and account commands through the real dispatcher, with a signed-in client
// that never reaches a server, and the session's wipes reaching the cache through its hooks.
#include <gtest/gtest.h>

#include "mail/mail_cache.h"
#include "mail_command_fixture.h"
#include "support/temp_dir.h"
#include "session/neighbours.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::exec_ok;
using testing_support::touch;

using testing_support::kAlice;

// Gives these tests a suite name of their own. gtest builds a new fixture object for each test, so
// the epoch, the key and key_calls start afresh every time, and the tests may rely on an epoch of
// 0.
class MailCommandsTest : public testing_support::MailCommandFixture {};

TEST_F(MailCommandsTest, ScopeNamesUserEpochAndUsability) {
  auto nobody = call("mail_cache_scope");
  ASSERT_TRUE(nobody.ok);
  // The answer is compared as text, so the order of the keys counts too. With nobody signed in,
  // usable is null and not false: there is no cache to judge.
  EXPECT_EQ(nobody.value.dump(), R"({"epoch":0,"usable":null,"user":""})");
  sign_in();
  auto scope = call("mail_cache_scope");
  EXPECT_EQ(scope.value.dump(), R"({"epoch":0,"usable":true,"user":"@alice:example.org"})");
}

TEST_F(MailCommandsTest, ScopeAsksAFailingKeychainAtMostEvery30Seconds) {
  sign_in();
  keychain_down = true;
  // Drops any key the cache already holds, so that the scope has to turn to the key source, which
  // now fails.
  h.state.mail_cache.set_key(std::nullopt);
  EXPECT_EQ(call("mail_cache_scope").value["usable"], false);
  // The second answer comes from the memo of the first failure, which is why key_calls stays at 1.
  EXPECT_EQ(call("mail_cache_scope").value["usable"], false);
  EXPECT_EQ(key_calls, 1);
  (*h.state.mail_cache.unusable_memo.lock())->at -= std::chrono::seconds(31);
  // Moving the memo's time back by 31 s puts it past its 30 s life without a real wait, so this
  // call reaches the key source again and makes the count 2.
  EXPECT_EQ(call("mail_cache_scope").value["usable"], false);
  EXPECT_EQ(key_calls, 2);
  ASSERT_TRUE(call("mail_cache_wipe", {{"expectUser", kAlice}}).ok);  // a new epoch asks at once
  // The count is taken after the wipe and not assumed to be 2, so a request made by the wipe
  // itself would not upset the check that follows.
  const int after_wipe = key_calls;
  EXPECT_EQ(call("mail_cache_scope").value["usable"], false);
  EXPECT_EQ(key_calls, after_wipe + 1);
  keychain_down = false;
  EXPECT_EQ(call("mail_cache_scope").value["usable"], false);  // still inside the memo's 30 s
  (*h.state.mail_cache.unusable_memo.lock())->at -= std::chrono::seconds(31);
  EXPECT_EQ(call("mail_cache_scope").value["usable"], true);
  // A success removes the memo, so the earlier failure cannot be answered again.
  EXPECT_FALSE(h.state.mail_cache.unusable_memo.lock()->has_value());
}

// Walks the checks in the order they apply: a session must exist, the expected user must be the
// signed-in one, and the key must be obtainable. Each failure has its own text, compared in full.
TEST_F(MailCommandsTest, StrictScopeFailsWithItsTexts) {
  auto ctx = testing_support::test_ctx();
  EXPECT_EQ(mail_scope_or_err(ctx, h.state, kAlice).error().message, "нет сессии");
  sign_in();
  const std::string mismatch = "OWNER_MISMATCH: область почты принадлежит другому пользователю";
  // An empty user name is a mismatch like any other while somebody is signed in; it does not mean
  // "whoever is there".
  EXPECT_EQ(mail_scope_or_err(ctx, h.state, "").error().message, mismatch);
  EXPECT_EQ(mail_scope_or_err(ctx, h.state, "@bob:example.org").error().message, mismatch);
  EXPECT_EQ(*mail_scope_or_err(ctx, h.state, kAlice), kAlice);
  // The call above succeeded and left a key in the cache. The strict scope asks the source again
  // all the same, so a keychain that fails later is noticed at once.
  keychain_down = true;
  // Capture has to start before the call, since the log line goes to stderr during it.
  // GetCapturedStderr returns the text and ends the capture.
  testing::internal::CaptureStderr();
  EXPECT_EQ(mail_scope_or_err(ctx, h.state, kAlice).error().message, "кэш почты недоступен (нет ключа)");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[storecrypto] mail-cache off (keychain недоступен): "),
            std::string::npos);
  EXPECT_FALSE(h.state.mail_cache.has_key());  // a failure clears the key set before
}

TEST_F(MailCommandsTest, WipeFollowsTheSignedInUser) {
  sign_in();
  seed("INSERT INTO messages (account_id, id) VALUES ('a', 'm')");
  touch(attach() / "f-0.pdf");
  const uint64_t epoch = h.state.mail_cache.epoch();
  // Both a different user and an empty name are refused while Alice is signed in. The checks after
  // the loop show that a refusal leaves the epoch and the database file as they were.
  for (const char* wrong : {"", "@bob:example.org"}) {
    auto refused = call("mail_cache_wipe", {{"expectUser", wrong}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "пользователь сменился — очистка кэша отменена");
  }
  EXPECT_EQ(h.state.mail_cache.epoch(), epoch);
  EXPECT_TRUE(fs::exists(db_path()));
  // Set by hand so that the check below can see the wipe reset it; from false, the test would
  // prove nothing.
  h.state.mail_session_swept = true;
  auto ok = call("mail_cache_wipe", {{"expectUser", kAlice}});
  ASSERT_TRUE(ok.ok) << ok.error();
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_FALSE(h.state.mail_session_swept);
  // One successful wipe raises the epoch by exactly one, which is how work begun under the old
  // scope can be told apart.
  EXPECT_EQ(h.state.mail_cache.epoch(), epoch + 1);
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_FALSE(fs::exists(attach()));
}

TEST_F(MailCommandsTest, WipeWithNobodySignedInTakesEveryUsersCache) {
  sign_in();
  seed("INSERT INTO messages (account_id, id) VALUES ('a', 'm')");
  // Bob never signs in here. His database is just a file at the path where his cache would be,
  // which is enough to show that the wipe goes by what is on disk and not by the open connection.
  touch(db_path("@bob:example.org"));
  touch(attach("@bob:example.org") / "x");
  // Empties the client slot without a logout, so Alice's database is still open when the wipe
  // begins and the wipe has to close it itself.
  h.state.client_slot.lock()->reset();
  // With nobody signed in, the empty name is the matching one, the same value that is refused
  // while a user is present.
  auto ok = call("mail_cache_wipe", {{"expectUser", ""}});
  ASSERT_TRUE(ok.ok) << ok.error();
  EXPECT_FALSE(h.state.mail_cache.is_open());
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_FALSE(fs::exists(db_path("@bob:example.org")));
  EXPECT_FALSE(fs::exists(attach("@bob:example.org")));
}

TEST_F(MailCommandsTest, AccountsAreListedOnceEach) {
  EXPECT_EQ(call("mail_cache_accounts", {{"expectUser", kAlice}}).value, json::array());  // nobody signed in
  sign_in();
  EXPECT_EQ(call("mail_cache_accounts", {{"expectUser", kAlice}}).value, json::array());
  // Account a appears in two tables and must be listed once, c is known only from folder_sync, and
  // the message with an empty account id must not add an entry. That leaves a, b and c.
  seed(
      "INSERT INTO messages (account_id, id) VALUES ('a', 'm1'), ('b', 'm2'), ('', 'm3');"
      "INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('a', 'm1', 0, '/p');"
      "INSERT INTO folder_sync (account_id, folder) VALUES ('c', 'inbox')");
  auto ids = call("mail_cache_accounts", {{"expectUser", kAlice}});
  ASSERT_TRUE(ids.ok) << ids.error();
  EXPECT_EQ(ids.value, json::array({"a", "b", "c"}));
  // A wrong user gets an empty list and not an error, and so does a missing key below. A caller
  // cannot tell these cases from an empty cache.
  EXPECT_EQ(call("mail_cache_accounts", {{"expectUser", ""}}).value, json::array());
  EXPECT_EQ(call("mail_cache_accounts", {{"expectUser", "@bob:example.org"}}).value, json::array());
  keychain_down = true;
  EXPECT_EQ(call("mail_cache_accounts", {{"expectUser", kAlice}}).value, json::array());
}

TEST_F(MailCommandsTest, RemoveAccountGuardsInOrder) {
  auto nobody = call("mail_cache_remove_account", {{"accountId", "a"}, {"expectUser", kAlice}});
  EXPECT_EQ(nobody.error(), "нет активного пользователя — кэш ящика не очищен");
  sign_in();
  keychain_down = true;
  // Two things are wrong in this call, the key and the user. The key's message comes back, so the
  // key is checked before the user.
  auto no_key = call("mail_cache_remove_account", {{"accountId", "a"}, {"expectUser", ""}});
  EXPECT_EQ(no_key.error(), "хранилище ключей недоступно — кэш ящика не очищен");
  keychain_down = false;
  auto wrong = call("mail_cache_remove_account", {{"accountId", "a"}, {"expectUser", ""}});
  EXPECT_EQ(wrong.error(), "пользователь сменился — очистка отменена");
  // The refused calls must not have marked the account as removed or raised the epoch, since
  // nothing was cleared.
  EXPECT_FALSE(h.state.mail_cache.is_removed("a"));
  EXPECT_EQ(h.state.mail_cache.epoch(), 0u);
  auto missing = call("mail_cache_remove_account", {{"expectUser", kAlice}});
  EXPECT_FALSE(missing.ok);  // argument errors come first
}

TEST_F(MailCommandsTest, RemoveAccountDeletesItsRowsAndFilesOnly) {
  sign_in();
  const fs::path a_file = attach() / "a-0.pdf";
  const fs::path b_file = attach() / "b-0.pdf";
  touch(a_file);
  touch(b_file);
  // Belongs to no account and has no row. Removing any account takes the whole open-tmp folder.
  touch(attach() / "open-tmp" / "t.pdf");
  // The attachment rows carry the real paths of the files touched above, because the command finds
  // the files to delete through these rows. The calendar event has no account and must survive.
  seed("INSERT INTO messages (account_id, id) VALUES ('a', 'm1'), ('b', 'm2');"
       "INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('a', 'm1', 0, '" + a_file.string() + "'), ('b', 'm2', 0, '" +
       b_file.string() + "');"
       "INSERT INTO folder_coverage (account_id, folder) VALUES ('a', 'inbox'), ('b', 'inbox');"
       "INSERT INTO folder_sync (account_id, folder) VALUES ('a', 'inbox');"
       "INSERT INTO calendar_events (id, json) VALUES ('e1', '{}')");
  const uint64_t epoch = h.state.mail_cache.epoch();
  auto ok = call("mail_cache_remove_account", {{"accountId", "a"}, {"expectUser", kAlice}});
  ASSERT_TRUE(ok.ok) << ok.error();
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_EQ(h.state.mail_cache.epoch(), epoch + 1);
  EXPECT_TRUE(h.state.mail_cache.is_removed("a"));
  EXPECT_FALSE(fs::exists(a_file));
  EXPECT_TRUE(fs::exists(b_file));
  EXPECT_FALSE(fs::exists(attach() / "open-tmp"));
  // The list also draws on folder_sync, so an answer of only b shows that a's row there is gone
  // along with its messages and attachments.
  EXPECT_EQ(call("mail_cache_accounts", {{"expectUser", kAlice}}).value, json::array({"b"}));
  auto access = DbAccess::take(testing_support::test_ctx(), h.state.mail_cache, Lane::Read);
  auto conn = access->ensure(testing_support::test_ctx(), db_path());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(testing_support::query_int(**conn, "SELECT count(*) FROM calendar_events"), 1);
  EXPECT_EQ(testing_support::query_int(**conn, "SELECT count(*) FROM attachments"), 1);
}

TEST_F(MailCommandsTest, RowsPointingOutsideTheAttachmentFolderLoseTheRowNeverTheFile) {
  sign_in();
  // A sibling of the attachment folder, reached below both by its plain path and by one that
  // starts inside the folder and climbs out with "..". Comparing path prefixes as text would let
  // the second one through.
  const fs::path outside = attach().parent_path() / "precious.txt";
  touch(outside, "not the cache's");
  testutil::TempDir user_files;
  touch(user_files.path() / "thesis.docx", "the user's own");
  // The folder has to exist before a link can be created in it.
  fs::create_directories(attach());
  fs::create_directory_symlink(user_files.path(), attach() / "oversize");
  const fs::path own = attach() / "a-0.pdf";
  touch(own);
  // Rows 0 and 1 both lead to precious.txt, row 2 to the user's document, and row 3 to a file that
  // really lies in the folder. Only the last file may be deleted.
  seed("INSERT INTO messages (account_id, id) VALUES ('a', 'm1');"
       "INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('a', 'm1', 0, '" +
       (attach() / ".." / "precious.txt").string() + "'), ('a', 'm1', 1, '" + outside.string() + "'), ('a', 'm1', 2, '" +
       (user_files.path() / "thesis.docx").string() + "'), ('a', 'm1', 3, '" + own.string() + "')");
  auto ok = call("mail_cache_remove_account", {{"accountId", "a"}, {"expectUser", kAlice}});
  ASSERT_TRUE(ok.ok) << ok.error();
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(user_files.path() / "thesis.docx"));
  EXPECT_FALSE(fs::exists(own));
  // symlink_status looks at the link itself, while a plain exists would follow it to its target.
  // The link must go, and the document in the folder it points to must stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(attach() / "oversize")));
  auto access = DbAccess::take(testing_support::test_ctx(), h.state.mail_cache, Lane::Read);
  auto conn = access->ensure(testing_support::test_ctx(), db_path());
  ASSERT_TRUE(conn.ok());
  // All four rows are gone, including the three whose files were left alone. A row with a foreign
  // path is dropped and does not count as a failed deletion.
  EXPECT_EQ(testing_support::query_int(**conn, "SELECT count(*) FROM attachments"), 0);
}

TEST_F(MailCommandsTest, FilesThatCannotBeDeletedKeepTheirRows) {
  sign_in();
  // A path that is a non-empty directory cannot be deleted as a file.
  const fs::path held1 = attach() / "held1";
  const fs::path held2 = attach() / "held2";
  // The file inside is what makes the directory impossible to remove; an empty one could be
  // deleted like a file.
  touch(held1 / "inside");
  touch(held2 / "inside");
  const fs::path gone = attach() / "gone.pdf";
  touch(gone);
  seed("INSERT INTO attachments (account_id, mail_id, idx, path) VALUES ('a', 'm', 0, '" + held1.string() +
       "'), ('a', 'm', 1, '" + held2.string() + "'), ('a', 'm', 2, '" + gone.string() + "')");
  auto failed = call("mail_cache_remove_account", {{"accountId", "a"}, {"expectUser", kAlice}});
  ASSERT_FALSE(failed.ok);
  // The number in the text counts the files that stayed, here held1 and held2. The third file was
  // deleted although the command as a whole reports failure.
  EXPECT_EQ(failed.error(), "письма удалены, но часть файлов вложений убрать не удалось (занято: 2)");
  auto access = DbAccess::take(testing_support::test_ctx(), h.state.mail_cache, Lane::Read);
  auto conn = access->ensure(testing_support::test_ctx(), db_path());
  ASSERT_TRUE(conn.ok());
  // The rows of undeleted files stay because they hold the paths of what is still on disk; without
  // them a later removal could not find those files.
  EXPECT_EQ(testing_support::query_int(**conn, "SELECT count(*) FROM attachments WHERE idx IN (0, 1)"), 2);
  EXPECT_EQ(testing_support::query_int(**conn, "SELECT count(*) FROM attachments WHERE idx = 2"), 0);
}

TEST_F(MailCommandsTest, ForgetRemovedNeedsTheCurrentEpochAndUser) {
  sign_in();
  ASSERT_TRUE(call("mail_cache_remove_account", {{"accountId", "a"}, {"expectUser", kAlice}}).ok);
  // Read after the removal, which raised the epoch from 0 to 1. That also keeps epoch - 1 below
  // from wrapping around.
  const uint64_t epoch = h.state.mail_cache.epoch();
  auto forget = [&](const char* user, uint64_t gen) {
    // A stale or foreign request is ignored without an error and answers null like a good one, so
    // only is_removed shows whether it took effect.
    auto a = call("mail_cache_forget_removed", {{"expectUser", user}, {"gen", gen}, {"accountIds", {"a"}}});
    EXPECT_TRUE(a.ok && a.value.is_null());
  };
  forget(kAlice, epoch - 1);
  EXPECT_TRUE(h.state.mail_cache.is_removed("a"));
  forget("@bob:example.org", epoch);
  EXPECT_TRUE(h.state.mail_cache.is_removed("a"));
  forget(kAlice, epoch);
  EXPECT_FALSE(h.state.mail_cache.is_removed("a"));
}

TEST_F(MailCommandsTest, RemovedAccountsDoNotOutliveTheUsersScope) {
  sign_in();
  // Removed accounts are remembered by id alone, without the user. A mark that outlived Alice's
  // scope would also hit another user's account with the same id.
  ASSERT_TRUE(call("mail_cache_remove_account", {{"accountId", "shared"}, {"expectUser", kAlice}}).ok);
  EXPECT_TRUE(h.state.mail_cache.is_removed("shared"));
  // The session signs Alice out (its wipe); the next user's account of the same id is writable.
  ASSERT_TRUE(session::neighbours::mail_wipe_path(h.state, db_path(), attach()).ok());
  EXPECT_FALSE(h.state.mail_cache.is_removed("shared"));
  session::neighbours::mail_bump_epoch(h.state);  // and a forced logout does the same
  EXPECT_FALSE(h.state.mail_cache.is_removed("shared"));
}

TEST_F(MailCommandsTest, SessionWipesCloseTheOpenDatabase) {
  sign_in();
  seed("INSERT INTO messages (account_id, id) VALUES ('a', 'm')");
  // Makes sure the seed left the database open; otherwise the closed state checked after the wipe
  // would prove nothing.
  ASSERT_TRUE(h.state.mail_cache.is_open());
  ASSERT_TRUE(session::neighbours::mail_wipe_path(h.state, db_path(), attach()).ok());
  EXPECT_FALSE(h.state.mail_cache.is_open());
  EXPECT_FALSE(fs::exists(db_path()));
  // Seeding again after the wipe shows that the cache can be reopened at the same path, and gives
  // the second wipe an open database to close. That one is passed no path and has to find the
  // current user's files itself.
  seed("INSERT INTO messages (account_id, id) VALUES ('a', 'm')");
  ASSERT_TRUE(session::neighbours::mail_wipe_current(h.state).ok());
  EXPECT_FALSE(h.state.mail_cache.is_open());
  EXPECT_FALSE(fs::exists(db_path()));
}

}  // namespace
}  // namespace mvx::mail
