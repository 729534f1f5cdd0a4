// Paged room history (`room_timeline`): reads a room's history backwards from the newest end or
// from a token the UI kept, page by page until enough messages are in hand, decrypts what it
// can and answers the rows of the raw mapper with the token of the next older stretch.
//
//   auto page = MVX_TRY(room_timeline(ctx, state, "!room:hs", std::nullopt));
//   // {"messages": [...oldest first...], "end": "t123" | null}
//
// Paging: at most 12 pages of 50, each bounded by 8 s, no new page after 18 s, no new page
// once more than 24 messages or encrypted events are in hand. A page that times out or fails
// after something displayable was fetched ends the paging and the fetched pages are answered;
// with nothing displayable yet a time-out answers the "timeout: …" text and a failure the
// client's error text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/room_actions.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

inline constexpr std::string_view kHistoryTimeout = "timeout: таймлайн не собрался (медленная сеть/хранилище)";

struct HistoryLimits {
  int max_pages = 12;
  int page_size = 50;
  std::chrono::milliseconds page_timeout{8000};
  std::chrono::milliseconds total{18000};
  size_t enough_displayable = 24;  // paging stops once more than this many are in hand
};

struct FetchedHistory {
  std::vector<matrix::TimelineEvent> events;  // newest first
  std::optional<std::string> end;             // of the last successful page
};

// One page backwards from `from` (none: the newest end) with a limit.
using PageFetcher =
    std::function<Result<matrix::MessagesResult>(const Context&, const std::optional<std::string>& from, int limit)>;

// The paging loop alone, over any page source.
Result<FetchedHistory> fetch_history_pages(const Context& ctx, const std::optional<std::string>& from,
                                           const PageFetcher& fetch, const HistoryLimits& limits = {});

// The whole command: {"messages", "end"}.
Result<OJson> room_timeline(const Context& ctx, app::AppState& state, std::string_view room_id,
                            const std::optional<std::string>& from);

}  // namespace mvx::timeline
