// The names and small routines of the attachment store.
#include <gtest/gtest.h>

#include <set>

#include "mail/mail_cache.h"
#include "mail/mail_files.h"
#include "mail_test_support.h"
#include "support/temp_dir.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Checks the names the attachment store builds and the small routines around its files.
// Table-driven cases cover stored names, the text that binds an attachment to its folder and name,
// and the cleaned name of an oversize file. The last two tests use a temporary directory to follow
// a file through removal, with its entry in the stuck set, and to add up the bytes in use.
TEST(MailFiles, AttachFilenameExtensions) {
  struct Case {
    const char* name;
    const char* suffix;
  };
  // The suffix is the index and then the lower-cased extension. Trailing dots and blanks go first,
  // so "scan.tiff. \t" keeps .tiff, while "docx_old" and "jpeg2000x" are not taken as extensions.
  const Case cases[] = {
      {"Report.PDF", "-2.pdf"},      {"archive.tar.gz", "-2.gz"}, {"notes.", "-2"},
      {"file.docx_old", "-2"},       {"photo.jpeg2000x", "-2"},   {"scan.tiff. \t", "-2.tiff"},
      {"noext", "-2"},               {"../../x.sh", "-2.sh"},     {"", "-2"},
  };
  for (const auto& c : cases) {
    const std::string n = attach_filename("acc", "m1", 2, c.name);
    // A stem of 16 characters precedes the suffix whatever the input: "Report.PDF" gives 16 + 6 =
    // 22.
    EXPECT_EQ(n.size(), 16 + std::string(c.suffix).size()) << c.name << " -> " << n;
    EXPECT_TRUE(n.ends_with(c.suffix)) << c.name << " -> " << n;
    EXPECT_EQ(n.find('/'), std::string::npos);
  }
  // The separator followed by the index -1 gives the two dashes.
  EXPECT_TRUE(attach_filename("a", "m", -1, "x").ends_with("--1"));
}

TEST(MailFiles, NamesOfDifferentAttachmentsNeverMeet) {
  // With a plain "|" join these two would share "a|b|c|0".
  EXPECT_NE(attach_filename("a|b", "c", 0, ""), attach_filename("a", "b|c", 0, ""));
  // Length prefixes keep the parts apart: 13:mail-attach-x with 3:f|g against 15:mail-attach-x|f
  // with 1:g. Joined plainly, both would read the same.
  EXPECT_NE(att_aad("/d/mail-attach-x", "f|g"), att_aad("/d/mail-attach-x|f", "g"));
  EXPECT_EQ(att_aad("/d/mail-attach-u1", "abc-0.pdf"), "morvex-att-v1|14:mail-attach-u1|9:abc-0.pdf");
  // A trailing slash must not change the text, or the same folder would give two different ones.
  EXPECT_EQ(att_aad("/d/mail-attach-u1/", "f"), "morvex-att-v1|14:mail-attach-u1|1:f");
}

TEST(MailFiles, OversizeFilename) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The part after the last slash or backslash counts; control characters and colons are dropped,
  // then white space is trimmed. If nothing usable is left, the name is "attachment".
  const Case cases[] = {
      {"dir/sub/Big File.iso", "Big File.iso"},
      {"..", "attachment"},      // would name the folder's parent
      {"x/ . ", "attachment"},   // would name the folder itself
      {"...", "..."},
      {"C:\\Users\\me\\big.iso", "big.iso"},
      {"  spaced  ", "spaced"},
      {"a:b\x01" "c\x7f.txt", "abc.txt"},
      {"\xC2\x85 x \xC2\xA0", "x"},  // NEL and NBSP: Unicode white space
      {"", "attachment"},
      {"dir/", "attachment"},
      {":\t:", "attachment"},
      {"отчёт.pdf", "отчёт.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(oversize_filename(c.in), c.out) << c.in;

  // Longer than a file system takes: cut at a character boundary, the extension kept.
  std::string cyrillic;
  // One two-byte letter repeated 150 times, 300 bytes in all.
  for (int i = 0; i < 150; ++i) cyrillic += "\xD0\xB6";
  struct Long {
    std::string in, out;
  };
  // The limit is 247 bytes. With ".pdf" kept, 243 remain for the stem; two-byte letters fill 242
  // of them, giving 246. The 20-character ending is not kept as an extension, so that name is
  // simply cut.
  const Long longs[] = {
      {std::string(296, 'a') + ".pdf", std::string(243, 'a') + ".pdf"},
      {cyrillic + ".pdf", cyrillic.substr(0, 242) + ".pdf"},  // 243 would split a letter
      {std::string(300, 'b'), std::string(247, 'b')},
      {std::string(280, 'c') + "." + std::string(20, 'x'), (std::string(280, 'c') + "." + std::string(20, 'x')).substr(0, 247)},
      {std::string(247, 'd'), std::string(247, 'd')},
  };
  for (const auto& c : longs) {
    EXPECT_EQ(oversize_filename(c.in), c.out) << c.in.size();
    EXPECT_LE(oversize_filename(c.in).size(), 247u);
  }
}

TEST(MailFiles, RemoveFileIfCurrentKeepsTheStuckSet) {
  testutil::TempDir dir;
  MailCache cache;
  const fs::path file = dir.path() / "f";
  const fs::path held = dir.path() / "held";
  touch(file);
  touch(held / "inside");  // a non-empty directory cannot be deleted as a file
  // The callback answers whether the removal has become stale, so false means go ahead.
  auto fresh = [] { return false; };
  EXPECT_EQ(remove_file_if_current(cache, file, [] { return true; }), RemoveOutcome::Stale);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(remove_file_if_current(cache, held, fresh), RemoveOutcome::Failed);
  EXPECT_EQ(cache.stuck_snapshot(), std::set<fs::path>{held});
  fs::remove(held / "inside");
  // Once emptied, the directory can be deleted like a file, and success takes its path out of the
  // stuck set.
  EXPECT_EQ(remove_file_if_current(cache, held, fresh), RemoveOutcome::Removed);
  EXPECT_TRUE(cache.stuck_snapshot().empty());
  EXPECT_EQ(remove_file_if_current(cache, file, fresh), RemoveOutcome::Removed);
  EXPECT_EQ(remove_file_if_current(cache, file, fresh), RemoveOutcome::Removed);  // already gone
}

TEST(MailFiles, UsedBytesAndPendingBodies) {
  testutil::TempDir dir;
  auto conn = open_and_migrate(test_ctx(), dir.path() / "mail-cache-u.sqlite", key_of(4));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(*used_bytes(*conn), 0);
  EXPECT_FALSE(*bodies_pending(*conn));
  exec_ok(*conn, "INSERT INTO messages (account_id, id, full_json) VALUES ('a', 'm', '12345');"
                 "INSERT INTO attachments (account_id, mail_id, idx, path, size) VALUES ('a', 'm', 0, '/p', 100)");
  // 5 bytes of body and 100 of attachment.
  EXPECT_EQ(*used_bytes(*conn), 105);
  // A body whose size the triggers have not recorded (an older file): pending.
  exec_ok(*conn, "DROP TRIGGER trg_messages_body_bytes_ins; INSERT INTO messages (account_id, id, full_json) VALUES ('a', 'n', 'x')");
  EXPECT_TRUE(*bodies_pending(*conn));
}

}  // namespace
}  // namespace mvx::mail
