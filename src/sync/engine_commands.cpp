#include "sync/commands.h"

#include "app/dispatcher.h"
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
  registry.add("start_sync", cmd_start_sync);
}

}  // namespace mvx::sync
