// The user's notification switches in global account data: the app-wide switch (which also
// drives the server's ".m.rule.master"), message previews and the activity-only mode (which
// also sets the default mode of the four classes of rooms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::notify {

// {"enabled": b} as the switch reads: the default unless "enabled" is a JSON boolean.
bool read_switch(const std::optional<std::string>& content, bool fallback);

// The switch's stored value or its default (true, true, false for the three types).
Result<bool> get_switch(const Context& ctx, app::AppState& state, std::string_view type);
// Writes {"enabled": enabled} whole, without reading first.
Status set_switch(const Context& ctx, app::AppState& state, std::string_view type, bool enabled);
// The app-wide switch: the item, then ".m.rule.master" enabled exactly when it is off.
Status set_notifications_enabled(const Context& ctx, app::AppState& state, bool enabled);
// The four class defaults (mentions when enabled, all messages when not), then the item.
Status set_my_activity_only(const Context& ctx, app::AppState& state, bool enabled);

}  // namespace mvx::notify
