// The Telegram portal status of a bridged room: the messenger bridge marks a group room that
// it links to a Telegram chat with bridge state events naming that chat; `tg_portal_status`
// finds the chat's id in the room's local state and asks the company server's Telegram-groups
// service about it. The service's answer goes to the UI unchanged, as text.
//
//   auto id = apps::telegram_portal_id(room.info());      // "-100500", or nothing
//   auto answer = MVX_TRY(apps::tg_portal_status(ctx, state, "!room:hs"));   // null or the body
//
// Bridge state events are read from the client's own store (no request to the homeserver):
// "m.bridge" first, then "uk.half-shot.bridge"; the first event whose "content.protocol.id"
// is the string "telegram" and whose "content.channel.id" is a string names the chat.
//
// The status request goes to "{server origin}/api/tg-groups/v1/portal-status/{id}" (the id
// percent-encoded as one segment) with the bearer token, 15 s in all, redirects not followed
// (a 3xx is a failure and the token stays on the server origin).
//
// Threads: tg_portal_status blocks on the network; call it from a command task.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/sync/room_info.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
class CommandRegistry;
}  // namespace mvx::app

namespace mvx::apps {

inline constexpr std::string_view kPortalStatusPath = "/api/tg-groups/v1/portal-status/";

// The Telegram chat id named by the room's bridge state, or nothing.
std::optional<std::string> telegram_portal_id(const matrix::sync::RoomInfo& room);

struct PortalStatusOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
};

// Nothing when the client has no such room or the room is no Telegram portal; otherwise the
// service's answer body (invalid UTF-8 replaced). Errors: "не залогинен", the room id
// parser's text, "нет токена", the HTTP client's own text, "HTTP {status}: {body}".
Result<std::optional<std::string>> tg_portal_status(const Context& ctx, app::AppState& state,
                                                    std::string_view room_id,
                                                    const PortalStatusOptions& options = {});

void register_portal_status_commands(app::CommandRegistry& registry);

}  // namespace mvx::apps
