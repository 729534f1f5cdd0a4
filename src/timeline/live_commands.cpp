// The live timeline, receipt and delivery-probe commands: each reads its arguments (argument
// errors come first) and calls the function of its module.
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "session/neighbours.h"
#include "timeline/commands.h"
#include "timeline/delivery_probe.h"
#include "timeline/live.h"
#include "timeline/receipts.h"

namespace mvx::timeline {
namespace {

using app::Invocation;
using app::Json;

// The connection id is optional, and its absence is part of the stop key. A subscribe without
// `connId` is therefore ended only by an unsubscribe that also omits it.
Result<Json> cmd_subscribe(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto conn_id = MVX_TRY(inv.args.opt<std::string>("connId"));
  return room_timeline_subscribe(inv.ctx, inv.app, room_id, conn_id);
}

// Takes no `connId`, because pagination finds the open timeline by room alone.
Result<Json> cmd_paginate_back(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  return room_timeline_paginate_back(inv.ctx, inv.app.state(), room_id);
}

Result<Json> cmd_unsubscribe(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto conn_id = MVX_TRY(inv.args.opt<std::string>("connId"));
  room_timeline_unsubscribe(inv.ctx, inv.app.state(), room_id, conn_id);
  // Null is the answer even when nothing was open under this key, so the UI may unsubscribe
  // repeatedly.
  return Json(nullptr);
}

Result<Json> cmd_reactive_enabled(Invocation&) { return Json(timeline_reactive_enabled()); }

Result<Json> cmd_room_read_receipts(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  return room_read_receipts(inv.ctx, inv.app.state(), room_id);
}

Result<Json> cmd_my_read_receipts(Invocation& inv) { return my_read_receipts(inv.ctx, inv.app.state()); }

Result<Json> cmd_mark_read(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.opt<std::string>("eventId"));
  auto priv = MVX_TRY(inv.args.opt<bool>("privateReceipt"));
  // An absent `privateReceipt` counts as false, while an absent `eventId` is passed on unset for
  // `mark_read` to deal with. Its error becomes the command's error; null means success.
  MVX_TRY(mark_read(inv.ctx, inv.app.state(), room_id, event_id, priv.value_or(false)));
  return Json(nullptr);
}

Result<Json> cmd_delivery_probe(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  return room_delivery_probe(inv.ctx, inv.app.state(), room_id);
}

}  // namespace

// The strings are the names the UI invokes, so changing one breaks its callers. Registration also
// installs the teardown hook, through which the session side can close the timeline without
// including this module; leaving that out would cut the link between them.
void register_live_timeline_commands(app::CommandRegistry& registry) {
  registry.add("room_timeline_subscribe", cmd_subscribe);
  registry.add("room_timeline_paginate_back", cmd_paginate_back);
  registry.add("room_timeline_unsubscribe", cmd_unsubscribe);
  registry.add("timeline_reactive_enabled", cmd_reactive_enabled);
  registry.add("room_read_receipts", cmd_room_read_receipts);
  registry.add("my_read_receipts", cmd_my_read_receipts);
  registry.add("mark_read", cmd_mark_read);
  registry.add("room_delivery_probe", cmd_delivery_probe);
  session::neighbours::set_teardown_timeline_hook(
      [](const Context& ctx, app::AppState& state) { teardown_active_timeline(ctx, state); });
}

}  // namespace mvx::timeline
