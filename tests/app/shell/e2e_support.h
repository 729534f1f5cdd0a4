// The real application under a private X server (xvfb-run) and a private session bus, with a
// temporary HOME, for the end-to-end tests. What its bridge saw is read from the report file
// that MORVEX_E2E_REPORT names: one JSON line per answered call (command, window, origin,
// frame, answer), refused load and delivered event.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace mvx::testutil::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

inline bool on_path(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A private session bus; empty address when dbus-daemon is not there.
struct SessionBus {
  std::string address;
  pid_t pid = -1;
  // `start` off: the bus of the environment, when there is one.
  explicit SessionBus(bool start = true) {
    if (!start) {
      if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) address = a;
      return;
    }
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
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
};

// `out_fd` >= 0: the child's standard output.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool own_group,
                   int out_fd = -1) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (own_group) ::setpgid(0, 0);
  if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
  ::umask(022);  // a usual desktop session's: the application sets its own modes
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

inline std::vector<json> read_report(const std::filesystem::path& p) {
  std::vector<json> lines;
  std::string text = read_file(p);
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

inline std::optional<json> wait_for(const std::filesystem::path& report, const std::function<bool(const json&)>& pred,
                                    std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const json& l : read_report(report))
      if (pred(l)) return l;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

inline bool is_call(const json& l, const char* command, bool main_frame) {
  return l.value("kind", "") == "call" && l.value("command", "") == command &&
         l.value("mainFrame", !main_frame) == main_frame;
}

// A "selfcheck" report of the page (see dist/assets/selfcheck.js) whose payload matches.
inline bool is_selfcheck(const json& l, const std::function<bool(const json&)>& pred) {
  return l.value("kind", "") == "event" && l.value("event", "") == "selfcheck" && l.contains("payload") &&
         l["payload"].is_object() && pred(l["payload"]);
}

// The application in its own process group under xvfb-run, with a fresh HOME and XDG folders
// below `home`; stopped (the whole group) at the end. It gets a private session bus of its own
// unless `inherit_bus` (the test's bus then serves, e.g. the keyring of with-keyring.sh).
class App {
 public:
  App(const TempDir& home, std::vector<std::string> extra_env = {}, bool inherit_bus = false)
      : m_bus(!inherit_bus), m_report(home / "report.ndjson") {
    // One UTF-8 locale whatever the caller's (none at all, or one whose charset cannot hold
    // the application's texts), for the application and the tools run on its display.
    m_env = {"LANG=C.UTF-8",
             "LC_ALL=C.UTF-8",
             "HOME=" + home.path().string(),
             "XDG_DATA_HOME=" + (home / "data").string(),
             "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_CACHE_HOME=" + (home / "cache").string(),
             "NO_AT_BRIDGE=1",
             "MORVEX_E2E_REPORT=" + m_report.string()};
    if (!m_bus.address.empty()) m_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus.address);
    for (auto& e : extra_env) m_env.push_back(std::move(e));
    // The X display and its authority file are written down for the tests that type and click
    // (xdotool) into the window.
    m_x11 = home / "x11.env";
    m_pid = spawn({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c",
                   "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > \"$1\" && exec \"$0\"", MORVEX_BIN,
                   m_x11.string()},
                  m_env, true);
  }
  ~App() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    int st = 0;
    if (!m_reaped) ::waitpid(m_pid, &st, 0);
    // The whole group is gone before the next test starts (the application holds its name on
    // the session bus until it ends).
    for (int i = 0; i < 100 && ::kill(-m_pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::kill(-m_pid, 0) == 0) ::kill(-m_pid, SIGKILL);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  bool started() const { return m_pid > 0; }
  // The process group of the application and its X server.
  pid_t group() const { return m_pid; }
  bool has_bus() const { return !m_bus.address.empty(); }
  const std::filesystem::path& report() const { return m_report; }
  const std::vector<std::string>& env() const { return m_env; }

  std::optional<json> wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) const {
    return e2e::wait_for(m_report, pred, timeout);
  }
  std::string report_text() const { return read_file(m_report); }

  // Runs a tool against the application's X display (xdotool, import); its exit status (-1:
  // no display yet). `out`: what it printed.
  int on_display(std::vector<std::string> argv, std::string* out = nullptr) const {
    const std::string text = read_file(m_x11);
    const size_t nl = text.find('\n');
    if (nl == std::string::npos) return -1;
    std::vector<std::string> env = m_env;
    env.push_back("DISPLAY=" + text.substr(0, nl));
    env.push_back("XAUTHORITY=" + text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1));
    int fds[2] = {-1, -1};
    if (out && ::pipe(fds) != 0) return -1;
    const pid_t p = spawn(argv, env, false, out ? fds[1] : -1);
    if (out) {
      ::close(fds[1]);
      char buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
      ::close(fds[0]);
    }
    int st = -1;
    if (::waitpid(p, &st, 0) != p) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }
  int xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return on_display(std::move(args));
  }
  // The application's visible windows (their X ids), found by the window class: a title may
  // be translated or fail to convert in the caller's locale.
  std::vector<std::string> windows() const {
    std::string out;
    if (on_display({"xdotool", "search", "--onlyvisible", "--class", "morvex"}, &out) != 0) return {};
    std::vector<std::string> ids;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
      if (nl > pos) ids.push_back(out.substr(pos, nl - pos));
    return ids;
  }
  // Waits (at most `timeout`) for the application's main window, the first one it shows, and
  // gives it the keyboard focus.
  testing::AssertionResult focus_main_window(std::chrono::milliseconds timeout = 60s) const {
    return focus_window("the main window", [this](const std::vector<std::string>& ids) -> std::string {
      // The first window, or after a restart the new image's only one.
      if (ids.size() == 1 && (m_main.empty() || std::find(ids.begin(), ids.end(), m_main) == ids.end()))
        m_main = ids.front();
      for (const auto& id : ids)
        if (id == m_main) return id;
      return {};
    }, timeout);
  }
  // Waits (at most `timeout`) for a window other than the main one (a dialog), named `what` in
  // the failure, and gives it the keyboard focus.
  testing::AssertionResult focus_dialog(const std::string& what, std::chrono::milliseconds timeout = 60s) const {
    if (m_main.empty()) return testing::AssertionFailure() << "no main window seen before " << what;
    return focus_window(what, [this](const std::vector<std::string>& ids) -> std::string {
      for (const auto& id : ids)
        if (id != m_main) return id;
      return {};
    }, timeout);
  }

  // Waits (at most `timeout`) for the application to end by itself; its exit status (128 + the
  // signal's number when a signal ended it, -1 when it was still running).
  int wait_exit(std::chrono::milliseconds timeout) {
    if (m_pid <= 0 || m_reaped) return -1;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      const pid_t done = ::waitpid(m_pid, &st, WNOHANG);
      if (done == m_pid) {
        m_reaped = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      }
      if (done < 0 || std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(100ms);
    }
  }

  // A picture of the whole screen, for a failure's report.
  void screenshot(const std::filesystem::path& png) const { (void)on_display({"import", "-window", "root", png.string()}); }

  // A second launch with a link: it hands the link to this instance and ends; its exit status.
  int open_link(const std::string& url) const {
    const pid_t second = spawn({MORVEX_BIN, url}, m_env, false);
    int st = -1;
    if (::waitpid(second, &st, 0) != second) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }

 private:
  testing::AssertionResult focus_window(const std::string& what,
                                        const std::function<std::string(const std::vector<std::string>&)>& pick,
                                        std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> seen;
    for (;;) {
      seen = windows();
      if (const std::string id = pick(seen); !id.empty()) {
        if (on_display({"xdotool", "windowfocus", "--sync", id}) == 0) return testing::AssertionSuccess();
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(200ms);
    }
    std::string ids;
    for (const auto& id : seen) ids += " " + id;
    return testing::AssertionFailure() << "waited " << timeout.count() / 1000 << " s for " << what
                                       << " of the application (class morvex) to show and take the focus; windows:"
                                       << (ids.empty() ? " none" : ids);
  }

  SessionBus m_bus;
  std::filesystem::path m_report;
  std::filesystem::path m_x11;
  std::vector<std::string> m_env;
  pid_t m_pid = -1;
  bool m_reaped = false;  // wait_exit saw it end
  mutable std::string m_main;
};

}  // namespace mvx::testutil::e2e
