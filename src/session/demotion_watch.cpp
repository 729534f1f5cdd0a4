/*
 * Waits for another instance to take the store and then shuts this process's session down. The
 * loop treats a notice and an expired wait alike and lets the probe decide; only a stopped context
 * ends it without a probe. Once the store is lost, the shutdown runs once and the loop ends.
 */
#include "session/demotion_watch.h"

#include <iostream>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/instance_marks.h"
#include "platform/runtime/task.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/neighbours.h"
#include "app/store_flags.h"
#include "session/session_types.h"
#include "session/token_persister.h"

namespace mvx::session {

void spawn_store_demotion_watch(app::AppHandle& app) {
  if (app::STORE_WATCH_STARTED.exchange(true)) return;
  // The detached task keeps this bare pointer, so the app handle must outlive it.
  app::AppHandle* handle = &app;
  auto task = rt::spawn([handle](const Context& ctx) { store_watch_loop(ctx, *handle); });
  (void)task;  // detached: dropping the handle lets it run on
}

void store_watch_loop(const Context& ctx, app::AppHandle& app, const StoreProbe& probe, std::chrono::milliseconds wait) {
  for (;;) {
    Status waited = storelock::wait_demotion(ctx.with_timeout(wait));
    // A failed wait with ctx still live is just the time limit running out, so the probe runs
    // anyway and catches a missed notice.
    if (!waited && ctx.done()) return;  // the watch itself was stopped
    auto answer = probe(app.data_dir());
    if (answer.held && answer.keep_watching) continue;
    if (answer.held) return;
    yield_store_after_demotion(ctx, app);
    return;
  }
}

void yield_store_after_demotion(const Context& ctx, app::AppHandle& app) {
  auto& state = app.state();
  app::STORE_YIELDED.store(true);
  {
    auto auth = state.auth_lock.lock(ctx);
    // The bump comes before clear_stale_pending_oauth below, which drops a pending sign-in only
    // when its epoch differs from the current one.
    bump_auth_epoch();
    neighbours::teardown_active_timeline(ctx, state);
    abort_token_persister(state);
    abort_msc_task(state);
    *state.sync_running.lock() = false;
    neighbours::stop_sync_task(state, std::chrono::seconds(12));
    neighbours::utd_hook_quiesce(ctx, state);
    set_client(state, nullptr);
    state.pending_qr.lock()->reset();
    clear_stale_pending_oauth(state);
    std::cout << "[storelock] стор забрал другой экземпляр Morvex — клиент и синхронизация в этом процессе остановлены"
              << std::endl;
    app::instancemarks::record(app.data_dir(), app::instancemarks::Kind::Demoted);
  }
  app.emit("store-busy", nullptr);
}

}  // namespace mvx::session
