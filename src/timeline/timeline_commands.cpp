// The timeline commands: each reads its arguments (argument errors come first) and calls the
// function of its module.
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "timeline/commands.h"
#include "timeline/event_content.h"
#include "timeline/history.h"
#include "timeline/pinned.h"
#include "timeline/redaction.h"
#include "timeline/search.h"
#include "timeline/threads.h"
#include "timeline/translation.h"
#include "timeline/url_preview.h"

namespace mvx::timeline {
namespace {

using app::Invocation;
using app::Json;

// `from` stays an empty optional when the caller omits it; this layer picks no starting point of
// its own and leaves that to room_timeline.
Result<Json> cmd_room_timeline(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto from = MVX_TRY(inv.args.opt<std::string>("from"));
  return room_timeline(inv.ctx, inv.app.state(), room_id, from);
}

Result<Json> cmd_room_thread_roots(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  return room_thread_roots(inv.ctx, inv.app.state(), room_id);
}

// The `eventId` argument lands in the `root_event_id` parameter, so callers must send the id of
// the thread's root, not of some message inside the thread.
Result<Json> cmd_thread_relations(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  return thread_relations(inv.ctx, inv.app.state(), room_id, event_id);
}

Result<Json> cmd_room_pinned(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  return room_pinned(inv.ctx, inv.app.state(), room_id);
}

// Every argument is read before set_pinned runs, so a call with a missing `pinned` or an
// unreadable id list fails without having changed a pin.
Result<Json> cmd_set_pinned(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto ids = MVX_TRY(inv.args.req<std::vector<std::string>>("eventIds"));
  const bool pinned = MVX_TRY(inv.args.req<bool>("pinned"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  return set_pinned(inv.ctx, inv.app.state(), room_id, ids, pinned, session);
}

// The ids are handed on as plain text; whether they are well formed is not examined here.
Result<Json> cmd_redact_event(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  return redact_event(inv.ctx, inv.app.state(), room_id, event_id, session);
}

// Takes no event ids: the room and the optional session are all that narrow what clear_history
// acts on.
Result<Json> cmd_clear_history(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto session = MVX_TRY(inv.args.opt<std::string>("session"));
  return clear_history(inv.ctx, inv.app.state(), room_id, session);
}

Result<Json> cmd_search_messages(Invocation& inv) {
  auto query = MVX_TRY(inv.args.req<std::string>("query"));
  // An omitted limit is passed on as an empty optional rather than a number, so a default has to
  // be set in search_messages, not here.
  auto limit = MVX_TRY(inv.args.opt<uint32_t>("limit"));
  return search_messages(inv.ctx, inv.app.state(), query, limit);
}

Result<Json> cmd_get_event_content_json(Invocation& inv) {
  auto room_id = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto event_id = MVX_TRY(inv.args.req<std::string>("eventId"));
  auto include = MVX_TRY(inv.args.opt<bool>("includeHtml"));
  // Omitting `includeHtml` counts as false, so callers that want the HTML must ask for it.
  return get_event_content_json(inv.ctx, inv.app.state(), room_id, event_id, include.value_or(false));
}

Result<Json> cmd_url_preview(Invocation& inv) {
  auto url = MVX_TRY(inv.args.req<std::string>("url"));
  return url_preview(inv.ctx, inv.app.state(), url);
}

Result<Json> cmd_translate_text(Invocation& inv) {
  auto text = MVX_TRY(inv.args.req<std::string>("text"));
  auto target = MVX_TRY(inv.args.req<std::string>("target"));
  // Unlike the other handlers' functions, this one gets no AppState and returns a plain string. It
  // therefore needs no signed-in client, and the string is wrapped as JSON here once MVX_TRY has
  // passed any failure on.
  auto out = MVX_TRY(translate_text(inv.ctx, text, target));
  return Json(std::move(out));
}

}  // namespace

// The string given to each add is the name callers use, so renaming one breaks them even though
// the code still compiles. A handler defined above but not added here cannot be reached by name.
// The last call passes the same registry to the live timeline commands, so one call to this
// function registers both groups.
void register_timeline_commands(app::CommandRegistry& registry) {
  registry.add("room_timeline", cmd_room_timeline);
  registry.add("room_thread_roots", cmd_room_thread_roots);
  registry.add("thread_relations", cmd_thread_relations);
  registry.add("room_pinned", cmd_room_pinned);
  registry.add("set_pinned", cmd_set_pinned);
  registry.add("redact_event", cmd_redact_event);
  registry.add("clear_history", cmd_clear_history);
  registry.add("search_messages", cmd_search_messages);
  registry.add("get_event_content_json", cmd_get_event_content_json);
  registry.add("url_preview", cmd_url_preview);
  registry.add("translate_text", cmd_translate_text);
  register_live_timeline_commands(registry);
}

}  // namespace mvx::timeline
