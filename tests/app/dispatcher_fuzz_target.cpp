// Fuzz target: the command dispatcher without a network, signed out or signed in. The first
// two bytes pick a command of the table (so every name is reached) and, by the top bit of the
// first, the mode; the rest is its JSON arguments. The call is taken, answered within the
// time-out, and its answer, as the page receives it, is one well-formed JSON line; anything
// else aborts.
//
// Signed in: the offline client of stub_signed_in.h (a restored session, two rooms in the
// store, one of them encrypted) and a mail cache holding its key, so commands run past their
// session and key checks up to their first request, which fails.
//
// No network: every HTTP request goes to a proxy on a closed loopback port; the session bus
// is one that does not exist and the keychain is the in-memory fake; files go to a folder of
// the run's own.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "mail/mail_scope.h"
#include "platform/keychain/fake_keychain.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/store_key_source.h"
#include "session/storecrypto.h"
#include "support/dispatch_harness.h"
#include "support/stub_signed_in.h"
#include "sync/engine.h"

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

constexpr const char* kSignedInUser = "@fuzz:localhost";

struct Harness {
  mvx::testutil::DispatchHarness h;
  mvx::testutil::TempDir downloads;
  mvx::testutil::TempDir store;
  const bool signed_in;
  explicit Harness(bool signed_in_mode) : signed_in(signed_in_mode) {
    h.shell.set_downloads_dir(downloads.path());
    if (!signed_in) return;
    mvx::session::set_store_key_source([](const mvx::Context&) -> mvx::Result<mvx::session::StoreKey> {
      mvx::session::StoreKey key{};
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 + i * 13);
      return key;
    });
    nlohmann::json rooms = {{"!plain:localhost", mvx::testutil::stub_room(kSignedInUser, false)},
                            {"!secret:localhost", mvx::testutil::stub_room(kSignedInUser, true)}};
    mvx::testutil::stub_signed_in(h.state, "http://127.0.0.1:9", store.path() / "matrix", kSignedInUser, std::move(rooms));
    const auto ctx = mvx::Context::background().with_timeout(std::chrono::seconds(20));
    if (!mvx::mail::ensure_mail_key(ctx, h.state)) fail("the mail cache has no key", "");
  }
  ~Harness() {
    if (!signed_in) return;
    // What a command started for the session (the sync engine, the open timeline, the token
    // persister, a QR sign-in) ends before the state it works on goes.
    const auto ctx = mvx::Context::background().with_timeout(std::chrono::seconds(20));
    mvx::sync::shutdown_sync(h.state);
    mvx::session::teardown_session_tasks(ctx, h.handle);
    h.shell.drain_ui_queue();
    mvx::testutil::stub_sign_out(h.state);
  }
  // A command may sign out or switch the session: the next run starts from the mode again.
  bool still_in_mode() { return !signed_in || mvx::session::client_from(h.state).ok(); }
};

Harness& harness(bool signed_in) {
  // Ended by an exit handler registered once a signed-in harness was made (which sets the
  // settings), so before the statics a harness uses at its end are destroyed.
  static auto* current = new std::unique_ptr<Harness>[2];
  static int runs[2] = {0, 0};
  auto& slot = current[signed_in ? 1 : 0];
  if (!slot || ++runs[signed_in ? 1 : 0] % kRunsPerHarness == 0 || !slot->still_in_mode()) {
    slot.reset();
    slot = std::make_unique<Harness>(signed_in);
    if (signed_in) {
      static const bool ends = (std::atexit([] {
                                  for (int i = 0; i < 2; ++i) current[i].reset();
                                }),
                                true);
      (void)ends;
    }
  }
  return *slot;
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
  const bool signed_in = data[0] & 0x80;
  const auto& info = table[(static_cast<size_t>(data[0] & 0x7f) << 8 | data[1]) % table.size()];
  auto args = ordered_json::parse(reinterpret_cast<const char*>(data) + 2, reinterpret_cast<const char*>(data) + size,
                                  nullptr, false);
  if (args.is_discarded()) return 0;

  Harness& hs = harness(signed_in);
  // Signed in, no command may stop at the session check: it would never reach its own work.
  const bool past_session_check = signed_in && hs.still_in_mode();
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
  const std::string text = answered.get();
  check_answer(info.name, text);
  if (past_session_check && text.find(mvx::session::kNotSignedIn) != std::string::npos)
    fail("signed in, the answer says not signed in", info.name);
  hs.h.shell.drain_ui_queue();
  return 0;
}
