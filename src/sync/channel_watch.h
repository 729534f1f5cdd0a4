// The channel-state watch: tells the UI ("channel-state-changed", {"roomId": id}) in which
// joined rooms the power levels or the channel-signature switch changed, so it asks for the
// room's channel state again; {"roomId": "*"} when updates were missed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/matrix/sync/room_update.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/context.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::sync {

inline constexpr std::string_view kChannelSignaturesType = "raveda.quorvel.channel.signatures";

// The joined rooms of the batch whose channel state changed, ascending, each once.
std::vector<std::string> channel_state_changed_rooms(const matrix::sync::RoomUpdates& batch);

// Runs until CHANNEL_STATE_WATCH_GEN moves away from `generation`, sync stops, the
// subscription closes or `ctx` ends.
void channel_state_watch(const Context& ctx, app::AppHandle& app,
                         rt::Broadcast<matrix::sync::RoomUpdatesPtr>::Receiver updates, uint64_t generation);

}  // namespace mvx::sync
