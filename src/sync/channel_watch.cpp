#include "sync/channel_watch.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "session/neighbours.h"
#include "sync/engine.h"

namespace mvx::sync {

namespace ms = matrix::sync;

namespace {

bool is_channel_type(std::string_view type) {
  return type == "m.room.power_levels" || type == kChannelSignaturesType;
}

// A "state_key" of any type but null. A string one answers without the event's tree; only
// an event of a channel type that has none (or another kind) is looked at in its tree.
bool has_state_key(const matrix::Event& ev) {
  if (ev.is_state()) return true;
  const auto& j = ev.json();
  auto it = j.find("state_key");
  return it != j.end() && !it->is_null();
}

}  // namespace

std::vector<std::string> channel_state_changed_rooms(const ms::RoomUpdates& batch) {
  std::vector<std::string> out;
  for (const auto& room : batch.rooms) {
    if (room.membership != ms::Membership::Joined) continue;
    // Read from the events' types, never their trees: the events of an answer are kept as text.
    bool counts = std::any_of(room.state.begin(), room.state.end(),
                              [](const ms::EventPtr& ev) { return ev && is_channel_type(ev->type()); });
    if (!counts)
      counts = std::any_of(room.timeline.begin(), room.timeline.end(), [](const matrix::TimelineEvent& te) {
        return is_channel_type(te.event.type()) && has_state_key(te.event);
      });
    if (counts) out.push_back(room.room_id.str());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void channel_state_watch(const Context& ctx, app::AppHandle& app,
                         rt::Broadcast<ms::RoomUpdatesPtr>::Receiver updates, uint64_t generation) {
  while (true) {
    auto item = updates.recv(ctx);
    if (ctx.done()) return;
    if (session::neighbours::CHANNEL_STATE_WATCH_GEN.load() != generation) return;
    if (!sync_running(app.state())) return;
    if (!item) return;  // closed
    std::vector<std::string> ids;
    if (std::holds_alternative<rt::Lagged>(*item)) {
      ids.push_back("*");
    } else if (const auto& batch = std::get<0>(*item)) {
      ids = channel_state_changed_rooms(*batch);
    }
    for (const auto& id : ids) {
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      payload["roomId"] = id;
      app.emit("channel-state-changed", payload);
    }
  }
}

}  // namespace mvx::sync
