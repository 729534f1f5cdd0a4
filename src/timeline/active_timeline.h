// The open live timeline of a room and the stop switches of timeline subscriptions, as the
// application state holds them (the live timeline commands are their only writers).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace mvx::matrix::timeline {
class LiveTimeline;
}

namespace mvx::timeline {

// The open live timeline: room and connection id as the UI passed them, the timeline and its
// two tasks. Whoever takes it out of the slot to close it calls close() (snapshot task first,
// then the profile task); dropping it alone does not stop the tasks.
struct ActiveTimeline {
  std::string room_id;
  std::optional<std::string> conn_id;
  std::shared_ptr<matrix::timeline::LiveTimeline> timeline;
  rt::Task<void> snapshot_task;
  rt::Task<void> profile_task;
  uint64_t subscribe_gen = 0;  // the subscribe that installed it (its stop switch's)

  void close() {
    snapshot_task.abort();
    profile_task.abort();
  }
};

// The sending end of a subscription's stop switch (a watch of one boolean, false at first),
// with the generation of the subscribe that made it: the entry goes when that subscription ends
// (its subscribe failed, it was unsubscribed, or its timeline was closed for another).
struct StopSwitch {
  explicit StopSwitch(rt::Watch<bool>::Sender s, uint64_t g = 0) : sender(std::move(s)), subscribe_gen(g) {}
  rt::Watch<bool>::Sender sender;
  uint64_t subscribe_gen = 0;
};

}  // namespace mvx::timeline
