// The delivery probe: whether the open live timeline of a room keeps up with the homeserver.
// It counts the displayable items the open timeline holds (when it is this room's) and the
// messages of the newest server page of 20, those younger than 20 s apart. Changes nothing.
//
//   auto dto = MVX_TRY(room_delivery_probe(ctx, state, room_id));
//   // {"serverMsgs": 14, "localMsgs": 30, "active": true, "recentSkipped": 1}
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "platform/matrix/json_util.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

inline constexpr int64_t kProbeRecentMs = 20000;

struct ProbeCounts {
  uint32_t server_msgs = 0;
  uint32_t recent_skipped = 0;
};

// Counts one readable event of the page (as decrypted_event_json_opt gave it) into `counts`.
void count_probe_event(const OJson& event, const std::unordered_set<std::string>& ignored, int64_t now_ms,
                       ProbeCounts& counts);

Result<OJson> room_delivery_probe(const Context& ctx, app::AppState& state, const std::string& room_id);

}  // namespace mvx::timeline
