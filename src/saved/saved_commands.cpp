// The saved-messages room's commands: thin handlers over saved/resolve.h, saved/redact.h and
// saved/forward.h.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "saved/commands.h"
#include "saved/forward.h"
#include "saved/redact.h"
#include "saved/resolve.h"
#include "send/pipeline.h"
#include "send/txn.h"
#include "sync/channelsign.h"

namespace mvx::saved {
namespace {

using app::Invocation;
using app::Json;

// Answers the room id, or JSON null when ensure_saved_room succeeds without having a room. A
// missing or mistyped argument returns from MVX_TRY before anything is done.
Result<Json> cmd_ensure_saved_room(Invocation& inv) {
  const bool create = MVX_TRY(inv.args.req<bool>("create"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  auto room = MVX_TRY(ensure_saved_room(inv.ctx, inv.app.state(), create, session));
  return room ? Json(*room) : Json(nullptr);
}

// Answers null on success; a refusal from saved_redact_guarded passes to the caller unchanged.
Result<Json> cmd_saved_redact_guarded(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  MVX_TRY(saved_redact_guarded(inv.ctx, inv.app.state(), room_id, event_id, session));
  return Json(nullptr);
}

// Arguments, the attribution included, are parsed before begin_send, so a bad one fails without a
// send having been started.
Result<Json> cmd_forward_event(Invocation& inv) {
  auto src = MVX_TRY(inv.args.req<std::string>("srcRoomId"));
  auto event = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto dst = MVX_TRY(inv.args.req<std::string>("dstRoomId"));
  auto txn = MVX_TRY(inv.args.opt<std::string>("txn"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  const bool saved = MVX_TRY(inv.args.req<bool>("saved"));
  const bool signed_mark = MVX_TRY(inv.args.req<bool>("signed"));
  auto attribution_json = MVX_TRY(inv.args.opt<Json>("channelAttribution"));
  std::optional<sync::channelsign::ChannelAttribution> attribution;
  if (attribution_json) {
    auto a = sync::channelsign::parse_channel_attribution(*attribution_json);
    // The text repeats the registered command name by hand; renaming the command means changing it
    // here too.
    if (!a.ok())
      return make_error(fmt::format("invalid args `channelAttribution` for command `forward_event`: {}", a.error().message));
    attribution = std::move(*a);
  }
  // From here on only start.txn counts: it is the caller's id or a newly made one, and the forward
  // and finish_send must be given the same one.
  const send::SendStart start = send::begin_send(send::or_new_txn(txn));
  // Deliberately not wrapped in MVX_TRY: a failed outcome must still reach finish_send, which
  // closes the started send and supplies the error to return.
  auto outcome = forward_event_inner(inv.ctx, inv.app,
                                     {.src_room = src, .event_id = event, .dst_room = dst, .txn = start.txn,
                                      .session = session, .saved = saved, .signed_mark = signed_mark,
                                      .attribution = attribution});
  if (auto err = send::finish_send(inv.app, start.txn, dst, "forward", start.t0, outcome)) return make_error(*err);
  return Json(nullptr);
}

}  // namespace

// These strings are the names callers invoke, so changing one breaks its callers.
void register_saved_commands(app::CommandRegistry& registry) {
  registry.add("ensure_saved_room", cmd_ensure_saved_room);
  registry.add("saved_redact_guarded", cmd_saved_redact_guarded);
  registry.add("forward_event", cmd_forward_event);
}

}  // namespace mvx::saved
