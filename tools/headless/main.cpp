// morvex-headless: runs the native core without a display, for end-to-end tests, benchmarks
// and developers. It reads one call per line on standard input,
//   {"id": 1, "cmd": "ping", "args": {"name": "x"}}
// (optional: "window" label, "origin", "subFrame": true, "rawBody" text, "headers" object),
// and writes one JSON line per answer on standard output,
//   {"id": 1, "ok": true, "result": ...}   or   {"id": 1, "ok": false, "error": ...}
// and one per event, {"event": "...", "payload": ..., "target": "main"} (target only when the
// event went to one window). It uses the same settings file and data directory as the
// application. At the end of input it waits for every call to be answered, then exits.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/allocator.h"
#include "main/app_commands.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/panic_log.h"
#include "answer_line.h"
#include "request_line.h"
#include "platform/settings/settings.h"
#include "platform/shell/headless_shell.h"
#include "session/storelock.h"

using json = nlohmann::ordered_json;

namespace {

std::mutex g_out_mu;

// Writes the pieces as one line: gathered into one write (a pipe with room takes it at once), so
// that a reader is not woken for a large answer a stdio buffer at a time.
void write_pieces(std::initializer_list<std::string_view> pieces) {
  std::array<iovec, 4> iov{};
  size_t n = 0;
  for (std::string_view p : pieces)
    if (!p.empty()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
  iov[n++] = {const_cast<char*>("\n"), 1};
  std::lock_guard g(g_out_mu);
  std::fflush(stdout);  // a log line left in stdio's buffer goes out before, as it did
  for (size_t at = 0; at < n;) {
    const ssize_t wrote = ::writev(STDOUT_FILENO, iov.data() + at, static_cast<int>(n - at));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone
    }
    for (size_t left = static_cast<size_t>(wrote); left > 0;) {
      if (left >= iov[at].iov_len) {
        left -= iov[at++].iov_len;
      } else {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
        left = 0;
      }
    }
  }
}

void write_line(const json& j) { write_pieces({mvx::headless::compact_text(j)}); }

void write_answer(const json& id, bool ok, mvx::shell::ReplyBody body) {
  const auto p = mvx::headless::answer_pieces(id, ok, std::move(body));
  write_pieces({p.head, p.text, p.kTail});
}

// A pipe on standard output takes a large answer (a thousand rooms' rows) in one write
// instead of a reader's read at a time. Nothing changes when it is no pipe or stays as it is.
void widen_output_pipe() {
  constexpr int kPipeBytes = 1 << 20;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) >= kPipeBytes) return;
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

int main() {
  mvx::app::keep_one_heap_arena();
  widen_output_pipe();
  std::ios::sync_with_stdio(false);
  (void)mvx::settings::current();

  mvx::shell::HeadlessShell shell;
  shell.add_tray("morvex-main-tray", "Morvex");
  mvx::app::AppState state;
  mvx::app::CommandRegistry registry;
  mvx::app::register_all_commands(registry);
  mvx::app::AppHandle handle(shell, state, registry);

  // What the setup hook does before any command, without the windowing steps.
  mvx::app::install_panic_hook([&handle] { return handle.data_dir(); });
  mvx::session::storelock::held_now(handle.data_dir());

  shell.set_event_sink([](const mvx::shell::EmittedEvent& ev) {
    const auto p = mvx::headless::event_pieces(ev);
    write_pieces({p.head, p.payload, p.tail});
  });

  std::atomic<uint64_t> pending{0};
  std::atomic<bool> input_done{false};

  auto handle_line = [&](const std::string& line) {
    json req = mvx::headless::read_request_line(line);
    if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      write_line({{"ok", false}, {"error", "bad request line"}});
      return;
    }
    json id = req.value("id", json(nullptr));
    mvx::shell::Call call;
    call.command = req["cmd"].get<std::string>();
    call.args = req.contains("args") ? std::move(req["args"]) : json::object();  // a page of mail rows is not copied
    call.window_label = req.value("window", std::string("main"));
    call.origin = req.value("origin", shell.app_origin());
    call.main_frame = !req.value("subFrame", false);
    if (req.contains("rawBody") && req["rawBody"].is_string()) call.raw_body = req["rawBody"].get<std::string>();
    if (req.contains("headers") && req["headers"].is_object())
      for (auto& [k, v] : req["headers"].items())
        if (v.is_string()) call.headers.emplace_back(k, v.get<std::string>());
    ++pending;
    call.reply = std::make_shared<mvx::shell::Reply>(
        mvx::shell::Reply::BodySink([id, &pending, &shell](bool ok, mvx::shell::ReplyBody body) {
          write_answer(id, ok, std::move(body));
          --pending;
          shell.wake();
        }));
    std::string name = call.command;
    auto reply = call.reply;
    if (!mvx::app::command_dispatcher(handle, std::move(call))) reply->reject(mvx::app::not_found_error(name));
  };

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // Moved, not copied: a line may be a page of a thousand mail rows.
      shell.run_on_ui([&handle_line, line = std::move(line)] { handle_line(line); });
    }
    input_done = true;
    shell.wake();
  });

  shell.run_ui_loop([&] { return input_done.load() && pending.load() == 0 && shell.drain_ui_queue() == 0; });
  int status = shell.exit_status().value_or(0);
  if (shell.exit_status()) {
    std::fflush(stdout);
    std::_Exit(status);  // the reader may still be blocked on standard input
  }
  reader.join();
  return status;
}
