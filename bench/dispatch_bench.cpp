// Cost of routing one call through the command dispatcher, argument parsing included:
// a synchronous command answered inline, the start of an asynchronous one (the dispatcher
// returns once the task is queued), and an asynchronous call's full round trip.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "main/app_commands.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "platform/shell/headless_shell.h"

namespace {

using json = nlohmann::ordered_json;
using namespace mvx;

struct Env {
  shell::HeadlessShell shell{std::filesystem::temp_directory_path()};
  app::AppState state;
  app::CommandRegistry registry;
  app::AppHandle handle{shell, state, registry};
  Env() {
    app::register_app_commands(registry);
    // An asynchronous command with two arguments that answers at once.
    registry.add("set_room_tag", [](app::Invocation& inv) -> Result<json> {
      auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
      auto tag = MVX_TRY(inv.args.req<std::string>("tag"));
      return json(room.size() + tag.size());
    });
  }
  shell::Call make(const char* cmd, json args, std::shared_ptr<shell::Reply> reply) {
    shell::Call c;
    c.command = cmd;
    c.args = std::move(args);
    c.window_label = "main";
    c.origin = shell.app_origin();
    c.reply = std::move(reply);
    return c;
  }
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

void BM_SyncCall(benchmark::State& st) {
  auto& e = env();
  const json args = {{"name", "benchmark"}};
  for (auto _ : st) {
    bool ok = false;
    auto reply = std::make_shared<shell::Reply>([&ok](bool good, json) { ok = good; });
    app::command_dispatcher(e.handle, e.make("ping", args, reply));
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SyncCall);

void BM_AsyncCallStart(benchmark::State& st) {
  auto& e = env();
  const json args = {{"roomId", "!abc:example.org"}, {"tag", "m.favourite"}};
  std::atomic<int64_t> answered{0};
  int64_t started = 0;
  for (auto _ : st) {
    auto reply = std::make_shared<shell::Reply>([&answered](bool, json) { ++answered; });
    app::command_dispatcher(e.handle, e.make("set_room_tag", args, reply));
    ++started;
  }
  // After the timed loop: let every queued call finish before the next run.
  while (answered.load() < started) std::this_thread::yield();
}
BENCHMARK(BM_AsyncCallStart);

void BM_AsyncRoundTrip(benchmark::State& st) {
  auto& e = env();
  const json args = {{"roomId", "!abc:example.org"}, {"tag", "m.favourite"}};
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : st) {
    bool done = false;
    auto reply = std::make_shared<shell::Reply>([&](bool, json) {
      std::lock_guard g(mu);
      done = true;
      cv.notify_one();
    });
    app::command_dispatcher(e.handle, e.make("set_room_tag", args, reply));
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
}
BENCHMARK(BM_AsyncRoundTrip);

}  // namespace

BENCHMARK_MAIN();
