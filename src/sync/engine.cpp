/*
 * Starts, tracks and stops the sync work of an application state. A start claims the running flag,
 * creates a run with its own cancellable context, prepares encryption and event handlers, and then
 * spawns the watches, the heartbeat, the invite sweep and the engine loop on that context. The
 * engine's handle lives in state.sync_task, the other handles in the run. Shutdown clears the
 * flag, cancels the runs, and waits for the engine before the rest. Generation numbers let loops
 * of an earlier start notice that they were replaced.
 */
#include "sync/engine.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/api_error.h"
#include "platform/matrix/client.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "session/owner_probe.h"
#include "sync/channel_watch.h"
#include "sync/client_sync.h"
#include "sync/encryption_slot.h"
#include "sync/engine_loop.h"
#include "sync/invites.h"
#include "sync/notifications.h"

namespace mvx::sync {

namespace {

// Never destroyed, so a task still running during static teardown can lock it; the storage
// functions below do the same.
std::mutex& timings_mu() {
  static auto* m = new std::mutex();
  return *m;
}
EngineTimings& timings_storage() {
  static auto* t = new EngineTimings();
  return *t;
}

std::mutex& call_watch_mu() {
  static auto* m = new std::mutex();
  return *m;
}
CallStateWatch& call_watch_storage() {
  static auto* w = new CallStateWatch();
  return *w;
}

// The tasks of one start_sync of one application state.
struct SyncRun {
  uint64_t generation = 0;
  // The run's tasks are spawned on this context, so cancelling it reaches them all.
  Context ctx = Context::background().with_cancel();
  std::mutex mu;
  std::vector<rt::Task<void>> tasks;
};

// Lock order: the sync_running flag, then this mutex, then a run's own mutex. start_sync and
// new_run nest them that way, and taking them in reverse could deadlock.
struct Runs {
  std::mutex mu;
  std::map<const app::AppState*, std::vector<std::shared_ptr<SyncRun>>> by_state;
  std::map<const app::AppState*, uint64_t> current;  // generation of the latest start
  // Incremented before use, so the first run gets 1 and 0 never names a run.
  uint64_t next_generation = 0;
};
Runs& runs() {
  static auto* r = new Runs();
  return *r;
}

std::shared_ptr<SyncRun> new_run(app::AppState& state) {
  auto run = std::make_shared<SyncRun>();
  auto& r = runs();
  std::lock_guard g(r.mu);
  run->generation = ++r.next_generation;
  r.current[&state] = run->generation;
  auto& list = r.by_state[&state];
  // Forget runs whose tasks have all ended.
  std::erase_if(list, [](const std::shared_ptr<SyncRun>& old) {
    // A run with even one unfinished task stays listed, so that shutdown_sync can still cancel it
    // and wait for it.
    std::lock_guard lg(old->mu);
    return std::all_of(old->tasks.begin(), old->tasks.end(), [](const rt::Task<void>& t) { return t.finished(); });
  });
  // Added after the sweep: all_of is true for an empty list, so the new run, which has no tasks
  // yet, would be erased at once.
  list.push_back(run);
  return run;
}

std::shared_ptr<SyncRun> current_run(app::AppState& state) {
  auto& r = runs();
  std::lock_guard g(r.mu);
  auto cur = r.current.find(&state);
  if (cur == r.current.end()) return nullptr;
  for (const auto& run : r.by_state[&state])
    if (run->generation == cur->second) return run;
  return nullptr;
}

void track(SyncRun& run, rt::Task<void> task) {
  std::lock_guard g(run.mu);
  // Dropping finished handles here keeps the list from growing with each spawn_sync_work during a
  // long run.
  std::erase_if(run.tasks, [](const rt::Task<void>& t) { return t.finished(); });
  run.tasks.push_back(std::move(task));
}

}  // namespace

EngineTimings engine_timings() {
  std::lock_guard g(timings_mu());
  return timings_storage();
}

void set_engine_timings(const EngineTimings& timings) {
  std::lock_guard g(timings_mu());
  timings_storage() = timings;
}

void set_call_state_watch(CallStateWatch watch) {
  std::lock_guard g(call_watch_mu());
  call_watch_storage() = std::move(watch);
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 yields 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool is_dead_token_text(std::string_view text) {
  for (std::string_view needle : {"M_UNKNOWN_TOKEN", "invalid_grant", "access grant is invalid"})
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

bool is_dead_token(const Error& error) {
  if (matrix::is_unknown_token(error)) return true;
  if (is_dead_token_text(error.message)) return true;
  // The cause chain is searched too, so a token failure wrapped in a more general error is still
  // recognised.
  for (auto c = error.cause; c; c = c->cause)
    if (matrix::is_unknown_token(*c) || is_dead_token_text(c->message)) return true;
  return false;
}

bool progress_is_fresh(uint64_t last_progress_ms, uint64_t now) {
  if (last_progress_ms == 0) return false;
  // Signed arithmetic keeps a stamp slightly ahead of the clock harmless: 1005 against a now of
  // 1000 gives -5, not a huge wrapped age.
  int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(last_progress_ms);
  return age <= kFreshProgressMs;
}

bool probe_found_no_homeserver(const Error& error) {
  switch (error.kind) {
    case ErrorKind::Transport:
    case ErrorKind::Timeout:
      return true;
    case ErrorKind::Http:
      // A 502 counts as no homeserver, while a 404 does not, since something there did answer the
      // request.
      return error.http_status >= 500;
    default:
      return false;
  }
}

bool rls_disabled_by_env() {
  const char* v = std::getenv("MORVEX_USE_RLS");
  // Only the exact value "0" disables it; an unset variable, an empty one or "false" does not.
  return v != nullptr && std::string_view(v) == "0";
}

bool timeline_reactive_enabled() { return !rls_disabled_by_env() && !RLS_FAILED_OVER.load(); }

bool slot_holds_nonce(app::AppState& state, uint64_t nonce) {
  auto slot = state.client_slot.lock();
  return slot->has_value() && (*slot)->client && (*slot)->generation == nonce;
}

bool sync_running(app::AppState& state) { return *state.sync_running.lock(); }

bool run_is_current(app::AppState& state, uint64_t run_generation) {
  auto& r = runs();
  std::lock_guard g(r.mu);
  auto it = r.current.find(&state);
  // After shutdown_sync there is no entry, so every earlier generation counts as stale.
  return it != r.current.end() && it->second == run_generation;
}

bool spawn_sync_work(app::AppState& state, std::function<void(const Context&)> task) {
  auto run = current_run(state);
  // False means the task was not spawned and will not run later either.
  if (!run || !sync_running(state)) return false;
  track(*run, rt::spawn([task = std::move(task)](const Context& ctx) { task(ctx); }, run->ctx));
  return true;
}

void stop_sync_task(app::AppState& state, std::chrono::milliseconds timeout) {
  std::optional<rt::Task<void>> task;
  {
    auto g = state.sync_task.lock();
    // The handle is moved out under the lock and awaited without it, so others can use sync_task
    // during the wait. With a timeout of 12 s the call can take about 14 s, including the wait
    // after the abort.
    task = std::move(*g);
    g->reset();
  }
  if (!task) return;
  // A finished task counts as stopped even when the join reports a failure.
  if (task->join_for(timeout).ok() || task->finished()) return;
  std::cerr << fmt::format("[sync] задача синхронизации не вышла сама за {}s — отменяю\n",
                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  task->abort();
  (void)task->join_for(std::chrono::seconds(2));
  if (!task->finished())
    std::cerr << "[sync] отменённая задача синхронизации не завершилась за 2 с — не ждём\n";
}

void shutdown_sync(app::AppState& state) {
  *state.sync_running.lock() = false;
  std::vector<std::shared_ptr<SyncRun>> list;
  {
    auto& r = runs();
    std::lock_guard g(r.mu);
    // Takes every listed run, not just the current one, because older runs may still have live
    // tasks.
    list = r.by_state[&state];
    r.by_state.erase(&state);
    r.current.erase(&state);
  }
  // All contexts are cancelled before the first wait, so the tasks wind down side by side.
  for (auto& run : list) run->ctx.cancel();
  stop_sync_task(state, std::chrono::seconds(12));
  for (auto& run : list) {
    std::vector<rt::Task<void>> tasks;
    {
      std::lock_guard g(run->mu);
      tasks = std::move(run->tasks);
    }
    // The limit applies to each task, not to the whole loop: three stuck tasks can hold the caller
    // for 45 s.
    for (auto& t : tasks) (void)t.join_for(std::chrono::seconds(15));
  }
}

// ---- heartbeat ----

namespace {

void sync_heartbeat_loop(const Context& ctx, app::AppHandle& app, uint64_t nonce, uint64_t run_generation) {
  auto& state = app.state();
  while (true) {
    // The period is read anew each round, so set_engine_timings takes effect from the next sleep.
    // Sleeping first also means no event is sent before one full period.
    if (!ctx.sleep_for(engine_timings().heartbeat_period)) return;
    if (!sync_running(state) || !run_is_current(state, run_generation)) return;
    if (!slot_holds_nonce(state, nonce)) return;
    if (!progress_is_fresh(LAST_SYNC_PROGRESS_MS.load(), now_ms())) continue;
    // Asked again right before the emit, because the slot may have changed since the check above;
    // if it has, the next round ends the loop there.
    if (!slot_holds_nonce(state, nonce)) continue;
    app.emit("sync-alive", nullptr);
  }
}

struct HandlerRegistration {
  std::mutex mu;
  bool done = false;
};

// The five handlers, once per client.
void register_handlers_once(app::AppHandle& app, ClientSync& cs, const std::optional<std::string>& own) {
  // The marker is attached to the ClientSync, so a restart with the same client adds no second set
  // of handlers, while a new ClientSync gets its own. The own id passed at the first registration
  // stays in use.
  auto reg = cs.attachment<HandlerRegistration>();
  std::lock_guard g(reg->mu);
  if (reg->done) return;
  reg->done = true;
  auto& rooms = *cs.rooms;
  register_message_notify_handler(app, rooms, own);
  register_typing_handler(app, rooms, own);
  register_reaction_handler(app, rooms, own);
  register_redaction_handler(app, rooms);
  register_invite_handler(app.state(), rooms, own);
}

}  // namespace

// ---- start_sync ----

Status start_sync(const Context& ctx, app::AppHandle& app) {
  auto& state = app.state();
  // Probed before the flag is set, so a refusal here leaves nothing to undo.
  if (!session::owner_probe(ctx, app)) return make_error("STORE_BUSY");
  // Setting the flag and making this start the current one happen under the flag's lock, so
  // an engine of an earlier start that is just ending cannot clear the flag of this one.
  std::shared_ptr<SyncRun> run;
  {
    auto running = state.sync_running.lock();
    // A second call reports success at once, without waiting for the first start to finish its
    // setup.
    if (*running) return ok_status();
    *running = true;
    run = new_run(state);
  }
  RLS_FAILED_OVER.store(false);

  auto got = session::client_from_with_nonce(state);
  // Each failure from here on must clear the flag, or later calls would return success with no
  // sync running. The run left behind has no tasks, and the next new_run sweeps it out.
  if (!got) {
    *state.sync_running.lock() = false;
    return std::move(got).error();
  }
  auto [nonce, client] = std::move(*got);
  auto cs = client_sync_for(ctx.with_timeout(engine_timings().request_deadline), client);
  if (!cs) {
    *state.sync_running.lock() = false;
    return std::move(cs).error();
  }
  std::optional<std::string> own;
  if (auto uid = client->user_id()) own = uid->str();

  // The engine takes the room store's to-device share before the first sync request; its
  // network start runs in the background. Sync goes on without it when it cannot be opened.
  (void)ensure_encryption_started(ctx.with_timeout(engine_timings().request_deadline), state, nonce, client);

  // Registered before the engine task is spawned, so the handlers are in place for its first
  // batch.
  register_handlers_once(app, **cs, own);

  // fetch_add returns the old value, so adding 1 gives the generation just stored: from 4, both
  // become 5. The counter moves even when no call watch is set.
  auto call_gen = session::neighbours::CALL_STATE_GEN.fetch_add(1) + 1;
  CallStateWatch call_watch;
  {
    std::lock_guard g(call_watch_mu());
    // Copied out so the watch runs without the lock; a watch set later is used from the next
    // start.
    call_watch = call_watch_storage();
  }
  if (call_watch) {
    auto rx = (*cs)->rooms->subscribe_updates();
    track(*run, rt::spawn([&app, call_watch, rx, call_gen](const Context& c) mutable {
            call_watch(c, app, std::move(rx), call_gen);
          }, run->ctx));
  }
  auto channel_gen = session::neighbours::CHANNEL_STATE_WATCH_GEN.fetch_add(1) + 1;
  {
    // Subscribed here rather than inside the task, so a task that is scheduled late does not miss
    // the engine's first batches.
    auto rx = (*cs)->rooms->subscribe_updates();
    track(*run, rt::spawn([&app, rx, channel_gen](const Context& c) mutable {
            channel_state_watch(c, app, std::move(rx), channel_gen);
          }, run->ctx));
  }
  clear_preview_memos();

  // Zero means no progress yet, which keeps the heartbeat silent until a new stamp is stored.
  LAST_SYNC_PROGRESS_MS.store(0);
  uint64_t slot_nonce = 0;
  {
    auto slot = state.client_slot.lock();
    if (slot->has_value()) slot_nonce = (*slot)->generation;
  }
  const uint64_t run_gen = run->generation;
  // The spawned tasks hold app by reference, so it must outlive them.
  track(*run, rt::spawn([&app, slot_nonce, run_gen](const Context& c) {
          sync_heartbeat_loop(c, app, slot_nonce, run_gen);
        }, run->ctx));
  track(*run, rt::spawn([&app, slot_nonce, run_gen](const Context& c) {
          invite_sweep_loop(c, app, slot_nonce, [&app, run_gen] { return run_is_current(app.state(), run_gen); });
        }, run->ctx));
  EngineArgs args{.app = &app, .client = client, .rooms = (*cs)->rooms, .nonce = slot_nonce, .run_generation = run_gen};
  // Kept out of the run's list so that stop_sync_task can wait for it separately and abort it;
  // cancelling the run's context still reaches it.
  auto engine = rt::spawn([args](const Context& c) { sync_engine_loop(c, args); }, run->ctx);
  {
    auto g = state.sync_task.lock();
    *g = std::move(engine);  // a handle already there is released, its task runs on
  }

  // Probed again because the answer may have changed during the setup. On refusal the flag is
  // cleared before the wait, so the heartbeat can end and spawn_sync_work refuses new tasks
  // meanwhile.
  if (session::owner_probe(ctx, app)) return ok_status();
  *state.sync_running.lock() = false;
  stop_sync_task(state, std::chrono::seconds(12));
  return make_error("STORE_BUSY");
}

}  // namespace mvx::sync
