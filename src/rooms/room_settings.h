// Room name, topic and avatar: one standard state event each, sent through the Matrix client;
// the homeserver decides whether the user may change them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::rooms {

// A MIME type "type/subtype" with optional parameters.
bool is_mime_type(std::string_view text);
// The type to upload with: `given` when it is a MIME type, else "image/jpeg".
std::string upload_type(std::string_view given);
// The plain-text topic content of `topic` trimmed.
nlohmann::json topic_content(std::string_view topic);

Status set_group_name(const Context& ctx, app::AppState& state, std::string_view room_id, const std::string& name,
                      const std::optional<std::string>& session);
Status set_room_topic(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view topic,
                      const std::optional<std::string>& session);
Status set_room_avatar(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view mime_type,
                       const std::string& bytes, const std::optional<std::string>& session);
Status remove_room_avatar(const Context& ctx, app::AppState& state, std::string_view room_id,
                          const std::optional<std::string>& session);

}  // namespace mvx::rooms
