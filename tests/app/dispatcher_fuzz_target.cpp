// Fuzz target: the command dispatcher, signed out and without a network. The first two bytes
// pick a command of the table (so every name is reached), the rest is its JSON arguments. The
// call is taken, answered within the time-out, and its answer, as the page
// receives it, is one well-formed JSON line; anything else aborts.
//
// No network: every HTTP request goes to a proxy on a closed loopback port; the session bus
// is one that does not exist and the keychain is the in-memory fake; files go to a folder of
// the run's own.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "platform/keychain/fake_keychain.h"
#include "session/storecrypto.h"
#include "support/dispatch_harness.h"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr auto kAnswerTimeout = std::chrono::seconds(20);
constexpr int kRunsPerHarness = 300;

[[noreturn]] void fail(const char* what, std::string_view command) {
  std::fprintf(stderr, "dispatcher fuzz: %s (%.*s)\n", what, static_cast<int>(command.size()), command.data());
  std::abort();
}

void isolate() {
  static const bool done = [] {
    static const fs::path home = fs::temp_directory_path() / ("mvx-dispatch-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(home);
    // The folder goes when the process ends normally (the replay test, a fuzz run's end).
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(home, ec);
    });
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mvx-fuzz-bus", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::setenv(v, "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    mvx::session::storecrypto::set_keychain(std::make_shared<mvx::keychain::FakeKeychain>());
    return true;
  }();
  (void)done;
}

struct Harness {
  mvx::testutil::DispatchHarness h;
  mvx::testutil::TempDir downloads;
  Harness() { h.shell.set_downloads_dir(downloads.path()); }
};

Harness& harness() {
  static std::unique_ptr<Harness> current;
  static int runs = 0;
  if (!current || ++runs % kRunsPerHarness == 0) {
    current.reset();
    current = std::make_unique<Harness>();
  }
  return *current;
}

void check_answer(std::string_view command, const std::string& text) {
  if (text.find('\n') != std::string::npos) fail("the answer is not one line", command);
  if (!ordered_json::accept(text)) fail("the answer is not well-formed JSON", command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  isolate();
  const auto table = mvx::app::command_table();
  const auto& info = table[(static_cast<size_t>(data[0]) << 8 | data[1]) % table.size()];
  auto args = ordered_json::parse(reinterpret_cast<const char*>(data) + 2, reinterpret_cast<const char*>(data) + size,
                                  nullptr, false);
  if (args.is_discarded()) return 0;

  Harness& hs = harness();
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answered = promise->get_future();
  mvx::shell::Call call;
  call.command = std::string(info.name);
  call.args = std::move(args);
  call.window_label = "main";
  call.origin = hs.h.shell.app_origin();
  call.main_frame = true;
  call.reply = std::make_shared<mvx::shell::Reply>([promise](bool, mvx::shell::ReplyBody body) {
    promise->set_value(std::move(body).to_text());
  });
  if (!mvx::app::command_dispatcher(hs.h.handle, std::move(call))) fail("the call was not taken", info.name);
  const auto end = std::chrono::steady_clock::now() + kAnswerTimeout;
  while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    hs.h.shell.drain_ui_queue();
    if (std::chrono::steady_clock::now() > end) fail("no answer in time", info.name);
  }
  check_answer(info.name, answered.get());
  hs.h.shell.drain_ui_queue();
  return 0;
}
