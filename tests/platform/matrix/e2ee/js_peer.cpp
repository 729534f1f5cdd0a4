/*
 * Drives a child process over line-delimited JSON. start() obtains the module directory, spawns
 * the child with a socket on stdin and pipes on stdout and stderr, then waits for its "ready"
 * event. A reader thread in each peer collects the output, filing answers by id and events in
 * arrival order under m_mu, and signals m_cv, on which call() and wait_event() block. Writes to
 * the child's stdin are serialised separately by m_write_mu. terminate() ends the process, the
 * thread and the descriptors, in that order.
 */
#include "platform/matrix/e2ee/js_peer.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace mvx::matrix::e2ee::interop {
namespace {

using nlohmann::json;

// The memory bound applied as stderr arrives; error messages quote only the last kErrTailShown
// bytes of what is kept.
constexpr size_t kErrTailKeep = 16 * 1024;
constexpr size_t kErrTailShown = 4 * 1024;
constexpr auto kStartLimit = std::chrono::seconds(30);

// Resetting to -1 makes a second close of the same variable a no-op.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts argv[0] (looked up on PATH) with the given environment and the three descriptors as
// its stdin/stdout/stderr (-1 keeps ours). Returns the pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
            int out_fd, int err_fd, const std::vector<int>& close_in_child) {
  // The pointer arrays borrow the strings in `argv` and `env`, so both vectors must stay alive and
  // unchanged until posix_spawnp returns.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
  // File actions run in the order they were added, so the dup2 calls take their copies before
  // these closes.
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&fa, fd);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Our environment with `key` set to `value` (an empty key copies it unchanged).
std::vector<std::string> environment_with(std::string_view key = {}, const std::string& value = {}) {
  std::vector<std::string> env;
  std::string prefix = std::string(key) + "=";
  for (char** e = environ; e && *e; ++e) {
    // The prefix includes the "=", so setting FOO replaces "FOO=1" but leaves "FOOBAR=1" alone.
    if (!key.empty() && std::string_view(*e).starts_with(prefix)) continue;
    env.emplace_back(*e);
  }
  if (!key.empty()) env.push_back(prefix + value);
  return env;
}

// Waits for the child to exit for at most `limit`, then kills it; always reaps it.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < until) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Besides a reaped child, a waitpid error other than EINTR also ends the wait, since there is
    // then nothing left to kill.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs the install script and answers the last line it printed on stdout.
Result<std::string> run_install_script(const Context& ctx) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return make_error("pipe failed");
  // Only stdout is captured; stderr stays ours, so the script's diagnostics show up directly. The
  // parent must then close its copy of out[1], or the read loop would never see end of file.
  pid_t pid = spawn({"bash", MVX_E2EE_PEER_INSTALL}, environment_with(),
                    -1, out[1], -1, {out[0]});
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return make_error("could not start scripts/e2ee_peer/install.sh");
  }
  std::string text;
  Status st;
  for (;;) {
    if (auto s = ctx.check(); !s.ok()) {
      st = s;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // The 100 ms poll timeout brings the loop back to ctx.check() even while the script prints
    // nothing.
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    std::array<char, 4096> buf{};
    ssize_t got = ::read(out[0], buf.data(), buf.size());
    if (got <= 0) break;
    text.append(buf.data(), static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (!st.ok()) {
    ::kill(pid, SIGKILL);
    // A zero limit skips the polite wait and goes straight to the blocking waitpid, so the killed
    // script does not remain a zombie.
    reap(pid, std::chrono::milliseconds(0));
    return make_error(fmt::format("installing the e2ee test peer: {}", st.error().message));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return make_error("scripts/e2ee_peer/install.sh failed (its output is above)");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are already gone, so "installing\n/opt/mods\n" yields "/opt/mods"; text
  // with no newline is taken whole.
  auto nl = text.rfind('\n');
  std::string dir = nl == std::string::npos ? text : text.substr(nl + 1);
  if (dir.empty()) return make_error("scripts/e2ee_peer/install.sh printed no directory");
  return dir;
}

}  // namespace

Result<std::string> peer_modules_dir(const Context& ctx) {
  static std::mutex mu;
  static std::string cached;
  // Held through the install, so concurrent first callers do not run the script twice; the later
  // ones find `cached` filled. A failure is not cached, and the next call tries again.
  std::lock_guard lock(mu);
  if (!cached.empty()) return cached;
  if (const char* env = std::getenv("MORVEX_E2EE_PEER_MODULES"); env && *env) {
    cached = env;
    return cached;
  }
  auto dir = run_install_script(ctx);
  if (!dir.ok()) return dir;
  cached = *dir;
  return cached;
}

Result<std::unique_ptr<JsPeer>> JsPeer::start(const Context& ctx, const std::string& homeserver_url,
                                              std::string name) {
  auto modules = peer_modules_dir(ctx);
  if (!modules.ok()) return std::move(modules).error();

  int in[2];
  int out[2];
  int err[2];
  // in[0] is our end and in[1] becomes the child's stdin. Close-on-exec on all these descriptors
  // keeps them out of other spawned processes, where a stray write end would hold back end of
  // file; the dup2 copies in the child do not carry the flag.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return make_error("socketpair failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return make_error("pipe failed");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return make_error("pipe failed");
  }
  pid_t pid = spawn({MVX_NODE_EXECUTABLE, MVX_E2EE_PEER_SCRIPT, "--homeserver", homeserver_url},
                    environment_with("MORVEX_E2EE_PEER_MODULES", *modules), in[1], out[1], err[1],
                    {in[0], out[0], err[0]});
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    for (int fd : {in[0], out[0], err[0]}) ::close(fd);
    return make_error(fmt::format("could not start {}", MVX_NODE_EXECUTABLE));
  }
  // From here the object owns the pid and descriptors, so the early return below cleans up through
  // the destructor.
  std::unique_ptr<JsPeer> peer(new JsPeer(std::move(name), pid, in[0], out[0], err[0]));
  auto ready = peer->wait_event(ctx.with_timeout(kStartLimit), "ready");
  if (!ready.ok()) return std::move(ready).error();
  return peer;
}

JsPeer::JsPeer(std::string name, pid_t pid, int in_fd, int out_fd, int err_fd)
    : m_name(std::move(name)), m_pid(pid), m_in(in_fd), m_out(out_fd), m_err(err_fd) {
  const char* v = std::getenv("MORVEX_PEER_VERBOSE");
  m_echo = v && *v && std::string_view(v) != "0";
  if (::pipe2(m_wake, O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
  // Started last, because read_loop() uses m_wake and reads m_echo without a lock.
  m_reader = std::thread([this] { read_loop(); });
}

JsPeer::~JsPeer() { terminate(); }

void JsPeer::terminate() {
  if (m_pid > 0) {
    {
      std::lock_guard lock(m_write_mu);
      // Ids from call() start at 1, so -1 cannot match a pending one. MSG_DONTWAIT keeps a full
      // socket buffer from blocking shutdown, and the half-close that follows gives the child end
      // of file on stdin even if this line was not sent.
      static constexpr std::string_view kStop = "{\"id\":-1,\"cmd\":\"stop\"}\n";
      (void)::send(m_in, kStop.data(), kStop.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(m_in, SHUT_WR);
    }
    // The reader is still running here and keeps draining the pipes, so a child that writes while
    // exiting does not block on a full one.
    reap(m_pid, std::chrono::seconds(3));
    m_pid = -1;
  }
  if (m_wake[1] >= 0) (void)::write(m_wake[1], "x", 1);
  // The descriptors may be closed only after the join, since the reader polls them until then and
  // a closed number could be reused elsewhere.
  if (m_reader.joinable()) m_reader.join();
  close_fd(m_in);
  close_fd(m_out);
  close_fd(m_err);
  close_fd(m_wake[0]);
  close_fd(m_wake[1]);
}

void JsPeer::read_loop() {
  bool out_open = true;
  bool err_open = true;
  std::array<char, 16 * 1024> buf{};
  while (out_open || err_open) {
    // poll() ignores negative descriptors, so a stream that has ended drops out while the other is
    // still read.
    std::array<pollfd, 3> fds{{{out_open ? m_out : -1, POLLIN, 0},
                               {err_open ? m_err : -1, POLLIN, 0},
                               {m_wake[0], POLLIN, 0}}};
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the data streams: once woken, the loop stops without reading what is still
    // pending.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string_view data(buf.data(), static_cast<size_t>(got));
      if (i == 1) {
        on_stderr_data(data);
        continue;
      }
      // A read can end mid-line. With `{"id":1}\n{"ev` in the buffer, the first line is dispatched
      // and `{"ev` waits for the next read. Only this thread touches the partial buffers, so they
      // need no lock.
      std::string& partial = m_out_partial;
      partial.append(data);
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        on_stdout_line(std::string_view(partial).substr(start, nl - start));
      }
      partial.erase(0, start);
    }
  }
  std::lock_guard lock(m_mu);
  // Set when both streams have ended or the loop was stopped, so closing stdout alone does not
  // release waiters while stderr stays open.
  m_eof = true;
  m_cv.notify_all();
}

void JsPeer::on_stdout_line(std::string_view line) {
  if (line.empty()) return;
  // The `false` turns parse exceptions off; bad input comes back as a discarded value and goes
  // into the stderr tail, where error messages can show it.
  json msg = json::parse(line, nullptr, false);
  std::lock_guard lock(m_mu);
  if (msg.is_discarded() || !msg.is_object()) {
    m_err_tail.append(fmt::format("[not protocol] {}\n", line));
  } else if (msg.contains("event")) {
    m_events.push_back(std::move(msg));
  } else if (msg.contains("id") && msg["id"].is_number_integer()) {
    // Copied out before `msg` is moved into the map.
    const auto id = msg["id"].get<int64_t>();
    m_answers[id] = std::move(msg);
  }
  m_cv.notify_all();
}

void JsPeer::on_stderr_data(std::string_view data) {
  if (m_echo) {
    // Echoing whole lines only keeps each one behind its own name prefix.
    m_err_partial.append(data);
    size_t start = 0;
    for (size_t nl; (nl = m_err_partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::cerr << "[" << m_name << "] " << std::string_view(m_err_partial).substr(start, nl - start) << "\n";
    }
    m_err_partial.erase(0, start);
  }
  std::lock_guard lock(m_mu);
  m_err_tail.append(data);
  // Drops the oldest bytes: at 17000 bytes, the first 616 go and 16384 remain.
  if (m_err_tail.size() > kErrTailKeep) m_err_tail.erase(0, m_err_tail.size() - kErrTailKeep);
}

std::string JsPeer::stderr_tail() const {
  std::lock_guard lock(m_mu);
  return m_err_tail.size() > kErrTailShown ? m_err_tail.substr(m_err_tail.size() - kErrTailShown)
                                           : m_err_tail;
}

bool JsPeer::running() const {
  std::lock_guard lock(m_mu);
  return !m_eof;
}

// Takes m_mu through stderr_tail(), and that mutex is not recursive, so callers must have released
// it first.
Error JsPeer::peer_error(std::string message) const {
  auto tail = stderr_tail();
  if (tail.empty()) return make_error(fmt::format("{}: {}", m_name, message));
  return make_error(fmt::format("{}: {}\n--- {} stderr (tail) ---\n{}", m_name, message, m_name, tail));
}

Result<json> JsPeer::call(const Context& ctx, std::string_view cmd, json args) {
  if (!args.is_object()) return make_error("peer command arguments must be an object");
  int64_t id = 0;
  {
    std::lock_guard lock(m_mu);
    id = ++m_next_id;
  }
  args["id"] = id;
  args["cmd"] = std::string(cmd);
  if (!args.contains("timeout_ms")) {
    // Let the peer's own wait end a little before ours, so its answer says what it saw.
    if (auto left = ctx.remaining()) {
      // A count of 10000 left gives 9000 - 200 = 8800; 300 left would give 70 and is raised to
      // 100.
      args["timeout_ms"] = std::max<int64_t>(100, left->count() * 9 / 10 - 200);
    }
  }
  // dump() escapes newlines inside strings, so the command stays on one line.
  std::string line = args.dump() + "\n";
  {
    // Held until the whole line is out, because send() may take only part of it and another
    // thread's command must not land in between. m_mu stays free, so the reader can go on
    // delivering.
    std::lock_guard lock(m_write_mu);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::send(m_in, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return peer_error(fmt::format("{}: the peer does not take commands (it exited?)", cmd));
      off += static_cast<size_t>(n);
    }
  }
  std::unique_lock lock(m_mu);
  auto st = ctx.wait(lock, m_cv, [&] { return m_answers.contains(id) || m_eof; });
  // Tested before the wait status, so an answer that did arrive wins over a timeout or the end of
  // the peer.
  if (!m_answers.contains(id)) {
    lock.unlock();
    if (!st.ok()) return peer_error(fmt::format("{}: {}", cmd, st.error().message));
    return peer_error(fmt::format("{}: the peer exited before answering", cmd));
  }
  json answer = std::move(m_answers[id]);
  m_answers.erase(id);
  lock.unlock();
  if (!answer.value("ok", false)) {
    return peer_error(fmt::format("{}: {}", cmd, answer.value("error", std::string("failed"))));
  }
  answer.erase("id");
  answer.erase("ok");
  return answer;
}

Result<json> JsPeer::wait_event(const Context& ctx, std::string_view name,
                                const std::function<bool(const json&)>& pred) {
  std::unique_lock lock(m_mu);
  const json* found = nullptr;
  // Each wake-up rescans from the oldest event, and matches are not removed, so a later wait with
  // the same name finds the same event again. `pred` runs with m_mu held and must not call methods
  // of this peer that lock it.
  auto st = ctx.wait(lock, m_cv, [&] {
    for (const auto& e : m_events) {
      if (e.value("event", std::string()) == name && (!pred || pred(e))) {
        found = &e;
        return true;
      }
    }
    return m_eof;
  });
  // `found` points into m_events; the copy is made while the lock is still held, before another
  // push_back could move the elements.
  if (found) return *found;
  lock.unlock();
  if (!st.ok()) return peer_error(fmt::format("waiting for event {}: {}", name, st.error().message));
  return peer_error(fmt::format("the peer exited while waiting for event {}", name));
}

std::vector<json> JsPeer::events() const {
  std::lock_guard lock(m_mu);
  return m_events;
}

}  // namespace mvx::matrix::e2ee::interop
