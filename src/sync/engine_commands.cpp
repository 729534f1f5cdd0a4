#include "sync/commands.h"

#include <chrono>

#include "app/dispatcher.h"
#include "session/neighbours.h"
#include "sync/encryption_slot.h"
#include "sync/engine.h"
#include "sync/invites.h"

namespace mvx::sync {

namespace {

Result<app::Json> cmd_start_sync(app::Invocation& inv) {
  MVX_TRY(start_sync(inv.ctx, inv.app));
  return app::Json(nullptr);
}

}  // namespace

void register_engine_commands(app::CommandRegistry& registry) {
  install_local_account_data_reader();
  // Logout, reset and the demotion watch stop sync through the session's teardown.
  session::neighbours::set_stop_sync_hook(
      [](app::AppState& state, std::chrono::milliseconds wait) { stop_sync_task(state, wait); });
  // Every change of the client slot closes the engine of the client that leaves it.
  install_encryption_release_hook();
  registry.add("start_sync", cmd_start_sync);
}

}  // namespace mvx::sync
