/*
 * Runs a background task that saves a client's tokens whenever they change. Each notice is handled
 * under auth_lock and only while the epoch given at spawn is still current; a newer epoch ends the
 * loop. The running task is kept in the application state with its epoch, so a later spawn can
 * replace it and abort_token_persister can stop an outdated one.
 */
#include "session/token_persister.h"

#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/runtime/task.h"
#include "session/auth_epoch.h"
#include "session/owner_probe.h"
#include "session/stored_session.h"

namespace mvx::session {

namespace {

void persist_current(const Context& ctx, app::AppHandle& app, matrix::Client& client, uint64_t epoch) {
  if (owner_probe(ctx, app)) {
    (void)persist_session(app, client, epoch);
    std::cout << "[session] tokens refreshed → re-persisted" << std::endl;
  } else {
    std::cerr << "[session] token persister: стор забрал другой экземпляр Morvex — ротацию в связку не пишу\n";
  }
}

void persister_loop(const Context& ctx, app::AppHandle* app, const std::shared_ptr<matrix::Client>& client,
                    rt::Broadcast<matrix::SessionChange>::Receiver& rx, uint64_t epoch) {
  for (;;) {
    auto item = rx.recv(ctx);
    if (!item) return;  // the stream closed, or the task was aborted
    // Taken after a notice arrives, so the idle wait does not hold the lock. The epoch is compared
    // only once the lock is held, which catches a sign-in that moved it during the wait.
    auto guard = app->state().auth_lock.lock(ctx);
    if (!guard) return;
    if (current_auth_epoch() != epoch) {
      std::cout << "[session] token persister: стейл-эпоха (начался новый вход) → выхожу" << std::endl;
      return;
    }
    if (const auto* lag = std::get_if<rt::Lagged>(&*item)) {
      std::cout << fmt::format("[session] token persister: пропущено уведомлений: {} → сохраняю текущие токены",
                               lag->count)
                << std::endl;
      // The session is read from the client, not from the notice, so one save makes up for any
      // number of lost ones: after 5 missed notices the current tokens are written once.
      persist_current(ctx, *app, *client, epoch);
      continue;
    }
    const auto& change = std::get<matrix::SessionChange>(*item).change;
    if (std::holds_alternative<matrix::SessionChange::TokensRefreshed>(change)) {
      persist_current(ctx, *app, *client, epoch);
    } else {
      std::cout << "[session] unknown token → session-expired" << std::endl;
      app->emit("session-expired", nullptr);
    }
  }
}

}  // namespace

void spawn_token_persister(app::AppHandle& app, std::shared_ptr<matrix::Client> client, uint64_t epoch) {
  // Subscribed before the task starts, so changes made before its first recv wait in the receiver.
  auto rx = client->session_changes();
  app::AppHandle* handle = &app;
  auto task = rt::spawn([handle, client = std::move(client), rx = std::move(rx), epoch](const Context& ctx) mutable {
    persister_loop(ctx, handle, client, rx, epoch);
  });
  std::optional<std::pair<uint64_t, rt::Task<void>>> previous;
  {
    auto g = app.state().token_persister.lock();
    previous = std::move(*g);
    *g = std::pair<uint64_t, rt::Task<void>>(epoch, std::move(task));
  }
  // Stopped outside the registry lock, so that lock is not held during the join. The loop's waits
  // all take the task's context, so the abort also ends a wait for auth_lock.
  if (previous) {
    previous->second.abort();
    (void)previous->second.join(Context::background());
  }
}

void abort_token_persister(app::AppState& state) {
  std::optional<std::pair<uint64_t, rt::Task<void>>> taken;
  {
    auto g = state.token_persister.lock();
    if (!g->has_value() || (*g)->first == current_auth_epoch()) return;
    taken = std::move(*g);
    // Moving from an optional leaves it engaged, so without this reset the registry would still
    // seem to hold a task.
    g->reset();
  }
  taken->second.abort();
  (void)taken->second.join(Context::background());
}

}  // namespace mvx::session
