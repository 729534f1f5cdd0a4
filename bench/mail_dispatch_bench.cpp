// mail_cache_upsert_list_v2 through the command layer, as morvex-headless runs it: the request
// line parsed (tools/headless/request_line.h), the call routed by the dispatcher (arguments
// read, the owner and key guards, the write lane), the page read and written in one
// transaction of the encrypted cache, the answer.
//   UpsertNewRows   a page of 1,000 rows the cache has never seen (each iteration other ids);
//   UpsertSameRows  the same page of 1,000 rows again (only each row's sync time moves).
// items/s = rows/s (wall time: the work runs on the command threads); process_cpu_ms = the
// whole process's CPU per page.
//
//   mail_dispatch_bench [--benchmark_filter=New]
#include <time.h>

#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "main/app_commands.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "mail/mail_cache.h"
#include "platform/matrix/client.h"
#include "platform/shell/headless_shell.h"
#include "mail_page.h"
#include "request_line.h"
#include "session/store_key_source.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using namespace mvx;

constexpr const char* kUser = "@alice:example.org";
constexpr int kRows = 1000;

struct Env {
  testutil::TempDir dir;
  shell::HeadlessShell shell{dir.path()};
  app::AppState state;
  app::CommandRegistry registry;
  app::AppHandle handle{shell, state, registry};
  bool ready = false;

  Env() {
    app::register_all_commands(registry);
    session::set_store_key_source([](const Context&) -> Result<session::StoreKey> {
      session::StoreKey key{};
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 + i * 13);
      return key;
    });
    // A signed-in client that never reaches a server: the mail cache only needs its user.
    const auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
    auto client = matrix::Client::build(ctx, {.homeserver_url = "http://127.0.0.1:9", .store_dir = dir.path() / "store"});
    if (!client) return;
    auto user = matrix::UserId::parse(kUser);
    if (!user || !(*client)->restore_session(ctx, matrix::Session{*user, "BENCH", "offline-token", {}, {}})) return;
    *state.client_slot.lock() = app::ClientSlot{1, std::move(*client)};
    ready = true;
  }

  // One request line through the dispatcher; waits for the answer.
  bool run_line(const std::string& line) {
    json req = headless::read_request_line(line);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false;
    shell::Call call;
    call.command = req["cmd"].get<std::string>();
    call.args = std::move(req["args"]);
    call.window_label = "main";
    call.origin = shell.app_origin();
    call.reply = std::make_shared<shell::Reply>(shell::Reply::BodySink([&](bool good, shell::ReplyBody body) {
      const std::string text = std::move(body).to_text();
      std::lock_guard g(mu);
      ok = good && text.find("\"saved\":true") != std::string::npos;
      done = true;
      cv.notify_one();
    }));
    app::command_dispatcher(handle, std::move(call));
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return ok;
  }
};

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void finish(benchmark::State& st, double cpu_start) {
  st.SetItemsProcessed(st.iterations() * kRows);
  st.counters["process_cpu_ms"] = (process_cpu_ms() - cpu_start) / static_cast<double>(std::max<int64_t>(st.iterations(), 1));
}

Env& env() {
  static Env* e = new Env();
  return *e;
}

std::string request_line(int page, uint64_t gen) {
  const json req = {{"id", page},
                    {"cmd", "mail_cache_upsert_list_v2"},
                    {"args",
                     {{"accountId", "acc0"},
                      {"expectUser", kUser},
                      {"gen", gen},
                      {"itemsJson", benchutil::mail_page_json(page % 20, page * kRows, kRows)}}}};
  return req.dump();
}

void UpsertNewRows(benchmark::State& st) {
  auto& e = env();
  if (!e.ready) return st.SkipWithError("no client");
  static int next_page = 1000;  // pages of their own, apart from UpsertSameRows's
  double line_cpu = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : st) {
    st.PauseTiming();
    const double before = process_cpu_ms();
    const std::string line = request_line(next_page++, e.state.mail_cache.epoch());
    line_cpu += process_cpu_ms() - before;
    st.ResumeTiming();
    if (!e.run_line(line)) return st.SkipWithError("not saved");
  }
  finish(st, cpu_start + line_cpu);
}
BENCHMARK(UpsertNewRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void UpsertSameRows(benchmark::State& st) {
  auto& e = env();
  if (!e.ready) return st.SkipWithError("no client");
  const std::string line = request_line(0, e.state.mail_cache.epoch());
  if (!e.run_line(line)) return st.SkipWithError("not saved");
  const double cpu_start = process_cpu_ms();
  for (auto _ : st)
    if (!e.run_line(line)) return st.SkipWithError("not saved");
  finish(st, cpu_start);
}
BENCHMARK(UpsertSameRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
