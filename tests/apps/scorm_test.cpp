// The SCORM player against the portal stand-in: a course is downloaded once, unpacked into its
// own folder and served by the scheme under its own host; hostile packages are refused with
// nothing written outside the package's folder; a changed package is fetched again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/scorm.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"
#include "support/dispatch_harness.h"
#include "support/stalled_lookup.h"
#include "support/standin_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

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

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A ZIP archive of stored entries written by hand, so that its directory and end records can
// say what a test needs: `directory` and `end_record` give the bytes of the central
// directory and of an end record for it; `bytes` is the whole archive with a comment.
struct HandZip {
  struct File {
    std::string name, data;
    uint32_t offset = 0;
  };
  std::vector<File> files;
  std::string body;  // the local headers and data

  static void put16(std::string& b, uint64_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  static void put32(std::string& b, uint64_t v) {
    put16(b, v & 0xFFFF);
    put16(b, (v >> 16) & 0xFFFF);
  }
  static void put64(std::string& b, uint64_t v) {
    put32(b, v & 0xFFFFFFFF);
    put32(b, v >> 32);
  }
  static uint32_t crc32(std::string_view d) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char ch : d) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
  }
  void add(const std::string& name, const std::string& data) {
    File f{name, data, static_cast<uint32_t>(body.size())};
    put32(body, 0x04034b50);
    put16(body, 20), put16(body, 0), put16(body, 0), put16(body, 0), put16(body, 0x21);
    put32(body, crc32(data)), put32(body, data.size()), put32(body, data.size());
    put16(body, name.size()), put16(body, 0);
    body += name + data;
    files.push_back(std::move(f));
  }
  // The directory, with every name passed through `rename`.
  std::string directory(const std::function<std::string(const std::string&)>& rename = nullptr) const {
    std::string d;
    for (const auto& f : files) {
      const std::string name = rename ? rename(f.name) : f.name;
      put32(d, 0x02014b50);
      put16(d, 20), put16(d, 20), put16(d, 0), put16(d, 0), put16(d, 0), put16(d, 0x21);
      put32(d, crc32(f.data)), put32(d, f.data.size()), put32(d, f.data.size());
      put16(d, name.size()), put16(d, 0), put16(d, 0), put16(d, 0), put16(d, 0), put32(d, 0), put32(d, f.offset);
      d += name;
    }
    return d;
  }
  static std::string end_record(uint64_t count, uint64_t dir_size, uint64_t dir_offset, uint64_t comment_len) {
    std::string e;
    put32(e, 0x06054b50);
    put16(e, 0), put16(e, 0), put16(e, count), put16(e, count);
    put32(e, dir_size), put32(e, dir_offset), put16(e, comment_len);
    return e;
  }
  std::string bytes(const std::string& dir, const std::string& comment = "") const {
    return body + dir + end_record(files.size(), dir.size(), body.size(), comment.size()) + comment;
  }
};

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
  for (const fs::path& dir : {root, root / id, root / id / "extracted"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const char* file : {"package.json", "wrapper.html", "extracted/index.html"})
    EXPECT_EQ(mode_of(root / id / file), 0600u) << file;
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

TEST(ScormUnpack, WritesPrivateFoldersAndFilesWhateverTheUmask) {
  HandZip z;
  z.add("index.html", "<p>x</p>");
  z.add("media/a/clip.txt", "clip");
  testutil::TempDir dir;
  const mode_t old = ::umask(022);
  auto r = unpack_scorm_archive(z.bytes(z.directory()), dir.path(), 1 << 20);
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(slurp(dir.path() / "media/a/clip.txt"), "clip");
  EXPECT_EQ(mode_of(dir.path() / "media"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "media/a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "index.html"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "media/a/clip.txt"), 0600u);
}

TEST(ScormUnpack, TheEntryCountIsCappedExactlyBeforeAnythingIsWritten) {
  HandZip z;
  for (int i = 0; i < 40; ++i) z.add(fmt::format("f/{}.txt", i), "x");
  const std::string archive = z.bytes(z.directory());
  testutil::TempDir at_cap, over_cap;
  EXPECT_TRUE(unpack_scorm_archive(archive, at_cap.path(), 1 << 20, 40).ok());
  EXPECT_TRUE(fs::exists(at_cap.path() / "f/39.txt"));
  auto r = unpack_scorm_archive(archive, over_cap.path(), 1 << 20, 39);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kScormTooLarge);
  EXPECT_TRUE(fs::is_empty(over_cap.path()));
}

// The NUL check reads every end record, as the ZIP reader may settle on any of them: one in
// the comment cannot hide the directory in use, nor make the check read outside the archive.
TEST(ScormUnpack, EndRecordsInTheCommentNeitherHideANulNameNorReadOutsideTheArchive) {
  HandZip z;
  z.add("index.html", "<p>x</p>");
  const auto with_nul = [](const std::string& n) { return n + std::string(1, '\0') + "../../x"; };
  {
    // The directory in use names the file with a NUL; the comment carries a clean copy of it
    // and a last end record that points there.
    const std::string clean = z.directory();
    const std::string nul_dir = z.directory(with_nul);
    const uint64_t comment_at = z.body.size() + nul_dir.size() + 22;
    const std::string comment = clean + HandZip::end_record(1, clean.size(), comment_at, 0);
    testutil::TempDir dir;
    auto r = unpack_scorm_archive(z.bytes(nul_dir, comment), dir.path(), 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kScormBadEntry);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  {
    // A zip64 locator in the comment that points 30 bytes before the end of the address space.
    std::string comment;
    HandZip::put32(comment, 0x07064b50);
    HandZip::put32(comment, 0);
    HandZip::put64(comment, ~uint64_t{0} - 29);
    HandZip::put32(comment, 1);
    comment += HandZip::end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0);
    testutil::TempDir dir;
    auto r = unpack_scorm_archive(z.bytes(z.directory(), comment), dir.path(), 1 << 20);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(slurp(dir.path() / "index.html"), "<p>x</p>");
  }
}

TEST(ScormRoot, NeverASharedTemporaryFolder) {
  auto none = scorm_root_from("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, kScormNoCacheFolder);
  EXPECT_EQ(scorm_root_from("/c/raveda").value_or(""), fs::path("/c/raveda/morvex-scorm"));
  std::optional<std::string> home, xdg;
  if (const char* h = std::getenv("HOME")) home = h;
  if (const char* x = std::getenv("XDG_CACHE_HOME")) xdg = x;
  ::unsetenv("HOME");
  ::unsetenv("XDG_CACHE_HOME");
  auto root = scorm_root();
  if (home) ::setenv("HOME", home->c_str(), 1);
  if (xdg) ::setenv("XDG_CACHE_HOME", xdg->c_str(), 1);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message, kScormNoCacheFolder);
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

// A server that holds a revalidation without failing it. Silent: it takes the connection and
// never answers (a listening socket nobody accepts). Trickling: it answers 200 with a long body
// and sends it one byte every 100 ms, for as long as the client stays.
class StubbornServer {
 public:
  enum class Mode { Silent, Trickling };
  explicit StubbornServer(Mode mode) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    m_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    if (mode == Mode::Trickling) m_thread = std::thread([this] { trickle(); });
  }
  ~StubbornServer() {
    m_stop = true;
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
  }
  const std::string& url() const { return m_url; }
  // Trickling: bytes of the body sent so far, and whether the client hung up while the body
  // still had most of its 1,000,000 bytes to go.
  int trickled() const { return m_trickled; }
  bool client_left() const { return m_client_left; }

 private:
  void trickle() {
    while (!m_stop) {
      const int c = ::accept(m_fd, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 1000000\r\n\r\n";
      bool open = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
      while (open && !m_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open = ::send(c, "P", 1, MSG_NOSIGNAL) == 1;
        if (open) ++m_trickled;
      }
      if (!open) m_client_left = true;
      ::close(c);
    }
  }

  int m_fd = -1;
  std::string m_url;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_trickled{0};
  std::atomic<bool> m_client_left{false};
  std::thread m_thread;
};

// The ready package of "course", revalidated against `server` with download bounds far
// longer than the test may run, so that only the bound of the whole revalidation ends it.
constexpr std::chrono::milliseconds kRevalidateBound{500};

Result<std::string> revalidate_ready_against(const std::string& server, const fs::path& root) {
  settings::Settings s = settings::current();
  s.homeserver_url = server;
  settings::set_current(s);
  ScormLimits long_wait;
  long_wait.timeout = std::chrono::minutes(10);
  long_wait.stall_timeout = std::chrono::minutes(10);
  long_wait.revalidate_stall = kRevalidateBound;
  return prepare_scorm(Context::background().with_timeout(std::chrono::seconds(60)), root, "course", "good/course.zip",
                       long_wait);
}

TEST_F(Scorm, AReadyPackageDoesNotWaitForASilentOrTricklingServer) {
  ASSERT_TRUE(prepare("course", "good/course.zip").ok());
  for (auto mode : {StubbornServer::Mode::Silent, StubbornServer::Mode::Trickling}) {
    const char* name = mode == StubbornServer::Mode::Silent ? "silent" : "trickling";
    StubbornServer server(mode);
    ASSERT_FALSE(server.url().empty());
    const auto started = std::chrono::steady_clock::now();
    auto ready = revalidate_ready_against(server.url(), root);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ready.ok()) << name << ": " << ready.error().message;
    EXPECT_EQ(*ready, "scorm://" + host("course") + "/wrapper.html");
    EXPECT_EQ(serve_scorm_request(root, req(*ready)).status, 200);
    // The bound of the revalidation ended it: not sooner (the server gave no answer to act
    // on), and well before the download's own bounds of minutes or the 60 s of the call.
    EXPECT_GE(took, kRevalidateBound - std::chrono::milliseconds(50)) << name;
    EXPECT_LT(took, kRevalidateBound + std::chrono::milliseconds(4500)) << name;
    if (mode == StubbornServer::Mode::Trickling) {
      // The body kept coming past the bound; the client hung up on it.
      EXPECT_TRUE(testutil::wait_until([&] { return server.client_left(); }, std::chrono::seconds(10),
                                       std::chrono::milliseconds(20)));
      EXPECT_GE(server.trickled(), 2) << "the trickle did not outlast the bound";
    }
  }
  // A package not yet here has nothing to fall back on: the silence is its failure.
  StubbornServer silent(StubbornServer::Mode::Silent);
  settings::Settings s = settings::current();
  s.homeserver_url = silent.url();
  settings::set_current(s);
  ScormLimits first;
  first.stall_timeout = std::chrono::milliseconds(300);
  auto fresh = prepare("other", "good/course.zip", first);
  ASSERT_FALSE(fresh.ok());
  EXPECT_FALSE(fs::exists(root / host("other") / "wrapper.html"));
}

// A name server that does not answer (support/stalled_lookup.cpp) holds a ready package no
// longer than the revalidation's bound, the product's own.
TEST_F(Scorm, AReadyPackageDoesNotWaitForANameLookupThatDoesNotAnswer) {
  ASSERT_TRUE(prepare("course", "good/course.zip").ok());
  settings::Settings s = settings::current();
  s.homeserver_url = "https://portal" + std::string(testutil::kStalledSuffix);
  settings::set_current(s);
  const ScormLimits limits;
  const auto t0 = std::chrono::steady_clock::now();
  auto ready = prepare("course", "good/course.zip", limits);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::printf("a ready package revalidated while its host name does not resolve played after %lld ms (bound %lld ms)\n",
              static_cast<long long>(took.count()), static_cast<long long>(limits.revalidate_stall.count()));
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ(*ready, "scorm://" + host("course") + "/wrapper.html");
  EXPECT_LT(took, limits.revalidate_stall + std::chrono::seconds(1));
}

// The swap of a new package for the ready one, interrupted: a process that died between
// moving the ready folder aside and moving the new one in (as the two-rename swap could),
// with a staging folder of an unpack that never finished.
TEST_F(Scorm, APackageLeftAsideByADeathMidSwapIsPutBackAndLeftoversGo) {
  control("package", {{"path", "c/course.zip"}, {"files", {{"index.html", "v1"}}}});
  ASSERT_TRUE(prepare("course", "c/course.zip").ok());
  const std::string id = host("course");
  const fs::path dir = root / id;
  fs::rename(dir, root / (".old-" + id + "-0123456789abcdef"));
  fs::create_directories(root / (".staging-" + id + "-fedcba9876543210") / "extracted");
  fs::create_directories(root / (".staging-" + host("other") + "-00000000"));  // another package's

  settings::Settings s = settings::current();
  const std::string online = s.homeserver_url;
  s.homeserver_url = "http://127.0.0.1:1";
  settings::set_current(s);
  auto offline = prepare("course", "c/course.zip");
  ASSERT_TRUE(offline.ok()) << offline.error().message;
  EXPECT_EQ(slurp(dir / "extracted/index.html"), "v1") << "the whole previous package plays";
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string others = ".staging-" + host("other") + "-00000000";
  EXPECT_EQ(names(), (std::vector<std::string>{others, id}));

  // A changed package swaps in whole and leaves nothing beside the folder.
  s.homeserver_url = online;
  settings::set_current(s);
  control("package", {{"path", "c/course.zip"}, {"files", {{"index.html", "v2"}}}});
  ASSERT_TRUE(prepare("course", "c/course.zip").ok());
  EXPECT_EQ(slurp(dir / "extracted/index.html"), "v2");
  EXPECT_EQ(names(), (std::vector<std::string>{others, id}));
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

// A large media file is handed to the shell open, to be streamed, not read into the answer;
// a file at the threshold is still read whole.
TEST_F(Scorm, TheSchemeStreamsLargeFiles) {
  ASSERT_TRUE(prepare("c", "good/course.zip").ok());
  const std::string id = host("c");
  const fs::path extracted = root / id / "extracted";
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(extracted / "clip.mp4", std::ios::binary) << big;
  std::ofstream(extracted / "edge.bin", std::ios::binary) << std::string(1 << 20, 'e');

  auto clip = serve_scorm_request(root, req("scorm://" + id + "/extracted/clip.mp4"));
  EXPECT_EQ(clip.status, 200);
  EXPECT_EQ(clip.mime, "video/mp4");
  EXPECT_TRUE(clip.body.empty());
  ASSERT_TRUE(clip.file);
  EXPECT_EQ(clip.file->size(), big.size());
  std::string streamed(big.size() + 1, '\0');
  size_t got = 0;
  for (ssize_t n; (n = ::pread(clip.file->fd(), streamed.data() + got, streamed.size() - got, static_cast<off_t>(got))) > 0;)
    got += static_cast<size_t>(n);
  streamed.resize(got);
  EXPECT_TRUE(streamed == big);

  auto edge = serve_scorm_request(root, req("scorm://" + id + "/extracted/edge.bin"));
  EXPECT_EQ(edge.status, 200);
  EXPECT_FALSE(edge.file);
  EXPECT_EQ(edge.body.size(), size_t{1} << 20);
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
