// The one live timeline of the process: the open chat, built from the Matrix layer's live
// timeline, pushing the whole message list to the UI ("timeline-snapshot", main window only:
// it carries decrypted messages) after every batch of changes.
//
//   auto first = MVX_TRY(room_timeline_subscribe(ctx, app, room_id, conn_id));   // MessageDto[]
//   auto page = MVX_TRY(room_timeline_paginate_back(ctx, app.state(), room_id));  // {hitStart, messages}
//   room_timeline_unsubscribe(ctx, app.state(), room_id, conn_id);
//   teardown_active_timeline(ctx, state);     // the session subsystem, before every client swap
//
// Overtaking: every subscribe takes a new TIMELINE_SUBSCRIBE_GEN and a stop switch under its
// (room, connection) key; a newer subscribe of the same key, an unsubscribe of it or a teardown
// fires the switch and the build gives up at once ("cancelled: …"); any other newer subscribe
// is caught when the build is done and would install its timeline. A switch leaves the map when
// its subscription ends: its subscribe failed or was overtaken, it was unsubscribed, or its
// timeline was closed for another; so the map holds the open subscription and those building.
//
// Locks: `timeline_stops` and `active_timeline` are taken one at a time, never across the build,
// a pagination or a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/timeline/live_timeline.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/item_mapper.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}  // namespace mvx::app

namespace mvx::timeline {

inline constexpr std::string_view kTimelineSnapshotEvent = "timeline-snapshot";

// Timings of the build, the fills and the snapshot loop (tests shorten them).
struct LiveTimings {
  std::chrono::milliseconds build_timeout{20000};
  std::chrono::milliseconds quick_page_timeout{3000};
  std::chrono::milliseconds quick_fill_budget{2000};
  std::chrono::milliseconds background_page_timeout{6000};
  std::chrono::milliseconds background_fill_budget{8000};
  std::chrono::milliseconds batch_pause{60};
  std::chrono::milliseconds paginate_timeout{12000};
};
LiveTimings live_timings();
void set_live_timings(const LiveTimings& timings);

// Called at the start of every build with the build's context and the room id the UI passed;
// tests install one to hold a subscribe inside its build. None is installed by default; an
// empty function removes it.
using LiveBuildHook = std::function<void(const Context& build_ctx, const std::string& room_id)>;
void set_live_build_hook(LiveBuildHook hook);

inline constexpr uint32_t kFillPageEvents = 50;
inline constexpr uint32_t kFillMaxPages = 12;
inline constexpr size_t kEnoughDisplayable = 25;

// The weight table of loaded history: messages, stickers and undecryptable events count 1.
size_t count_displayable(const std::vector<matrix::timeline::ItemPtr>& items);

// Keeps the call events the mapper turns into call rows, else the client's default filter.
bool timeline_event_filter(const matrix::Event& event, std::string_view room_version);

// The layer's items in the mapper's terms.
std::vector<TimelineItem> to_mapper_items(const std::vector<matrix::timeline::ItemPtr>& items);
// to_mapper_items, then map_timeline_items with the installation's trusted bots.
std::vector<MessageDto> map_live_items(const std::vector<matrix::timeline::ItemPtr>& items,
                                       const std::string& own_user_id, bool buttons_disabled);
// {"roomId", "messages"}.
OJson timeline_snapshot_json(const std::string& room_id, const std::vector<MessageDto>& messages);

Result<OJson> room_timeline_subscribe(const Context& ctx, app::AppHandle& app, const std::string& room_id,
                                      const std::optional<std::string>& conn_id);
Result<OJson> room_timeline_paginate_back(const Context& ctx, app::AppState& state, const std::string& room_id);
void room_timeline_unsubscribe(const Context& ctx, app::AppState& state, const std::string& room_id,
                               const std::optional<std::string>& conn_id);
bool timeline_reactive_enabled();

// Moves the four generations, empties the call-membership book, closes the open timeline,
// fires and removes every stop switch, drops the pending SAS flow and verification request.
void teardown_active_timeline(const Context& ctx, app::AppState& state);

}  // namespace mvx::timeline
