// Starts the real application under a private X server (xvfb-run) and a private session
// bus, with a temporary HOME, and reads what its bridge saw from the report file that
// MORVEX_E2E_REPORT names: the page's calls with their answers, refused loads, delivered
// events. A second launch with a link must hand the link to the first instance.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool on_path(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A private session bus; empty address when dbus-daemon is not there.
struct SessionBus {
  std::string address;
  pid_t pid = -1;
  SessionBus() {
    if (!on_path("dbus-daemon")) return;
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!p) return;
    char line[512];
    if (std::fgets(line, sizeof line, p)) address = std::string(line).substr(0, std::string(line).find('\n'));
    if (std::fgets(line, sizeof line, p)) pid = static_cast<pid_t>(std::atoi(line));
    ::pclose(p);
  }
  ~SessionBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool own_group) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (own_group) ::setpgid(0, 0);
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

std::vector<json> read_report(const std::filesystem::path& p) {
  std::vector<json> lines;
  std::string text = mvx::testutil::read_file(p);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a line still being written
    json j = json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (!j.is_discarded()) lines.push_back(std::move(j));
    pos = nl + 1;
  }
  return lines;
}

std::optional<json> wait_for(const std::filesystem::path& report, const std::function<bool(const json&)>& pred,
                             std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (const json& l : read_report(report))
      if (pred(l)) return l;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

bool is_call(const json& l, const char* command, bool main_frame) {
  return l.value("kind", "") == "call" && l.value("command", "") == command && l.value("mainFrame", !main_frame) == main_frame;
}

TEST(ShellE2E, PageTalksToTheCoreAndForeignFramesAreRefused) {
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  mvx::testutil::TempDir home;
  const auto report = home / "report.ndjson";
  SessionBus bus;

  std::vector<std::string> env = {"HOME=" + home.path().string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "NO_AT_BRIDGE=1",
                                  "MORVEX_E2E_REPORT=" + report.string()};
  if (!bus.address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address);
  const pid_t app = spawn({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", MORVEX_BIN}, env, true);
  ASSERT_GT(app, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(-pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } stop{app};

  auto ping = wait_for(report, [](const json& l) { return is_call(l, "ping", true); }, 15s);
  ASSERT_TRUE(ping) << "the page never called ping; report:\n" << mvx::testutil::read_file(report);
  EXPECT_EQ((*ping)["window"], "main");
  EXPECT_EQ((*ping)["origin"], "app://main");
  EXPECT_EQ((*ping)["ok"], true);
  const std::string greeting = (*ping)["value"].get<std::string>();
  EXPECT_TRUE(greeting.starts_with("Мост ")) << greeting;
  EXPECT_TRUE(greeting.ends_with(" работает (привет, Morvex)")) << greeting;

  auto build = wait_for(report, [](const json& l) { return is_call(l, "build_info", true); }, 5s);
  ASSERT_TRUE(build);
  EXPECT_EQ((*build)["ok"], true);
  EXPECT_TRUE((*build)["value"].contains("version"));

  // The same-origin probe frame called ping too: refused like an unknown name.
  auto framed = wait_for(report, [](const json& l) { return is_call(l, "ping", false); }, 5s);
  ASSERT_TRUE(framed);
  EXPECT_EQ((*framed)["ok"], false);
  EXPECT_EQ((*framed)["value"], "Command ping not found");
  EXPECT_EQ((*framed)["origin"], "app://main");

  // The frame of a foreign origin never loaded.
  auto denied = wait_for(
      report, [](const json& l) { return l.value("kind", "") == "denied" && l.value("uri", "") == "app://other/probe.html"; },
      5s);
  EXPECT_TRUE(denied);

  auto loaded = wait_for(report, [](const json& l) { return l.value("kind", "") == "loaded"; }, 5s);
  ASSERT_TRUE(loaded);
  const std::string ua = (*loaded)["userAgent"];
  EXPECT_TRUE(ua.starts_with("Mozilla/5.0 (Macintosh;")) << ua;
  EXPECT_EQ(ua.substr(ua.size() - 35, 11), " MorvexApp/") << ua;

  if (bus.address.empty()) GTEST_SKIP() << "no dbus-daemon: the second-instance hand-over is not checked";
  // A second launch with a link hands it to the running instance and ends at once.
  auto second_env = env;
  const pid_t second = spawn({MORVEX_BIN, "MORVEX://e2e/room?x=1"}, second_env, false);
  int st = -1;
  ASSERT_EQ(::waitpid(second, &st, 0), second);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  auto event = wait_for(
      report, [](const json& l) { return l.value("kind", "") == "event" && l.value("event", "") == "deep-link"; }, 5s);
  ASSERT_TRUE(event) << mvx::testutil::read_file(report);
  EXPECT_EQ((*event)["payload"], "morvex://e2e/room?x=1");
}

}  // namespace
