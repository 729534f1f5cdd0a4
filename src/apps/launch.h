// Mini-app launch and the mini-app window commands.
//
// `launch_room_app` decides whether the signed-in user may open an installed mini-app in a
// room (a group of three joined humans, not bridged, the user itself joined) and answers the address the UI loads into its own frame (every launch answers the mode
// "iframe"; no mini-app window is opened). A "matrix_openid" app gets a fresh homeserver
// OpenID token in the URL fragment, and only a URL that passed the mini-app URL policy ever
// carries one.
//
// The session teardown (logout, reset, the start of a sign-in) and `close_miniapp_windows_now`
// set MINIAPP_BLOCKED before they move MINIAPP_GEN; a launch captures AUTH_EPOCH and
// MINIAPP_GEN at its start and fails at its next check once either has moved, so no token is
// handed out for a session that has ended meanwhile.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::apps {

// Window label → mini-app instance id. Nothing in this build adds an entry (no mini-app
// window is ever opened); the focus command reads it.
rt::BlockingMutex<std::map<std::string, std::string>>& MINIAPP_INSTANCES();

// {"mode":"iframe","url":…,"instance":null}, or the failure text.
Result<nlohmann::ordered_json> launch_room_app(const Context& ctx, app::AppHandle& app, std::string_view room_id,
                                               std::string_view app_id);

// Sets MINIAPP_BLOCKED when `teardown`, moves MINIAPP_GEN, closes the "miniapp-" windows.
void close_miniapp_windows_now(app::AppHandle& app, bool teardown);
// Unminimises, shows and focuses the window of that instance, when there is one.
void focus_miniapp_window(app::AppHandle& app, std::string_view instance);

// "qv_token=…&qv_user=…&qv_matrix_server=…", each value percent-encoded.
std::string handoff_fragment(std::string_view token, std::string_view user_id, std::string_view server_name);

}  // namespace mvx::apps
