// The attachment commands through the dispatcher: opening a cached file (guards, the folder
// check, symbolic links, the plain copy) and saving an exported message into Downloads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <filesystem>
#include <fstream>

#include "mail/attach_crypt.h"
#include "mail/mail_cache.h"
#include "mail/mail_files.h"
#include "mail/mail_wipes.h"
#include "mail_command_fixture.h"
#include "session/base64.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using testing_support::MailCommandFixture;


class AttachCommandsTest : public MailCommandFixture {
 protected:
  // A cached file of `dir` (the signed-in user's attachment folder by default) holding `text`.
  // `aad_dir`: the folder the associated data names (the attachment folder for "oversize").
  fs::path cache_file(const std::string& name, const std::string& text, fs::path dir = {}, fs::path aad_dir = {}) {
    if (dir.empty()) dir = attach();
    if (aad_dir.empty()) aad_dir = dir;
    fs::create_directories(dir);
    const fs::path src = store_dir.path() / "plain";
    std::ofstream(src, std::ios::binary | std::ios::trunc) << text;
    const auto key = *file_key(session::testing_support::fixed_key());
    const fs::path file = dir / name;
    EXPECT_TRUE(encrypt_file_stream(src, file, key, att_aad(aad_dir, file.filename().string())).ok());
    return file;
  }
  testutil::Answer open(const fs::path& p, const std::string& user = testing_support::kAlice) {
    return call("open_cached_attachment", {{"expectUser", user}, {"path", p.string()}});
  }
};

TEST_F(AttachCommandsTest, OpenGuardsComeFirst) {
  const fs::path f = attach() / "x-0.pdf";
  EXPECT_EQ(open(f).error(), "нет сессии");
  sign_in();
  EXPECT_EQ(open(f, "").error(), "OWNER_MISMATCH: пользователь сменился — вложение не открыто");
  EXPECT_EQ(open(f, "@bob:example.org").error(), "OWNER_MISMATCH: пользователь сменился — вложение не открыто");
  keychain_down = true;
  EXPECT_EQ(open(f).error(), "mail-cache off (keychain недоступен) — вложение online-only");
  EXPECT_TRUE(h.shell.opened_files().empty());
}

TEST_F(AttachCommandsTest, OpenDecryptsIntoAPlainCopyAndOpensOrReveals) {
  sign_in();
  const fs::path pdf = cache_file("aaaaaaaaaaaaaaaa-0.pdf", "%PDF-1.4 body");
  auto a = open(pdf);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
  // The oversize file's associated data names the attachment folder, not "oversize".
  const fs::path oversize = cache_file("big archive.zip", "PK zip", attach() / "oversize", attach());
  auto b = open(oversize);
  ASSERT_TRUE(b.ok) << b.error();
  EXPECT_EQ(b.value, false) << "an archive is only revealed";
  const auto opened = h.shell.opened_files();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].how, shell::OpenedFile::How::Open);
  EXPECT_EQ(opened[0].path.parent_path(), attach() / "open-tmp");
  EXPECT_EQ(testing_support::read_file(opened[0].path), "%PDF-1.4 body");
  EXPECT_EQ(opened[1].how, shell::OpenedFile::How::Reveal);
  EXPECT_EQ(testing_support::read_file(opened[1].path), "PK zip");
}

TEST_F(AttachCommandsTest, OpenAcceptsOnlyFilesOfTheUsersFolder) {
  sign_in();
  const fs::path mine = cache_file("bbbbbbbbbbbbbbbb-0.pdf", "mine");
  const fs::path bobs = cache_file("bbbbbbbbbbbbbbbb-0.pdf", "bob's", session::mail_attach_dir(h.data_dir(), "@bob:example.org"));
  const fs::path sibling = cache_file("cccccccccccccccc-0.pdf", "near", fs::path(attach().string() + "-x"));
  const fs::path link = store_dir.path() / "link.pdf";
  fs::create_symlink(mine, link);
  const fs::path climbing = attach() / ".." / sibling.parent_path().filename() / sibling.filename();

  EXPECT_EQ(open(bobs).error(), "путь вне кэша вложений");
  EXPECT_EQ(open(sibling).error(), "путь вне кэша вложений") << "a folder whose name only begins like ours";
  EXPECT_EQ(open(climbing).error(), "путь вне кэша вложений");
  EXPECT_FALSE(open(attach() / "missing-0.pdf").ok);
  auto via_link = open(link);
  ASSERT_TRUE(via_link.ok) << via_link.error();
  ASSERT_EQ(h.shell.opened_files().size(), 1u);
  EXPECT_EQ(testing_support::read_file(h.shell.opened_files()[0].path), "mine");
}

TEST_F(AttachCommandsTest, SaveEmlLandsInDownloadsUnderACleanFreeName) {
  const fs::path downloads = store_dir.path() / "Downloads";
  h.shell.set_downloads_dir(downloads);
  const std::string data = session::base64_encode("From: a\r\n\r\nhi");
  auto save = [&](const std::string& name, const std::string& b64) {
    return call("save_bytes_to_downloads", {{"name", name}, {"dataB64", b64}});
  };
  const struct {
    const char* name;
    const char* written;
  } ok_cases[] = {{"../x.eml", "x.eml"}, {"x.eml", "x (1).eml"}, {"Письмо.EML", "Письмо.EML"}, {"a/b\\c:d.eml", "cd.eml"}};
  for (const auto& c : ok_cases) {
    auto a = save(c.name, data);
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error();
    EXPECT_EQ(a.value, (downloads / c.written).string()) << c.name;
    EXPECT_EQ(testing_support::read_file(downloads / c.written), "From: a\r\n\r\nhi");
  }
  const struct {
    const char* name;
    std::string b64;
    const char* error;
  } refused[] = {{"x.txt", data, "только .eml"},
                 {"x.eml.txt", data, "только .eml"},
                 {"x.eml/", data, "только .eml"},
                 {".eml", data, "только .eml"},
                 {"x.eml", "", "пустой файл"}};
  for (const auto& c : refused) EXPECT_EQ(save(c.name, c.b64).error(), c.error) << c.name;
  EXPECT_FALSE(save("x.eml", "not base64!").ok);
  EXPECT_FALSE(fs::exists(store_dir.path() / "x.eml"));
}

}  // namespace
}  // namespace mvx::mail

namespace mvx::mail {
namespace {

// The first list read of a session sweeps: a database recreated under another key left its
// files without rows, and a crash left a file no row names; both go, the named file stays.
TEST_F(AttachCommandsTest, TheSessionSweepRemovesFilesNoRowNames) {
  sign_in();
  const fs::path named = cache_file("1111111111111111-0.pdf", "kept");
  const fs::path orphan = cache_file("2222222222222222-0.pdf", "left by a crash");
  seed("INSERT INTO attachments (account_id, mail_id, idx, path, size) VALUES ('acc', 'm1', 0, '" + named.string() +
       "', 1)");
  auto list = [&] {
    auto a = call("mail_cache_get_list", {{"expectUser", testing_support::kAlice}, {"folder", "inbox"}, {"limit", 5}, {"offset", 0}});
    wait_session_sweep();
    return a;
  };
  ASSERT_TRUE(list().ok);
  EXPECT_TRUE(fs::exists(named));
  EXPECT_FALSE(fs::exists(orphan));

  // A new store key (the keychain item was replaced): the next open recreates the database
  // and leaves the attachment folder; the next session's sweep finds no row naming its files.
  {
    auto slot = h.state.mail_cache.db.try_lock();
    ASSERT_TRUE(slot);
    (*slot)->reset();
  }
  session::set_store_key_source(
      [](const Context&) -> Result<session::StoreKey> { return session::testing_support::fixed_key(9); });
  h.state.mail_cache.set_key(session::testing_support::fixed_key(9));
  h.state.mail_session_swept.store(false);
  const fs::path left = named;
  ASSERT_TRUE(list().ok);
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 0) << "the database was recreated";
  EXPECT_FALSE(fs::exists(left));
}

// A read before the key is there runs no sweep and leaves the period's sweep to the first read
// that has the key; that sweep starts after the read has its answer, however many files it
// has to walk.
TEST_F(AttachCommandsTest, TheSessionSweepWaitsForTheKeyAndRunsAfterTheRead) {
  sign_in();
  std::vector<fs::path> orphans;
  for (int i = 0; i < 2000; ++i) {
    orphans.push_back(attach() / fmt::format("{:016x}-0.bin", i));
    testing_support::touch(orphans.back());
  }
  const fs::path other = h.data_dir() / "mail-attach-other";
  testing_support::touch(other / "x");
  auto list = [&] {
    return call("mail_cache_get_list", {{"expectUser", testing_support::kAlice}, {"folder", "inbox"}, {"limit", 5}, {"offset", 0}});
  };
  keychain_down = true;
  ASSERT_EQ(list().value, json::array());
  wait_session_sweep();
  EXPECT_FALSE(h.state.mail_session_swept) << "the period's sweep is still to come";
  EXPECT_TRUE(fs::exists(orphans[0]));
  EXPECT_TRUE(fs::exists(other));

  keychain_down = false;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sweep_started{false};
  set_session_sweep_gate([&sweep_started, released] {
    sweep_started = true;
    released.wait();
  });
  auto answered = list();
  ASSERT_TRUE(answered.ok) << answered.error();
  EXPECT_TRUE(fs::exists(orphans[0])) << "the read answered before the sweep ran";
  release.set_value();
  wait_session_sweep();
  set_session_sweep_gate(nullptr);
  EXPECT_TRUE(sweep_started);
  EXPECT_TRUE(h.state.mail_session_swept);
  EXPECT_TRUE(std::none_of(orphans.begin(), orphans.end(), [](const fs::path& p) { return fs::exists(p); }));
  EXPECT_FALSE(fs::exists(other));
}

}  // namespace
}  // namespace mvx::mail
