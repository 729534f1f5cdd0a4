// The notification commands (preferences, room modes, do-not-disturb and its exceptions,
// auto-delete, the taskbar badge); registering them also installs the message-notify handler
// into sync.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::notify {

void register_notify_commands(app::CommandRegistry& registry);

}  // namespace mvx::notify
