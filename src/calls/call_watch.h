// The call-state watcher: for every room a sync batch touches it derives the room's call state
// and sends "call-state" to the main window when an active state's signature changed, or when a
// tracked room's call ended ({"roomId", "active": false}). One runs per start of sync; it ends
// when CALL_STATE_GEN moves, sync stops, the client goes or the broadcast closes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calls/call_state.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/room_update.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/context.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::calls {

inline constexpr std::string_view kCallStateEvent = "call-state";

// What one pass does with the rooms of a batch: the payloads to emit, in order. `tracked` maps
// room id to the signature last emitted. `alive` is asked after each derived state; false
// stops the pass (the rest of the list is dropped).
// `lookup` answers the room's snapshot, null for a room the client does not know.
using RoomLookup = std::function<std::shared_ptr<const matrix::sync::RoomInfo>(const std::string&)>;
std::vector<nlohmann::ordered_json> call_state_pass(const RoomLookup& lookup,
                                                    const std::vector<std::string>& room_ids, const std::string& me,
                                                    std::map<std::string, std::string>& tracked,
                                                    const std::function<bool()>& alive);

void call_state_watch(const Context& ctx, app::AppHandle& app,
                      rt::Broadcast<matrix::sync::RoomUpdatesPtr>::Receiver updates, uint64_t generation);

}  // namespace mvx::calls
