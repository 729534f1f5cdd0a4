// A headless application for command tests: a HeadlessShell over a temporary data root, one
// AppState, a registry, and calls made as the main window's page (or as anyone else).
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "main/app_commands.h"
#include "platform/shell/headless_shell.h"
#include "support/temp_dir.h"

namespace mvx::testutil {

struct Answer {
  bool taken = true;  // false: the dispatcher refused the call (shell's not-found error)
  bool ok = false;
  nlohmann::ordered_json value;  // ready JSON text is parsed into it
  std::optional<std::string> text;  // the JSON text, when the command answered with ready text
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

struct CallOptions {
  std::string window = "main";
  std::optional<std::string> origin = {};  // default: the shell's app origin
  bool main_frame = true;
  std::optional<std::string> raw_body = {};
  shell::Headers headers = {};
  // Ready JSON text is kept as `text` only, not parsed into `value` (answers of many MiB,
  // which the unoptimised sanitizer tree would take minutes to parse).
  bool text_only = false;
};

class DispatchHarness {
 public:
  // With `register_all`, every subsystem's real commands are registered.
  explicit DispatchHarness(bool register_all = true)
      : shell(dir.path() / "data-root"), handle(shell, state, registry) {
    if (register_all) app::register_all_commands(registry);
  }

  // Starts a call; the future resolves with its answer (at once when it was not taken).
  std::future<Answer> start(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                            CallOptions opt = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    shell::Call call;
    call.command = cmd;
    call.args = std::move(args);
    call.raw_body = opt.raw_body;
    call.headers = opt.headers;
    call.window_label = opt.window;
    call.origin = opt.origin.value_or(shell.app_origin());
    call.main_frame = opt.main_frame;
    call.reply = std::make_shared<shell::Reply>([promise, text_only = opt.text_only](bool ok, shell::ReplyBody body) {
      if (text_only && body.is_text()) {
        promise->set_value(Answer{true, ok, nullptr, std::move(body).to_text()});
        return;
      }
      std::optional<std::string> text;
      if (const std::string* t = body.ready_text()) text = *t;
      promise->set_value(Answer{true, ok, std::move(body).to_value(), std::move(text)});
    });
    auto reply = call.reply;
    if (!app::command_dispatcher(handle, std::move(call))) {
      // The shell answers a refused call itself; model that without running the sink.
      promise->set_value(Answer{false, false, nlohmann::ordered_json(app::not_found_error(cmd)), std::nullopt});
    }
    return fut;
  }

  Answer call(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object(), CallOptions opt = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto fut = start(cmd, std::move(args), std::move(opt));
    if (fut.wait_for(timeout) != std::future_status::ready) return Answer{true, false, "test: no answer in time", std::nullopt};
    return fut.get();
  }

  std::filesystem::path data_dir() const { return handle.data_dir(); }

  TempDir dir;
  shell::HeadlessShell shell;
  app::AppState state;
  app::CommandRegistry registry;
  app::AppHandle handle;
};

}  // namespace mvx::testutil
