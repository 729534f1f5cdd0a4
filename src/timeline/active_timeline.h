// The open live timeline of a room and the stop switches of timeline subscriptions.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace mvx::timeline {

// The open live timeline: room, connection id, the timeline and its two tasks.
struct ActiveTimeline {
  std::string room_id;
  std::optional<std::string> connection_id;
};

// The sending end of a subscription's stop switch.
struct StopSwitch {
  std::shared_ptr<void> sender;
};

}  // namespace mvx::timeline
