// Starts a stand-in server script of tests/infra (stdlib Python, printing its URL on standard
// output when it has no "--url-file") on a free loopback port for one test and stops it at the
// end.
//
//   mvx::testutil::StandinProcess portal{"portal_standin/standin.py"};
//   settings.portal_base_url = portal.url();
//
// start_standin() is the one way the test headers start such a server (this one, and the
// translation, LiveKit and escrow stand-ins): the URL comes through a pipe (no folder to leave
// behind), and the server gets SIGTERM when the test binary ends without unwinding (SIGKILL, a
// crash, CTest's time-out), through PR_SET_PDEATHSIG. That signal follows the *thread* that
// started the server: start stand-ins on the test's own thread (a fixture or the test body),
// not on a worker thread that ends before the test does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"  // kept for the users that relied on it coming along

namespace mvx::testutil {

struct StandinChild {
  pid_t pid = -1;
  std::string url;  // empty when the server printed none within the wait
};

// Runs `args` (args[0] looked up on PATH) with its standard output on a pipe, and reads the first
// line it prints there (its URL) for up to `wait`. The server's later output, if any, has nowhere
// to go: the stand-ins print nothing after their URL (their logs go to standard error).
inline StandinChild start_standin(const std::vector<std::string>& args,
                                  std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  StandinChild child;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return child;
  const pid_t parent = ::getpid();
  child.pid = ::fork();
  if (child.pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(126);  // the parent ended before the line above
    ::dup2(fds[1], STDOUT_FILENO);          // dup2 clears O_CLOEXEC on the copy
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  if (child.pid < 0) {
    ::close(fds[0]);
    return child;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server ended
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const auto nl = got.find('\n');
  if (nl != std::string::npos) {
    got.resize(nl);
    while (!got.empty() && got.back() == '\r') got.pop_back();
    child.url = got;
  }
  return child;
}

// Stops a server of start_standin(): SIGTERM, then waits for it.
inline void stop_standin(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
}

// A test that starts stand-ins of tests/infra by script name defines MVX_INFRA_DIR (the other
// stand-in headers use start_standin() with their own paths).
#ifdef MVX_INFRA_DIR
class StandinProcess {
 public:
  // `script`: a path below tests/infra, e.g. "portal_standin/standin.py".
  explicit StandinProcess(const std::string& script) {
    auto child = start_standin({"python3", std::string(MVX_INFRA_DIR) + "/" + script});
    m_pid = child.pid;
    m_url = std::move(child.url);
  }
  ~StandinProcess() { stop_standin(m_pid); }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const std::string& url() const { return m_url; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_url;
};
#endif

}  // namespace mvx::testutil
