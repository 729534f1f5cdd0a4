/*
 * Turns sync updates into call messages for the main window. call_state_watch waits for an update,
 * works out which rooms to look at, and hands them to call_state_pass, which compares each room's
 * signature with the one in `tracked` and returns the payloads to send. That map belongs to one
 * run of the watcher, so a new run starts empty and announces an active call again when it first
 * meets it.
 */
#include "calls/call_watch.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/ids.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "sync/client_sync.h"
#include "sync/engine.h"

namespace mvx::calls {

namespace ms = matrix::sync;

namespace {

nlohmann::ordered_json inactive_payload(const std::string& room_id) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["roomId"] = room_id;
  j["active"] = false;
  return j;
}

}  // namespace

std::vector<nlohmann::ordered_json> call_state_pass(const RoomLookup& lookup, const std::vector<std::string>& room_ids,
                                                    const std::string& me, std::map<std::string, std::string>& tracked,
                                                    const std::function<bool()>& alive) {
  std::vector<nlohmann::ordered_json> out;
  // erase returns 0 for a room that was not tracked, so the end of a call is announced once and
  // rooms without a call stay quiet.
  auto ended = [&](const std::string& id) {
    if (tracked.erase(id)) out.push_back(inactive_payload(id));
  };
  for (const auto& id : room_ids) {
    auto room = lookup(id);
    const uint64_t now = rooms::now_unix_ms();
    if (!room || !rtc_call_view(*room, now).active) {
      ended(id);
      continue;
    }
    RoomCallDto state = room_call_dto(*room, me, now);
    // Asked before `tracked` is touched, so a stopped pass records no signature it did not emit.
    // Payloads gathered earlier are still returned.
    if (!alive()) break;
    if (!state.active) {
      ended(id);
      continue;
    }
    std::string sig = state.signature();
    auto it = tracked.find(id);
    if (it != tracked.end() && it->second == sig) continue;
    tracked[id] = std::move(sig);
    out.push_back(state.to_json());
  }
  return out;
}

void call_state_watch(const Context& ctx, app::AppHandle& app, rt::Broadcast<ms::RoomUpdatesPtr>::Receiver updates,
                      uint64_t generation) {
  std::map<std::string, std::string> tracked;
  auto current = [generation] {
    return session::neighbours::CALL_STATE_GEN.load(std::memory_order_acquire) == generation;
  };
  while (true) {
    // A wait can also end through cancellation or closing, so the stop conditions are checked
    // before the item is used.
    auto item = updates.recv(ctx);
    if (ctx.done()) return;
    if (!current()) return;
    if (!sync::sync_running(app.state())) return;
    auto client = session::client_from(app.state());
    if (!client.ok()) return;
    if (!item) return;  // closed
    auto store = sync::rooms_for(ctx, *client);
    if (!store.ok()) continue;

    std::vector<std::string> ids;
    // After a lag the missed batches are gone, so the list is rebuilt from joined rooms with a
    // live call plus the tracked ones; without the latter, a call that ended in the gap would stay
    // on screen. With A and B tracked and B and C live, the list is B, C, A, B: C is announced, A
    // ends, and the second B is skipped by its equal signature.
    if (std::holds_alternative<rt::Lagged>(*item)) {
      const uint64_t now = rooms::now_unix_ms();
      for (const auto& r : (*store)->joined_rooms())
        if (rtc_call_view(r.info(), now).active) ids.push_back(r.id());
      for (const auto& [id, sig] : tracked)
        if (matrix::RoomId::parse(id).ok()) ids.push_back(id);
    } else if (const auto& batch = std::get<0>(*item)) {
      for (const auto& r : batch->rooms) ids.push_back(r.room_id.str());
    }
    if (ids.empty()) continue;
    auto uid = (*client)->user_id();
    const std::string me = uid ? uid->str() : std::string();
    bool stopped = false;
    const auto& rooms = *store;
    auto lookup = [&rooms](const std::string& id) -> std::shared_ptr<const ms::RoomInfo> {
      auto r = rooms->room(id);
      return r ? r->snapshot() : nullptr;
    };
    // The callback also records why the pass ended, so payloads already made are sent before the
    // watcher returns.
    auto payloads = call_state_pass(lookup, ids, me, tracked, [&] {
      stopped = !current();
      return !stopped;
    });
    // The main window alone hears of calls; other windows (mini-apps) never do.
    for (const auto& p : payloads) app.emit_to("main", kCallStateEvent, p);
    if (stopped) return;
  }
}

}  // namespace mvx::calls
