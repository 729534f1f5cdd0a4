// One page of a forum topic's history (newest first, 30 events) as event JSON, with the token
// of the next older page and the display names of the page's other senders.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::sync {

inline constexpr int kForumPageSize = 30;
inline constexpr std::chrono::seconds kForumPageLimit{12};
inline constexpr std::string_view kForumPageTimeout = "timeout: история темы не ответила";

// ForumMessagesPageDto. Errors: the room-id parser's text, "комната не найдена", the
// time-out text when the page does not arrive within `limit`, else the client's error text.
Result<nlohmann::ordered_json> forum_messages_page(const Context& ctx, matrix::Client& client,
                                                  const matrix::sync::RoomStore& rooms, std::string_view room_id,
                                                  const std::optional<std::string>& from,
                                                  std::chrono::milliseconds limit = kForumPageLimit);

}  // namespace mvx::sync
