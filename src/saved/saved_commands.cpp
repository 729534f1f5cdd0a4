// The saved-messages room's commands: thin handlers over saved/resolve.h and saved/redact.h.
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "saved/commands.h"
#include "saved/redact.h"
#include "saved/resolve.h"

namespace mvx::saved {
namespace {

using app::Invocation;
using app::Json;

Result<Json> cmd_ensure_saved_room(Invocation& inv) {
  const bool create = MVX_TRY(inv.args.req<bool>("create"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  auto room = MVX_TRY(ensure_saved_room(inv.ctx, inv.app.state(), create, session));
  return room ? Json(*room) : Json(nullptr);
}

Result<Json> cmd_saved_redact_guarded(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  MVX_TRY(saved_redact_guarded(inv.ctx, inv.app.state(), room_id, event_id, session));
  return Json(nullptr);
}

}  // namespace

void register_saved_commands(app::CommandRegistry& registry) {
  registry.add("ensure_saved_room", cmd_ensure_saved_room);
  registry.add("saved_redact_guarded", cmd_saved_redact_guarded);
}

}  // namespace mvx::saved
