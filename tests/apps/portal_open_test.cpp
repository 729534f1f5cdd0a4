// The portal file openers through the dispatcher against the portal stand-in: which links are
// fetched, what lands in the user's "open-tmp" folder and under which name, what the headless
// shell is asked to open, and what is deleted when the download fails or the account changes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "main/setup_hook.h"
#include "apps/offline_client.h"
#include "apps/portal_open.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "session/securekv_paths.h"
#include "support/dispatch_harness.h"
#include "support/standin_process.h"

namespace mvx::apps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using How = shell::OpenedFile::How;

// The given name contributes at most its extension, in lower case. Only the part after the last
// dot counts, so "archive.tar.gz" is judged by "gz" and "cv.pdf." by nothing. A name that is only
// ".pdf", or a dot in a folder part as in "dir.pdf/cv", gives no extension either.
TEST(PortalOpenNames, ResumesLandUnderAFixedNameWithAKnownExtensionOnly) {
  struct {
    const char* given;
    const char* safe;
  } cases[] = {{"CV.DOCX", "resume.docx"}, {"Иванов.PDF", "resume.pdf"}, {".pdf", "resume"},
               {"archive.tar.gz", "resume"}, {"setup.exe", "resume"},    {"noext", "resume"},
               {"dir.pdf/cv", "resume"},     {"photo.HEIC", "resume.heic"}, {"cv.pdf.", "resume"}};
  for (const auto& c : cases) EXPECT_EQ(vacancy_resume_safe_name(c.given), c.safe) << c.given;
}

TEST(PortalOpenNames, KnowledgeBaseLinksMustShareTheBaseOrigin) {
  // The check takes only the link and reads the base from the current settings, so these must be
  // set first.
  auto s = settings::defaults();
  s.learning_origin = "https://learning.example";
  settings::set_current(s);
  struct {
    const char* url;
    bool same;
  } cases[] = {{"https://learning.example/kb/a.pdf", true},
               {"https://LEARNING.example/kb/a.pdf?x=1", true},
               {"https://learning.example:443/kb/a.pdf", true},
               {"https://user@learning.example/kb/a.pdf", true},
               {"http://learning.example/kb/a.pdf", false},
               {"https://learning.example:8443/kb/a.pdf", false},
               {"https://learning.example.evil.example/kb/a.pdf", false},
               {"https://learning.example@evil.example/kb/a.pdf", false}};
  // If the check returns no value, value_or supplies the opposite of what is expected, so a link
  // that cannot be judged fails its row either way.
  for (const auto& c : cases) EXPECT_EQ(same_origin_as_learning_base(c.url).value_or(!c.same), c.same) << c.url;
  // The current settings are shared by the whole process, so the next test would otherwise inherit
  // this origin.
  settings::set_current(settings::defaults());
}

class PortalOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = settings::defaults();
    s.learning_origin = portal.url();
    settings::set_current(s);
  }
  void TearDown() override {
    session::set_client(h.state, nullptr);
    settings::set_current(settings::defaults());
  }
  void sign_in(const std::string& user = "@anna:hs") {
    // The counter gives each sign-in a store of its own, "store-an1" and then "store-an2" for
    // @anna:hs, so signing in again as the same user builds a separate client.
    auto c = testing::offline_client(h.dir.path() / ("store-" + user.substr(1, 2) + std::to_string(++m_stores)), user);
    ASSERT_TRUE(c);
    session::set_client(h.state, c);
  }
  void serve(const std::string& path, json spec) {
    // The spec is taken by value so that the path can be added without touching the caller's
    // object.
    spec["path"] = path;
    ASSERT_TRUE(http.post_json(Context::background(), portal.url() + "/__test/file", spec).ok());
  }
  json file_requests() { return *http.get_json(Context::background(), portal.url() + "/__test/file-requests"); }
  // The folder belongs to one user. The default is @anna:hs, so after a switch of account the
  // checks still look where the first user's download was written.
  fs::path open_tmp(const std::string& user = "@anna:hs") {
    return session::mail_attach_dir(h.data_dir(), user) / "open-tmp";
  }
  std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    // A missing folder yields an empty list instead of an exception, so "nothing left" holds
    // whether the folder was emptied or never created.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  }
  // Waits until the stand-in has received `count` file requests (the download is on its way).
  void wait_for_requests(size_t count) {
    // Up to 400 polls with 10 ms between them, so at least four seconds before giving up.
    for (int i = 0; i < 400 && file_requests().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(file_requests().size(), count);
  }
  // Identifies the current client, not the user: it changes when the client is replaced. Without a
  // client the text is "0".
  std::string nonce() { return std::to_string(session::current_client_nonce(h.handle).value_or(0)); }
  testutil::Answer kb_open(const std::string& url, const std::string& name) {
    return h.call("kb_file_open", {{"url", url}, {"name", name}}, {}, std::chrono::seconds(60));
  }
  testutil::Answer resume_open(uint64_t id, const std::string& name, std::optional<std::string> session) {
    ordered_json args{{"fileId", id}, {"name", name}};
    // When no session is given the key is left out altogether, which is different from sending
    // null.
    if (session) args["session"] = *session;
    return h.call("vacancy_resume_open", args, {}, std::chrono::seconds(60));
  }

  testutil::StandinProcess portal{"portal_standin/standin.py"};
  testutil::DispatchHarness h;
  http::Client http;
  int m_stores = 0;
};

TEST_F(PortalOpen, KnowledgeBaseFileIsFetchedWithoutTokenIntoAPrivateCopyAndOpened) {
  sign_in();
  serve("/kb/docs/Регламент.pdf", {{"text", "%PDF-1.7 regulations"}});
  // The same file name as served above, percent-encoded. The display name has its extension in
  // capitals to show that the type is recognised in any case.
  auto a = kb_open(portal.url() + "/kb/docs/%D0%A0%D0%B5%D0%B3%D0%BB%D0%B0%D0%BC%D0%B5%D0%BD%D1%82.pdf", "Регламент.PDF");
  ASSERT_TRUE(a.ok) << a.error();
  // The result tells how the file was shown: true when it was opened, false when it was only
  // revealed.
  EXPECT_EQ(a.value, true);
  auto reqs = file_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A knowledge-base link is fetched without the token even though a user is signed in.
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));

  auto opened = h.shell.opened_files();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].how, How::Open);
  EXPECT_EQ(opened[0].path.parent_path(), open_tmp());
  std::string ext = opened[0].path.extension().string();
  // The case of the extension is left open by this test. The cast is needed because tolower is
  // undefined for negative char values.
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ext, ".pdf");
  EXPECT_EQ(opened[0].path.stem().string().size(), 16u);  // random, not the display name
  struct stat st{};
  ASSERT_EQ(::stat(opened[0].path.c_str(), &st), 0);
  // Only the permission bits are compared: the file may be read and written by its owner alone,
  // and the folder below entered by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(open_tmp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A type that is not opened directly is only revealed.
  serve("/kb/tool.exe", {{"text", "MZ"}});
  a = kb_open(portal.url() + "/kb/tool.exe", "tool.exe");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, false);
  EXPECT_EQ(h.shell.opened_files().back().how, How::Reveal);

  // The copies do not outlive the process.
  EXPECT_EQ(files_in(open_tmp()).size(), 2u);
  // Removes the revealed copy as well as the opened one.
  app::purge_opened_copies(h.handle);
  EXPECT_TRUE(files_in(open_tmp()).empty());
}

TEST_F(PortalOpen, KnowledgeBaseLinksAreCheckedBeforeTheSession) {
  // The last colon is the one before the port; the first one follows the scheme.
  const std::string port = portal.url().substr(portal.url().rfind(':') + 1);
  struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"not a url", std::string(kBadLink)},
      {"/kb/a.pdf", std::string(kBadLink)},
      {"https://127.0.0.1:" + port + "/kb/a.pdf", std::string(kForeignLink)},
      {"http://localhost:" + port + "/kb/a.pdf", std::string(kForeignLink)},
      {"http://127.0.0.1:1/kb/a.pdf", std::string(kForeignLink)},
      {portal.url() + "/kb/a.pdf", std::string(kNoSessionNotOpened)},  // the link passes; nobody is signed in
  };
  for (const auto& c : cases) EXPECT_EQ(kb_open(c.url, "a.pdf").error(), c.error) << c.url;
  EXPECT_EQ(file_requests().size(), 0u);
}

TEST_F(PortalOpen, FailedDownloadsLeaveNothingBehind) {
  sign_in();
  // The redirect target is a second server with its own record, so a followed redirect would show
  // up there.
  testutil::StandinProcess elsewhere{"portal_standin/standin.py"};
  serve("/kb/moved.pdf", {{"status", 302}, {"location", elsewhere.url() + "/kb/moved.pdf"}, {"text", ""}});
  // One byte over the limit, the smallest size that must fail.
  serve("/kb/big.pdf", {{"size", kKbOpenMaxBytes + 1}});
  serve("/kb/gone.pdf", {{"status", 404}, {"text", "missing"}});
  serve("/learning/api/vacancies/files/9", {{"size", kResumeOpenMaxBytes + 1}});

  // A redirect is reported as a plain status error, and the last check of this test confirms that
  // its target was never asked.
  EXPECT_EQ(kb_open(portal.url() + "/kb/moved.pdf", "a.pdf").error(), "HTTP 302");
  EXPECT_EQ(kb_open(portal.url() + "/kb/big.pdf", "a.pdf").error(), "вложение слишком большое");
  EXPECT_EQ(kb_open(portal.url() + "/kb/gone.pdf", "a.pdf").error(), "HTTP 404");
  EXPECT_EQ(resume_open(9, "cv.pdf", nonce()).error(), "вложение слишком большое");
  EXPECT_TRUE(files_in(open_tmp()).empty());
  EXPECT_TRUE(h.shell.opened_files().empty());
  EXPECT_EQ(http.get_json(Context::background(), elsewhere.url() + "/__test/file-requests")->size(), 0u);
}

TEST_F(PortalOpen, AResumeIsFetchedWithTheTokenAndOpenedUnderItsSafeName) {
  // The file id is checked before the session, so 0 gives its own error while a valid id reaches
  // the sign-in check.
  EXPECT_EQ(resume_open(0, "cv.pdf", std::nullopt).error(), kBadFileId);  // even signed out
  EXPECT_EQ(resume_open(5, "cv.pdf", std::nullopt).error(), "не залогинен");
  sign_in();
  // Exactly the limit, which must still be accepted; the size check below proves that nothing was
  // cut off.
  serve("/learning/api/vacancies/files/5", {{"size", kResumeOpenMaxBytes}});
  serve("/learning/api/vacancies/files/6", {{"text", "MZ"}});

  auto a = resume_open(5, "Резюме Иванова.PDF", nonce());
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
  auto opened = h.shell.opened_files();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].path.extension(), ".pdf");
  EXPECT_EQ(fs::file_size(opened[0].path), kResumeOpenMaxBytes);
  EXPECT_EQ(file_requests()[0]["headers"]["authorization"], "Bearer tok");

  a = resume_open(6, "setup.exe", nonce());
  ASSERT_TRUE(a.ok) << a.error();
  // "setup.exe" is reduced to "resume" with no extension, so there is no known type to open and
  // the file is only revealed.
  EXPECT_EQ(a.value, false);
  EXPECT_EQ(h.shell.opened_files().back().how, How::Reveal);
  EXPECT_EQ(h.shell.opened_files().back().path.extension(), "");

  // File 6 was fetched a moment ago, so only the session number, one above the current one, can
  // cause this refusal.
  EXPECT_EQ(resume_open(6, "cv.pdf", std::to_string(std::stoull(nonce()) + 1)).error(), session::kStaleSession);
}

// A file that arrives after the account changed is deleted, never shown: for the knowledge
// base when another user signs in, for a resume whenever the client is replaced.
TEST_F(PortalOpen, AnAccountChangeDuringTheDownloadDeletesTheFile) {
  // The delay keeps the download unfinished long enough for the account to be changed in between.
  serve("/kb/slow.pdf", {{"size", 1000}, {"delay_ms", 800}});
  serve("/learning/api/vacancies/files/7", {{"size", 1000}, {"delay_ms", 800}});
  // The resume row signs in the same user again: its download is tied to the client, so a new
  // client for @anna:hs is enough to cancel it.
  struct {
    bool resume;
    std::string next_user;
  } cases[] = {{false, "@boris:hs"}, {true, "@anna:hs"}};
  size_t requests = 0;
  for (const auto& c : cases) {
    sign_in("@anna:hs");
    // The nonce is read before the switch, so the command starts with a valid session and fails
    // only after the file arrives.
    auto fut = c.resume ? h.start("vacancy_resume_open", {{"fileId", 7}, {"name", "cv.pdf"}, {"session", nonce()}})
                        : h.start("kb_file_open", {{"url", portal.url() + "/kb/slow.pdf"}, {"name", "a.pdf"}});
    // Without this wait the account could change before the download started, and the check after
    // it would not be exercised.
    wait_for_requests(++requests);
    sign_in(c.next_user);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(fut.get().error(), kAccountChanged) << c.resume;
    EXPECT_TRUE(files_in(open_tmp()).empty()) << c.resume;
  }
  // The same user signing in again keeps a knowledge-base download.
  sign_in("@anna:hs");
  auto fut = h.start("kb_file_open", {{"url", portal.url() + "/kb/slow.pdf"}, {"name", "a.pdf"}});
  wait_for_requests(++requests);
  sign_in("@anna:hs");
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get().value, true);
  // One entry for three downloads: neither of the two cancelled files was handed to the shell.
  EXPECT_TRUE(h.shell.opened_files().size() == 1u);
}

}  // namespace
}  // namespace mvx::apps
