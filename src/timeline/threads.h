// Thread views: `room_thread_roots` lists a room's threads (one /threads request), and
// `thread_relations` lists the messages of one thread by walking /relations breadth first
// from its root (at most 24 requests over at most 5 levels), each message as a compact row.
// Both talk to the client-server API directly with the session's token; every request is
// bounded by a time-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

inline constexpr std::string_view kNoSession = "нет сессии";
inline constexpr std::string_view kThreadEncryptedBody = "🔒 Зашифровано";
inline constexpr std::string_view kThreadStickerBody = "🖼️ Стикер";

struct ThreadRelationDto {
  std::string event_id;
  std::string sender;
  std::string sender_name;
  std::string body;
  int64_t ts = 0;
  bool mine = false;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> thread_root;
  bool signed_publication = false;
};
OJson to_json(const ThreadRelationDto& r);

// One element of a relations page (already decrypted where possible) as a thread row, or
// nothing when it is skipped. `parent` is filled with the row's parent. Pure.
std::optional<ThreadRelationDto> thread_relation_row(const OJson& event, std::string_view own_user_id);

Result<OJson> room_thread_roots(const Context& ctx, app::AppState& state, std::string_view room_id);
Result<OJson> thread_relations(const Context& ctx, app::AppState& state, std::string_view room_id,
                               std::string_view root_event_id);

}  // namespace mvx::timeline
