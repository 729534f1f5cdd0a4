/*
 * Checks how attachments get onto the disk and from there to the desktop. A sender's file name is
 * first cleaned into a stem and an extension, then written under the first free name, either in
 * the downloads folder or in a private folder below XDG_RUNTIME_DIR. The path that was written is
 * then opened or only revealed, depending on its extension, and the harness's shell records which.
 * Tests of the private folder create a RuntimeDir before their first write, because it redirects
 * an environment variable shared by the whole process. The last test streams HTTP bodies from a
 * local server into a file under a size cap.
 */
#include "send/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/test_server.h"
#include "support/dispatch_harness.h"
#include "support/temp_dir.h"

namespace mvx::send {
namespace {

namespace fs = std::filesystem;
using testutil::read_file;

// Uses lstat, so a symbolic link is described itself and not its target; the mask leaves only the
// permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Points the open folder at a fresh runtime directory for the test.
class RuntimeDir {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. The temporary directory already exists here, since members are built before the
  // constructor body runs.
  RuntimeDir() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) m_old = old;
    ::setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
  }
  // Runs before the members are destroyed, so the variable no longer names the temporary directory
  // when that is removed.
  ~RuntimeDir() {
    if (m_old) ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  const fs::path& path() const { return m_dir.path(); }

 private:
  testutil::TempDir m_dir;
  // Empty if the variable was not set at the start, in which case the destructor unsets it.
  std::optional<std::string> m_old;
};

TEST(FileNames, CleaningKeepsOnlyASafeLastComponent) {
  struct Case {
    std::string in, stem, ext;
  };
  // In "../../dir/a:b.txt" only the last component counts, and the colon is dropped, giving "ab"
  // and ".txt"; a backslash separates components as well. Only the last extension is split off,
  // and a leading dot starts a name, not an extension. Some literals are split in two because a
  // following b or c would be read as part of the hex escape.
  const Case cases[] = {
      {"report.pdf", "report", ".pdf"},
      {"../../dir/a:b.txt", "ab", ".txt"},
      {"..\\..\\win\\evil.exe", "evil", ".exe"},
      {"   ", "file", ""},
      {"/", "file", ""},
      {"dir/", "file", ""},
      {".bashrc", ".bashrc", ""},
      {"  spaced name.tar.gz  ", "spaced name.tar", ".gz"},
      {std::string("a\x01\x1f\x7f" "b\xC2\x85" "c.txt"), "abc", ".txt"},
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.docx", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82", ".docx"},
      // Trailing dots and blanks would hide the extension from the desktop's opener.
      {"x.pdf.", "x", ".pdf"},
      {"report.pdf. \t. ", "report", ".pdf"},
      {"page.html.\xC2\xA0", "page", ".html"},
      {"...", "file", ""},
      {"a..", "a", ""},
  };
  for (const auto& c : cases) {
    const FileName n = clean_file_name(c.in);
    EXPECT_EQ(n.stem, c.stem) << c.in;
    EXPECT_EQ(n.ext, c.ext) << c.in;
  }
  // The number goes between stem and extension so that the file keeps its type; without an
  // extension it goes at the end.
  EXPECT_EQ(candidate_name({"report", ".pdf"}, 2), "report (2).pdf");
  EXPECT_EQ(candidate_name({".bashrc", ""}, 1), ".bashrc (1)");
}

TEST(Downloads, SavesNeverOverwriteAndStayInTheFolder) {
  testutil::DispatchHarness h(false);
  testutil::TempDir dl;
  h.shell.set_downloads_dir(dl.path());

  // The expected name also serves as the content, so reading the file back shows that this very
  // call wrote it.
  for (const char* want : {"report.pdf", "report (1).pdf", "report (2).pdf"}) {
    auto p = write_to_downloads(h.handle, "report.pdf", want);
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(fs::path(*p), dl.path() / want);
    EXPECT_EQ(read_file(*p), want);
  }
  auto escaped = write_to_downloads(h.handle, "../../dir/a:b.txt", "x");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(fs::path(*escaped), dl.path() / "ab.txt");

  // A link planted under the name is a taken name, never a way out of the folder.
  testutil::TempDir outside;
  // The link's target does not exist, so a check that follows links would take the name for free
  // and the write would create the file outside the folder.
  fs::create_symlink(outside.path() / "target.txt", dl.path() / "planted.txt");
  auto planted = write_to_downloads(h.handle, "planted.txt", "y");
  ASSERT_TRUE(planted.ok());
  EXPECT_EQ(fs::path(*planted), dl.path() / "planted (1).txt");
  EXPECT_FALSE(fs::exists(outside.path() / "target.txt"));

  auto dot = write_to_downloads(h.handle, ".bashrc", "1");
  auto dot2 = write_to_downloads(h.handle, ".bashrc", "2");
  ASSERT_TRUE(dot.ok() && dot2.ok());
  EXPECT_EQ(fs::path(*dot2), dl.path() / ".bashrc (1)");
}

TEST(Downloads, FallsBackToHomeWithoutADesktopFolder) {
  testutil::DispatchHarness h(false);
  h.shell.set_downloads_dir(std::nullopt);
  const char* home = std::getenv("HOME");
  // Building a path from a null pointer is undefined, so the test has to stop here if HOME is not
  // set.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(downloads_folder(h.handle), fs::path(home));
}

TEST(OpenFolder, IsPrivatePerUserAndRemovedWhenCleared) {
  RuntimeDir run;
  auto a = write_temp_attachment("scan.png", "png");
  auto b = write_temp_attachment("scan.png", "png2");
  // Prints the error of whichever write failed, since asking a successful result for its error
  // would be wrong.
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error().message : a.error().message);
  const fs::path dir = run.path() / "morvex-open";
  EXPECT_EQ(a->parent_path(), dir);
  EXPECT_EQ(b->filename(), "scan (1).png");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(*a), 0600u);

  // A folder someone loosened is made private again.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // The folder already exists at this point, so its mode has to be set on every write and not just
  // when it is created.
  ASSERT_TRUE(write_temp_attachment("x.txt", "x").ok());
  EXPECT_EQ(mode_of(dir), 0700u);

  clear_open_temp();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(OpenFolder, RefusesALinkInPlaceOfTheFolder) {
  RuntimeDir run;
  testutil::TempDir elsewhere;
  // The link leads to a real, writable directory, so a check that follows links would accept it
  // and the file would land there.
  fs::create_directory_symlink(elsewhere.path(), run.path() / "morvex-open");
  auto r = write_temp_attachment("a.pdf", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  clear_open_temp();  // a link is not ours to remove
  EXPECT_TRUE(fs::is_symlink(run.path() / "morvex-open"));
}

TEST(Opening, OnlyListedExtensionsOpen) {
  struct Case {
    const char* name;
    bool opens;
  };
  // The last extension decides, without regard to case: "a.pdf.exe" is judged as .exe. A trailing
  // dot, blank or tab is not trimmed here, so "x.pdf." does not count as a PDF; names from the
  // writer have already lost such endings.
  const Case cases[] = {
      {"photo.JPG", true},     {"report.pdf", true},   {"clip.mkv", true},   {"notes.md", true},
      {"report.pdf. ", false}, {"x.pdf.", false},      {"x.pdf\t", false},   {"tool.app", false},
      {"run.sh", false},       {"page.html", false},   {"pack.zip", false},  {"README", false},
      {"trailing.", false},    {"x.desktop", false},   {"a.pdf.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_with_system(c.name), c.opens) << c.name;
}

TEST(Opening, ASenderNameWithTrailingDotsOpensUnderTheNameJudged) {
  RuntimeDir run;
  testutil::DispatchHarness h(false);
  auto pdf = write_temp_attachment("invoice.pdf. ", "%PDF");
  ASSERT_TRUE(pdf.ok()) << pdf.error().message;
  EXPECT_EQ(pdf->filename(), "invoice.pdf");
  // The fallback is the opposite of the expected value, so an error fails the check just as a
  // wrong answer does.
  EXPECT_EQ(open_or_reveal(h.handle, *pdf).value_or(false), true);
  // A name that slips past the writer (another folder, another program) is revealed, not opened.
  const fs::path odd = pdf->parent_path() / "page.pdf.";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the path is judged.
  std::ofstream(odd) << "<html>";
  EXPECT_EQ(open_or_reveal(h.handle, odd).value_or(true), false);
  auto files = h.shell.opened_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].how, shell::OpenedFile::How::Open);
  EXPECT_EQ(files[0].path, *pdf);
  EXPECT_EQ(files[1].how, shell::OpenedFile::How::Reveal);
}

TEST(Opening, OpensOrRevealsTheVeryPathWritten) {
  RuntimeDir run;
  testutil::DispatchHarness h(false);
  auto pdf = write_temp_attachment("a.pdf", "%PDF");
  auto sh = write_temp_attachment("a.sh", "echo");
  ASSERT_TRUE(pdf.ok() && sh.ok());
  EXPECT_EQ(open_or_reveal(h.handle, *pdf).value_or(false), true);
  EXPECT_EQ(open_or_reveal(h.handle, *sh).value_or(true), false);
  auto files = h.shell.opened_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].how, shell::OpenedFile::How::Open);
  EXPECT_EQ(files[0].path, *pdf);
  EXPECT_EQ(files[1].how, shell::OpenedFile::How::Reveal);
  EXPECT_EQ(files[1].path, *sh);

  // The same PDF opened a moment ago, so the failure comes from the shell alone, and its message
  // must reach the caller unchanged.
  h.shell.fail_next_open("no handler");
  auto failed = open_or_reveal(h.handle, *pdf);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no handler");
}

TEST(Streaming, KeepsABodyOfExactlyTheCapAndNothingOfALongerOne) {
  const std::string body(1000, 'z');
  // The handler refers to body, which is therefore declared before the server and outlives it. A
  // 404 carries the same 1000 bytes, so only its status sets it apart.
  testutil::TestServer server([&](const testutil::ReceivedRequest& r) {
    testutil::Reply rep;
    rep.body = body;
    if (r.target == "/missing") rep.status = 404;
    return rep;
  });
  testutil::TempDir dir;
  http::Client http;
  Context ctx = Context::background();
  const fs::path dest = dir / "dl.bin";
  auto get = [&](const char* target) {
    http::Request r;
    r.url = server.url(target);
    return r;
  };

  // The cap is inclusive: 1000 bytes under a cap of 1000 are kept, and the result is the number of
  // bytes written.
  auto exact = stream_body_to_file(ctx, http, get("/f"), dest, 1000);
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(*exact, 1000u);
  EXPECT_EQ(read_file(dest), body);

  // The destination still holds the file of the previous call. After the refusal neither that file
  // nor a partial one may remain, so a failed download cannot be mistaken for a finished one.
  auto over = stream_body_to_file(ctx, http, get("/f"), dest, 999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, kTooLarge);
  EXPECT_FALSE(fs::exists(dest));

  // The cap of 5000 is well above the body's size, so it is the 404 status that makes this call
  // fail, and the error page must not be left behind as the file.
  auto missing = stream_body_to_file(ctx, http, get("/missing"), dest, 5000);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace mvx::send
