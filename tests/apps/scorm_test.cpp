// The SCORM player against the portal stand-in: a course is downloaded once, unpacked into its
// own folder and served by the scheme under its own host; hostile packages are refused with
// nothing written outside the package's folder; a changed package is fetched again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/scorm.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"
#include "support/dispatch_harness.h"
#include "support/standin_process.h"
#include "support/temp_dir.h"

namespace mvx::apps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every regular file and link below `dir`, relative, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

shell::SchemeRequest req(const std::string& uri) { return {uri, "", "GET", {}}; }

class Scorm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(portal.url().empty());
    auto s = settings::defaults();
    s.homeserver_url = portal.url();
    settings::set_current(s);
    // The SCORM root lies two levels below the temporary folder, so that "../../x" of a
    // package folder would land in `outside`.
    root = outside.path() / "cache" / "morvex-scorm";
  }
  void TearDown() override { settings::set_current(settings::defaults()); }

  Result<std::string> prepare(const std::string& id, const std::string& path, const ScormLimits& l = {}) {
    return prepare_scorm(Context::background().with_timeout(std::chrono::seconds(60)), root, id, path, l);
  }
  json requests() { return *http.get_json(Context::background(), portal.url() + "/__test/requests"); }
  void control(const std::string& what, const json& body) {
    ASSERT_TRUE(http.post_json(Context::background(), portal.url() + "/__test/" + what, body).ok());
  }
  std::string host(const std::string& id) { return scorm_safe_id(id); }

  testutil::StandinProcess portal{"portal_standin/standin.py"};
  testutil::TempDir outside;
  fs::path root;
  http::Client http;
};

TEST_F(Scorm, PlaysAGoodCourseFromItsOwnHost) {
  auto url = prepare("Курс 1", "good/course.zip");
  ASSERT_TRUE(url.ok()) << url.error().message;
  const std::string id = host("Курс 1");
  EXPECT_EQ(*url, "scorm://" + id + "/wrapper.html");
  EXPECT_EQ(tree(root / id), (std::vector<std::string>{"extracted/course.js", "extracted/imsmanifest.xml",
                                                        "extracted/index.html", "extracted/style.css", "package.json",
                                                        "wrapper.html"}));
  const std::string page = slurp(root / id / "wrapper.html");
  EXPECT_NE(page.find(R"(<iframe src="extracted/index.html" allow="autoplay; fullscreen">)"), std::string::npos);
  EXPECT_NE(page.find("window.API_1484_11"), std::string::npos);
  // The download carried no token and was the package's path under the learning files.
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "good/course.zip");
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));

  auto js = serve_scorm_request(root, req("scorm://" + id + "/extracted/course.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, slurp(root / id / "extracted/course.js"));
  EXPECT_NE(std::find(js.headers.begin(), js.headers.end(), std::pair<std::string, std::string>{"Cache-Control", "no-store"}),
            js.headers.end());
  EXPECT_EQ(serve_scorm_request(root, req("scorm://" + id + "/wrapper.html?x=1")).status, 200);

  // Another material's host cannot reach this package, nor can the shared "localhost".
  EXPECT_EQ(serve_scorm_request(root, req("scorm://localhost/" + id + "/wrapper.html")).status, 404);
  EXPECT_EQ(serve_scorm_request(root, req("scorm://" + host("other") + "/../" + id + "/wrapper.html")).status, 404);
}

TEST_F(Scorm, DistinctIdsNeverShareAFolder) {
  EXPECT_NE(scorm_safe_id("a.b"), scorm_safe_id("a_b"));
  EXPECT_NE(scorm_safe_id("A"), scorm_safe_id("a"));
  EXPECT_TRUE(is_scorm_safe_id(scorm_safe_id("")));
  EXPECT_FALSE(is_scorm_safe_id("localhost"));
}

TEST_F(Scorm, RefusesBadFilePathsBeforeAnyRequest) {
  for (const char* p : {"", "a//b.zip", "/a.zip", "a.zip/", "./a.zip", "a/../b.zip"}) {
    auto r = prepare("m", p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message, kScormBadPath) << p;
  }
  EXPECT_EQ(requests().size(), 0u);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(Scorm, HostilePackagesAreRefusedWithNothingWrittenOutside) {
  for (const char* p : {"evil/dotdot.zip", "evil/absolute.zip", "evil/symlink.zip", "evil/nul.zip"}) {
    auto r = prepare(p, p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message, kScormBadEntry) << p;
    EXPECT_FALSE(fs::exists(root / host(p))) << p;
  }
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{}) << "no staging left, nothing escaped";
  EXPECT_FALSE(fs::exists("/tmp/morvex-scorm-escape-abs.html"));
}

TEST_F(Scorm, SizeCapsOnTheUnpackedBytesAndTheDownload) {
  auto bomb = prepare("bomb", "big/500mib.zip");
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().message, kScormTooLarge);
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{});

  // The unpacked cap is exact: the good course's files are 1,… bytes in all.
  ASSERT_TRUE(prepare("probe", "good/course.zip").ok());
  uint64_t total = 0;
  for (const auto& f : tree(root / host("probe") / "extracted")) total += fs::file_size(root / host("probe") / "extracted" / f);
  ScormLimits exact;
  exact.max_unpacked_bytes = total;
  EXPECT_TRUE(prepare("exact", "good/course.zip", exact).ok());
  ScormLimits under = exact;
  under.max_unpacked_bytes = total - 1;
  auto r = prepare("under", "good/course.zip", under);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kScormTooLarge);
  EXPECT_FALSE(fs::exists(root / host("under")));

  ScormLimits small_download;
  small_download.max_download_bytes = 100;
  auto d = prepare("dl", "good/course.zip", small_download);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, kScormTooLarge);
}

TEST_F(Scorm, AChangedPackageIsFetchedAgainAnUnchangedOneIsNot) {
  control("package", {{"path", "c/course.zip"}, {"files", {{"index.html", "v1"}}}});
  ASSERT_TRUE(prepare("course", "c/course.zip").ok());
  const fs::path dir = root / host("course");
  EXPECT_EQ(slurp(dir / "extracted/index.html"), "v1");

  // Unchanged: asked conditionally, answered 304, nothing unpacked again.
  ASSERT_TRUE(prepare("course", "c/course.zip").ok());
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1]["headers"].contains("if-none-match"));

  control("package", {{"path", "c/course.zip"}, {"files", {{"index.html", "v2"}, {"story.html", "s"}}}});
  ASSERT_TRUE(prepare("course", "c/course.zip").ok());
  EXPECT_EQ(slurp(dir / "extracted/index.html"), "v2");
  EXPECT_TRUE(fs::exists(dir / "extracted/story.html"));

  // The server failing, sending an archive that does not install, or unreachable: the ready
  // package plays as it is; an HTTP refusal of a package not yet here is reported.
  control("fault", {{"path", "c/course.zip"}, {"status", 503}});
  auto refused = prepare("course", "c/course.zip");
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  EXPECT_EQ(*refused, "scorm://" + host("course") + "/wrapper.html");
  EXPECT_EQ(requests().size(), 4u) << "the refusal was asked for";
  control("package", {{"path", "c/course.zip"}, {"files", {{"notes.txt", "no launch page"}}}});
  ASSERT_TRUE(prepare("course", "c/course.zip").ok());
  EXPECT_EQ(slurp(dir / "extracted/index.html"), "v2") << "a package that does not install keeps the ready one";
  auto missing = prepare("course2", "c/missing.zip");
  EXPECT_EQ(missing.error().message, "scorm download HTTP 404");
  settings::Settings s = settings::current();
  s.homeserver_url = "http://127.0.0.1:1";
  settings::set_current(s);
  EXPECT_TRUE(prepare("course", "c/course.zip").ok()) << "played from the cache while offline";
}

// A server that takes the connection and never answers (a listening socket nobody accepts).
class SilentServer {
 public:
  SilentServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    m_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentServer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  const std::string& url() const { return m_url; }

 private:
  int m_fd = -1;
  std::string m_url;
};

TEST_F(Scorm, AReadyPackageDoesNotWaitForASilentServer) {
  ASSERT_TRUE(prepare("course", "good/course.zip").ok());
  SilentServer silent;
  ASSERT_FALSE(silent.url().empty());
  settings::Settings s = settings::current();
  s.homeserver_url = silent.url();
  settings::set_current(s);
  // The download's own bounds are far longer than the test may run: only the short bound of
  // a revalidation ends the wait.
  ScormLimits long_wait;
  long_wait.timeout = std::chrono::minutes(10);
  long_wait.stall_timeout = std::chrono::minutes(10);
  long_wait.revalidate_stall = std::chrono::milliseconds(300);
  auto ready = prepare_scorm(Context::background().with_timeout(std::chrono::minutes(10)), root, "course",
                             "good/course.zip", long_wait);
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ(*ready, "scorm://" + host("course") + "/wrapper.html");
  // A package not yet here has nothing to fall back on: the silence is its failure.
  ScormLimits first;
  first.stall_timeout = std::chrono::milliseconds(300);
  auto fresh = prepare("other", "good/course.zip", first);
  ASSERT_FALSE(fresh.ok());
  EXPECT_FALSE(fs::exists(root / host("other") / "wrapper.html"));
}

TEST_F(Scorm, FindsTheLaunchPageAndEscapesItInTheWrapper) {
  control("package", {{"path", "m/1.zip"},
                      {"manifest_href", "x"},
                      {"files", {{"Launch.HTML", "l"}, {"a b/<q>.html", "q"}}}});
  // Manifest hrefs in order: "../launch.html" and "/launch.html" are refused, the query is cut.
  control("package", {{"path", "m/2.zip"},
                      {"files",
                       {{"imsmanifest.xml", R"(<m><r href="../launch.html"/><r href='single.html'/><r href="/launch.html"/>)"
                                            R"(<r href="Launch.HTML?mode=1"/></m>)"},
                        {"Launch.HTML", "l"}}}});
  control("package", {{"path", "m/3.zip"}, {"files", {{"story.html", "s"}, {"index_lms.html", "i"}}}});
  control("package", {{"path", "m/4.zip"}, {"files", {{"index.htm", "h"}}}});
  control("package", {{"path", "m/5.zip"},
                      {"files", {{"imsmanifest.xml", R"(<r href="a%20b/%3Cq%3E.html"/>)"}, {"a b/<q>.html", "q"}}}});
  control("package", {{"path", "m/6.zip"}, {"files", {{"readme.txt", "no page"}}}});
  const std::pair<const char*, const char*> cases[] = {
      {"m/2.zip", "extracted/Launch.HTML"},
      {"m/3.zip", "extracted/story.html"},
      {"m/4.zip", "extracted/index.htm"},
      {"m/5.zip", "extracted/a%20b/%3Cq%3E.html"},
  };
  for (const auto& [path, src] : cases) {
    auto url = prepare(path, path);
    ASSERT_TRUE(url.ok()) << path << ": " << url.error().message;
    const std::string page = slurp(root / host(path) / "wrapper.html");
    EXPECT_NE(page.find(std::string("<iframe src=\"") + src + "\""), std::string::npos) << path;
  }
  // The escaped page is what the scheme serves.
  auto q = serve_scorm_request(root, req("scorm://" + host("m/5.zip") + "/extracted/a%20b/%3Cq%3E.html"));
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "q");
  auto none = prepare("m/6.zip", "m/6.zip");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, kScormNoEntry);
  EXPECT_FALSE(fs::exists(root / host("m/6.zip")));
}

TEST_F(Scorm, TheSchemeAnswers404ForAnythingOutsideAPackage) {
  ASSERT_TRUE(prepare("c", "good/course.zip").ok());
  const std::string id = host("c");
  const fs::path pkg = root / id;
  std::ofstream(pkg / "extracted" / "INDEX.HTM") << "x";
  std::ofstream(pkg / "extracted" / "a b.js") << "x";
  std::ofstream(pkg / "extracted" / ".htaccess") << "x";
  std::ofstream(pkg / "extracted" / "noext") << "x";
  std::ofstream(outside.path() / "secret.txt") << "secret";
  fs::create_symlink(outside.path() / "secret.txt", pkg / "extracted" / "out.txt");
  const std::pair<std::string, int> statuses[] = {
      {"scorm://" + id + "/", 404},
      {"scorm://" + id, 404},
      {"scorm://" + id + "/%2e%2e/" + id + "/wrapper.html", 404},
      {"scorm://" + id + "/extracted/../wrapper.html", 404},
      {"scorm://" + id + "/wrapper.html%00.png", 404},
      {"scorm://" + id + "/extracted", 404},
      {"scorm://" + id + "/extracted/out.txt", 404},
      {"scorm://" + id + "/package.json", 404},
      {"scorm://" + id + "/missing.html", 404},
      {"scorm://" + id + "/extracted/a%20b.js", 200},
      {"scorm://" + id + "/.//extracted/noext", 404},
      {"scorm://" + id + "/extracted//./noext", 200},
  };
  for (const auto& [uri, status] : statuses) {
    auto r = serve_scorm_request(root, req(uri));
    EXPECT_EQ(r.status, status) << uri;
    if (status == 404) {
      EXPECT_TRUE(r.body.empty() && r.headers.empty()) << uri;
    }
  }
  const std::pair<const char*, const char*> types[] = {
      {"x/INDEX.HTM", "text/html; charset=utf-8"}, {"a b.js", "text/javascript; charset=utf-8"},
      {"noext", "application/octet-stream"},      {".htaccess", "application/octet-stream"},
      {"f.WOFF2", "font/woff2"},                  {"f.m4v", "video/mp4"},
      {"f.json", "application/json; charset=utf-8"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(content_type_for(name), type) << name;
  EXPECT_EQ(percent_decode("a%2"), "a%2");
  EXPECT_EQ(percent_decode("a+b%41%zz"), "a+bA%zz");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
}

TEST_F(Scorm, PrepareScormAnswersThroughTheDispatcher) {
  testutil::DispatchHarness h;
  const std::string cache = (outside.path() / "xdg-cache").string();
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  auto a = h.call("prepare_scorm", {{"materialId", "d"}, {"filePath", "good/course.zip"}}, {}, std::chrono::seconds(60));
  unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, "scorm://" + host("d") + "/wrapper.html");
  EXPECT_TRUE(fs::exists(fs::path(cache) / "raveda.quorvel.call.desktop" / "morvex-scorm" / host("d") / "wrapper.html"));
  // Course pages are frames of the main window: the dispatcher takes nothing from them.
  testutil::CallOptions frame;
  frame.main_frame = false;
  frame.origin = "scorm://" + host("d");
  EXPECT_FALSE(h.call("prepare_scorm", {{"materialId", "d"}, {"filePath", "good/course.zip"}}, frame).taken);
  frame.main_frame = true;
  EXPECT_FALSE(h.call("miniapp_catalog", {}, frame).taken);
}

}  // namespace
}  // namespace mvx::apps
