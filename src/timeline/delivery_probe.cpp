/*
 * Sets the number of messages in the server's newest page for a room against the number the open
 * live timeline can display. room_delivery_probe counts the local items first, then fetches the
 * page and the ignore list, decrypts each event and hands it to count_probe_event, which sorts it
 * into old enough, too recent or not counted. The totals go back as one JSON object.
 */
#include "timeline/delivery_probe.h"

#include <chrono>
#include <iostream>
#include <memory>

#include "app/app_state.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "platform/runtime/task.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/event_reading.h"
#include "sync/invites.h"
#include "timeline/active_timeline.h"
#include "timeline/live.h"

namespace mvx::timeline {

namespace {

constexpr std::chrono::seconds kProbePageTimeout{8};
constexpr std::chrono::seconds kIgnoreListTimeout{3};

// A missing, mistyped or too large timestamp becomes 0, which count_probe_event then treats as an
// old message.
int64_t signed_ts(const OJson& ev) {
  auto it = ev.find("origin_server_ts");
  if (it == ev.end()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

}  // namespace

void count_probe_event(const OJson& ev, const std::unordered_set<std::string>& ignored, int64_t now_ms,
                       ProbeCounts& counts) {
  if (!ev.is_object()) return;
  if (auto s = ev.find("sender"); s != ev.end() && s->is_string() && ignored.count(s->get<std::string>())) return;
  auto c = ev.find("content");
  // Redaction strips a message's content, so an empty object marks a removed message even without
  // redacted_because.
  if (c == ev.end() || !c->is_object() || c->empty()) return;
  if (auto u = ev.find("unsigned"); u != ev.end() && u->is_object() && u->contains("redacted_because")) return;
  // Edits, reactions and thread messages carry a rel_type and are left out; a plain reply has only
  // m.in_reply_to and still counts.
  if (auto rel = c->find("m.relates_to"); rel != c->end() && rel->is_object() && rel->contains("rel_type")) return;
  auto t = ev.find("type");
  if (t == ev.end() || !t->is_string()) return;
  const std::string type = t->get<std::string>();
  if (type != "m.room.message" && type != "m.room.encrypted" && type != "m.sticker") return;
  if (auto mt = c->find("msgtype"); mt != c->end() && mt->is_string() &&
                                    mt->get<std::string>().starts_with("m.key.verification"))
    return;
  const int64_t ts = signed_ts(ev);
  // A message exactly kProbeRecentMs old already counts as a server message; one stamped in the
  // future counts as recent.
  if (ts > now_ms - kProbeRecentMs) {
    ++counts.recent_skipped;
  } else {
    ++counts.server_msgs;
  }
}

Result<OJson> room_delivery_probe(const Context& ctx, app::AppState& state, const std::string& room_id) {
  auto client = MVX_TRY(session::client_from(state));
  auto rid = MVX_TRY(matrix::RoomId::parse(room_id));
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  if (!rooms->room(rid.str())) return make_error("комната не найдена");

  bool active = false;
  uint32_t local = 0;
  {
    // The inner block releases the slot before the network requests below, so a slow server
    // doesn't hold up other users of the timeline. If another room or none is open, the result
    // stays inactive with 0 local messages.
    auto slot = MVX_TRY(state.active_timeline.lock(ctx.with_timeout(std::chrono::seconds(30))));
    const auto& open = *slot;
    if (open && open->room_id == room_id) {
      active = true;
      local = static_cast<uint32_t>(count_displayable(open->timeline->items()));
    }
  }

  matrix::MessagesOptions opts;
  opts.dir = matrix::Direction::Backward;
  opts.limit = 20;
  // The server sees only the outer type of an encrypted event, so m.room.encrypted has to be
  // requested; count_probe_event tests the type again after decryption.
  opts.filter = matrix::Json{{"types", {"m.room.message", "m.room.encrypted", "m.sticker"}}};
  const Context page_ctx = ctx.with_timeout(kProbePageTimeout);
  auto page = matrix::get_messages(page_ctx, *client, rid, opts);
  if (!page.ok()) {
    // Only the page's own deadline gives the timeout text; if the caller's context has ended as
    // well, the original error is passed on.
    if (page_ctx.expired() && !ctx.done()) return make_error("timeout: сервер не ответил на пробу");
    return std::move(page).error();
  }
  const int64_t now = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  std::unordered_set<std::string> ignored;
  // Derived from ctx, not page_ctx, so time spent on the page doesn't shorten this limit. A
  // failure here is only logged: the set stays empty and no sender is filtered out.
  const Context ig_ctx = ctx.with_timeout(kIgnoreListTimeout);
  auto list = sync::read_ignored_users(ig_ctx, *client);
  if (list.ok()) {
    ignored.insert(list->begin(), list->end());
  } else if (ig_ctx.expired()) {
    std::cerr << "[probe] список блокировок не ответил за 3с — не фильтруем\n";
  } else {
    std::cerr << "[probe] список блокировок не прочитан (" << list.error().message << ") — не фильтруем\n";
  }

  ProbeCounts counts;
  for (const auto& te : page->chunk) {
    auto ev = sync::decrypted_event_json_opt(ctx, *client, rid, matrix::dump_json(te.event.json()), false);
    // An event that yields no JSON enters neither count.
    if (!ev) continue;
    count_probe_event(*ev, ignored, now, counts);
  }
  OJson out = OJson::object();
  out["serverMsgs"] = counts.server_msgs;
  out["localMsgs"] = local;
  out["active"] = active;
  out["recentSkipped"] = counts.recent_skipped;
  return out;
}

}  // namespace mvx::timeline
