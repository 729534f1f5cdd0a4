// An independent Matrix client as a test peer: one Node.js process running
// tests/infra/e2ee_peer/peer.mjs (matrix-js-sdk with its Rust crypto), one device of one user
// on the test homeserver, driven over its JSON-lines protocol on stdin/stdout.
//
//   auto peer = JsPeer::start(ctx, hs.base_url, "alice");
//   auto r = (*peer)->call(ctx, "login", {{"user", user_id}, {"password", pw}});
//   auto m = (*peer)->call(ctx, "wait_message", {{"room", room_id}, {"body", "hi"}});
//
// Every call waits for its answer within the Context's deadline; when the arguments carry no
// "timeout_ms", the time left is passed on so that the peer's own waits end first and answer
// with what they saw. Failures carry the peer's error text and the tail of its stderr. The
// destructor asks the peer to stop and kills the process if it does not.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::e2ee::interop {

// The node_modules folder of the peer's packages: $MORVEX_E2EE_PEER_MODULES when set, else
// what scripts/e2ee_peer/install.sh prints (installing on first use; cached per process).
Result<std::string> peer_modules_dir(const Context& ctx);

class JsPeer {
 public:
  // Starts the peer against the homeserver at `homeserver_url` and waits until the SDK has
  // loaded. `name` only labels errors and the verbose echo (MORVEX_PEER_VERBOSE=1 copies
  // the peer's stderr to ours).
  static Result<std::unique_ptr<JsPeer>> start(const Context& ctx, const std::string& homeserver_url,
                                               std::string name = "peer");
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  // Sends {"id", "cmd", ...args} and waits for the answer. Ok answers come back whole
  // (without "id" and "ok"); {"ok": false} answers become an error with the peer's text.
  Result<nlohmann::json> call(const Context& ctx, std::string_view cmd,
                              nlohmann::json args = nlohmann::json::object());

  // The first event named `name` (and accepted by `pred`, when given) among those received
  // so far or arriving before the Context ends.
  Result<nlohmann::json> wait_event(const Context& ctx, std::string_view name,
                                    const std::function<bool(const nlohmann::json&)>& pred = {});
  std::vector<nlohmann::json> events() const;

  // The last few kilobytes the peer wrote to stderr.
  std::string stderr_tail() const;
  const std::string& name() const { return m_name; }
  // False once the process has closed its stdout (exited or crashed).
  bool running() const;

 private:
  JsPeer(std::string name, pid_t pid, int in_fd, int out_fd, int err_fd);
  void read_loop();
  void on_stdout_line(std::string_view line);
  void on_stderr_data(std::string_view data);
  Error peer_error(std::string message) const;
  void terminate();

  std::string m_name;
  pid_t m_pid;
  int m_in;   // the peer's stdin (a socket, so a dead peer gives EPIPE rather than SIGPIPE)
  int m_out;  // its stdout
  int m_err;  // its stderr
  int m_wake[2] = {-1, -1};  // wakes the reader thread for shutdown
  bool m_echo = false;

  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::map<int64_t, nlohmann::json> m_answers;
  std::vector<nlohmann::json> m_events;
  std::string m_err_tail;
  std::string m_out_partial;
  std::string m_err_partial;
  bool m_eof = false;
  int64_t m_next_id = 0;
  std::mutex m_write_mu;
  std::thread m_reader;
};

}  // namespace mvx::matrix::e2ee::interop
