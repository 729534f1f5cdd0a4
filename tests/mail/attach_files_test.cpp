// The working files of the attachment store: temporary copies and their sweep, download
// parts, the containment test, and the sweep of files no row names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "mail/attach_crypt.h"
#include "mail/attach_files.h"
#include "mail/attach_store.h"
#include "mail/mail_cache.h"
#include "mail/mail_files.h"
#include "mail/mail_db.h"
#include "mail_test_support.h"
#include "support/temp_dir.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Returns only the nine permission bits. If stat fails, the check records it and the test goes on;
// the zeroed struct then yields 0, which can't match 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(AttachFiles, OpenTempPathSweepsCopiesOlderThanTenMinutes) {
  testutil::TempDir dir;
  const fs::path tmp = dir.path() / "open-tmp";
  const fs::path kept = tmp / "kept.pdf", gone = tmp / "gone.pdf";
  touch(kept);
  touch(gone);
  // Both stamps are taken from this one reading, so the two ages differ by a fixed 1001 ms however
  // slowly the test runs.
  const auto now = fs::file_time_type::clock::now();
  // A little slack on the kept side: the sweep reads the clock a moment later.
  fs::last_write_time(kept, now - std::chrono::milliseconds(599000));
  // One millisecond past ten minutes is enough here, because the delay before the sweep only makes
  // this copy older.
  fs::last_write_time(gone, now - std::chrono::milliseconds(600001));
  auto p = open_temp_path(dir.path(), "Doc.PDF");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->parent_path(), tmp);
  // Sixteen characters of name and the four of ".pdf", 20 in all; nothing of "Doc" adds to the
  // length.
  EXPECT_EQ(p->filename().string().size(), 16u + 4u);
  EXPECT_FALSE(fs::exists(*p)) << "the path is not created";
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(mode_of(tmp), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  // The same input must give two paths. As neither call creates its file, the second can't rely on
  // finding the first one's name taken.
  EXPECT_NE(*open_temp_path(dir.path(), "a"), *open_temp_path(dir.path(), "a"));
}

TEST(AttachFiles, TemporaryCopiesKeepOnlyALimitedExtension) {
  testutil::TempDir dir;
  // Trailing dots and spaces are dropped before the extension is looked for, and case is folded,
  // so "a.b.PnG  ." gives ".png". Only the last suffix counts, and one with an underscore,
  // non-ASCII letters or the nine characters of "jpeg2000x" is dropped whole rather than
  // shortened.
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {
      {"Doc.PDF", ".pdf"},         {"a.b.PnG  .", ".png"},       {"archive.tar.gz", ".gz"},
      {"noext", ""},               {".hidden", ""},              {"a.ünï", ""},
      {"x.docx_old", ""},          {"photo.jpeg2000x", ""},      {"report.pdf.exe", ".exe"},
      {"../../etc/x.txt", ".txt"}, {"a.exe/b", ""},              {"notes.", ""},
  };
  for (const auto& c : cases) {
    auto p = open_temp_path(dir.path(), c.name);
    ASSERT_TRUE(p.ok()) << c.name;
    // Directory parts of the given name must not steer the result: "../../etc/x.txt" still lands
    // directly in open-tmp.
    EXPECT_EQ(p->parent_path(), dir.path() / "open-tmp") << c.name;
    EXPECT_EQ(p->extension().string(), c.ext) << c.name;
  }
}

TEST(AttachFiles, DownloadPartsGoWhateverTheirAge) {
  testutil::TempDir dir;
  const fs::path d = dir.path();
  const fs::path cached = d / "0123456789abcdef-0.pdf";
  // All three forms of a working name have only just been written, so a purge that went by age
  // would leave them.
  for (const char* n : {"dl-1a2b.part", "dl-1a2b-sealed.part", ".dl-1a2b.part.part-Xy12ab"}) touch(d / n);
  touch(cached);
  touch(d / "open-tmp" / "copy.pdf");
  // Ties the literal names above to the generator: the purge is tested on names of this shape.
  EXPECT_TRUE(download_part_name().starts_with("dl-"));
  EXPECT_TRUE(download_part_name().ends_with(".part"));
  clean_stale_download_parts(d);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0123456789abcdef-0.pdf", "open-tmp"}));
  clean_open_temp(d);
  EXPECT_FALSE(fs::exists(d / "open-tmp"));
  EXPECT_TRUE(fs::exists(cached));
}

TEST(AttachFiles, LiesInsideComparesWholeComponents) {
  // A plain string prefix test would accept "mail-attach-ab" as part of "mail-attach-a". The
  // folder does not lie inside itself, a trailing slash changes nothing, and files in sub-folders
  // count, unlike with in_attach_dir.
  const struct {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {
      {"/d/mail-attach-a/f.pdf", "/d/mail-attach-a", true},
      {"/d/mail-attach-a/oversize/f.pdf", "/d/mail-attach-a", true},
      {"/d/mail-attach-a/f.pdf", "/d/mail-attach-a/", true},
      {"/d/mail-attach-ab/f.pdf", "/d/mail-attach-a", false},
      {"/d/mail-attach-a", "/d/mail-attach-a", false},
      {"/d/other/f.pdf", "/d/mail-attach-a", false},
      {"/d", "/d/mail-attach-a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

TEST(AttachFiles, SweepRemovesFilesNoRowNamesAndRowsWithoutFiles) {
  testutil::TempDir dir;
  const fs::path db = dir.path() / "mail-cache-a-0000000000000001.sqlite";
  const fs::path att = dir.path() / "mail-attach-a-0000000000000001";
  auto conn = open_and_migrate(test_ctx(), db, key_of(1));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  const fs::path kept = att / "1111111111111111-0.pdf", orphan = att / "2222222222222222-0.pdf";
  touch(kept);
  touch(orphan);
  touch(att / "dl-5.part");            // left to the download-part purge
  touch(att / "oversize" / "big.iso");  // sub-directories are not cache files
  const fs::path elsewhere = dir.path() / "outside.pdf";
  touch(elsewhere);
  // One row for each outcome: m1 names a file that is there, m2 one that is not, and m3 one
  // outside the folder.
  exec_ok(*conn, "INSERT INTO attachments (account_id, mail_id, idx, path, size) VALUES "
                 "('acc','m1',0,'" + kept.string() + "',1), ('acc','m2',0,'" + (att / "gone-0.pdf").string() + "',1), "
                 "('acc','m3',0,'" + elsewhere.string() + "',1)");
  // An ended context stops the walk before it removes anything.
  const Context ended = Context::background().with_cancel();
  ended.cancel();
  // The count of 3 below shows that m2's row survives too, so rows are spared as well as files.
  EXPECT_FALSE(sweep_unreferenced(ended, *conn, att).ok());
  EXPECT_TRUE(fs::exists(orphan));
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM attachments"), 3);

  auto swept = sweep_unreferenced(test_ctx(), *conn, att);
  ASSERT_TRUE(swept.ok()) << swept.error().message;
  // Only the orphan counts as a removed file and only m2 as a removed row; m1 and m3 make up the 2
  // rows left.
  EXPECT_EQ(swept->files_removed, 1);
  EXPECT_EQ(swept->rows_removed, 1);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(att / "dl-5.part"));
  EXPECT_TRUE(fs::exists(att / "oversize" / "big.iso"));
  EXPECT_TRUE(fs::exists(elsewhere)) << "nothing outside the attachment folder is deleted";
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM attachments"), 2);
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM attachments WHERE mail_id = 'm2'"), 0);
}

}  // namespace
}  // namespace mvx::mail

namespace mvx::mail {
namespace {

class AttachStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { cache.set_key(key_of(5)); }
  // Plays a finished download: plain text under a working name inside the attachment folder, ready
  // to be handed to the store.
  fs::path part(const std::string& text) {
    const fs::path p = att / download_part_name();
    touch(p, text);
    return p;
  }
  // Account, index and file name are fixed, so two calls with one mail_id aim at the same row and
  // file. Without gen, the epoch is read at the time of the call and therefore matches.
  Result<std::string> put(const std::string& mail_id, const std::string& text, bool background = false,
                          std::optional<uint64_t> gen = std::nullopt) {
    return put_attachment_file(test_ctx(), cache, db, att, {"acc", mail_id, 0, "a.txt"}, part(text),
                               static_cast<int64_t>(text.size()), gen.value_or(cache.epoch()), background);
  }
  // The access is local and ends with the call, so a test holds no lane when it goes on to store
  // something.
  int64_t q(const std::string& sql) {
    auto access = DbAccess::take(test_ctx(), cache, Lane::Read);
    auto conn = access->ensure(test_ctx(), db);
    return query_int(**conn, sql);
  }
  void exec(const std::string& sql) {
    auto access = DbAccess::take(test_ctx(), cache, Lane::Write);
    auto conn = access->ensure(test_ctx(), db);
    exec_ok(**conn, sql);
  }
  // Entries of the attachment folder other than cached files.
  std::vector<std::string> working_files() {
    // The iterator throws if the folder does not exist, so call this only after something has been
    // put there.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(att))
      if (e.path().filename().string().starts_with("dl-")) out.push_back(e.path().filename().string());
    return out;
  }

  // Declaration order matters: db and att are built from dir, and the cache, declared last, is
  // destroyed before the directory goes.
  testutil::TempDir dir;
  fs::path db = dir.path() / "mail-cache-a-0000000000000001.sqlite";
  fs::path att = dir.path() / "mail-attach-a-0000000000000001";
  MailCache cache;
};

TEST_F(AttachStoreTest, StoresKeepOldStampsAndRanksWhenTheNewAreMissing) {
  // The sort key 99 is where the attachment's rank comes from; deleting the message later leaves
  // the second store nothing to read it from.
  exec("INSERT INTO messages (account_id, id, sort_key) VALUES ('acc', 'm1', 99)");
  auto first = put("m1", "one");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, (att / attach_filename("acc", "m1", 0, "a.txt")).string());
  const int64_t opened = q("SELECT opened_at FROM attachments");
  EXPECT_GT(opened, 0);
  exec("DELETE FROM messages");
  ASSERT_TRUE(put("m1", "two, in the background", true).ok());
  EXPECT_EQ(q("SELECT opened_at FROM attachments"), opened) << "a prefetch does not clear the stamp";
  EXPECT_EQ(q("SELECT mail_ord FROM attachments"), 99) << "the rank stays when the message is gone";
  // The text is 22 bytes long, but the row records the size of the encrypted file.
  EXPECT_EQ(q("SELECT size FROM attachments"), static_cast<int64_t>(encrypted_size(22)));
  ASSERT_TRUE(put("m2", "bg", true).ok());
  // With no earlier stamp to keep, a background store leaves the opening time NULL.
  EXPECT_EQ(q("SELECT opened_at IS NULL FROM attachments WHERE mail_id = 'm2'"), 1);
  EXPECT_TRUE(working_files().empty());
}

TEST_F(AttachStoreTest, RefusedStoresLeaveNeitherPlainNorSealedFiles) {
  ASSERT_TRUE(put("m1", "old").ok());
  const fs::path old = att / attach_filename("acc", "m1", 0, "a.txt");
  const auto old_size = fs::file_size(old);

  // The generation must equal the current epoch; even one ahead of it is refused.
  EXPECT_EQ(put("m1", "new", false, cache.epoch() + 1).error().message, "stale");
  exec("UPDATE attachments SET evicting = 1");
  EXPECT_EQ(put("m1", "newer").error().message, "stale") << "the reserved file is the eviction's to delete";
  EXPECT_EQ(fs::file_size(old), old_size);
  // Lifting the reservation leaves the removed account as the only reason for the next refusal.
  exec("UPDATE attachments SET evicting = 0");
  cache.mark_removed("acc");
  EXPECT_EQ(put("m1", "x").error().message, "stale");
  // The next put reads the new epoch, so its generation matches and the missing key is what
  // refuses it.
  cache.bump_epoch();
  cache.set_key(std::nullopt);
  EXPECT_EQ(put("m1", "x").error().message, kNoKeyToStore);
  // Each of the four refused stores brought its own part file, and none may remain.
  EXPECT_TRUE(working_files().empty());
  // The key has to be back before q reads the database through the cache. The one row left is that
  // of the first store.
  cache.set_key(key_of(5));
  EXPECT_EQ(q("SELECT count(*) FROM attachments"), 1);
}

}  // namespace
}  // namespace mvx::mail
