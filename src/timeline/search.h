// Server-side message search (`search_messages`): the homeserver's full-text search over room
// events, newest first, with the author hidden where the room publishes as a channel. The
// server searches only what it can read: messages of encrypted rooms are not found.
#pragma once

#include <optional>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

inline constexpr std::string_view kNoToken = "нет токена";

// The request body for a trimmed query and an effective limit.
OJson search_request_body(std::string_view query, uint32_t limit);
// 50 when absent, 1 for 0, otherwise at most 100.
uint32_t effective_search_limit(std::optional<uint32_t> limit);

Result<OJson> search_messages(const Context& ctx, app::AppState& state, std::string_view query,
                              std::optional<uint32_t> limit);

}  // namespace mvx::timeline
