// Registration of the session subsystem's commands.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::session {

// Client slot, restore, logout and reset, whoami, passcode, ownership probes, OpenID, logs.
void register_session_commands(app::CommandRegistry& registry);
// Global account data and the encrypted key-value store.
void register_storage_commands(app::CommandRegistry& registry);
// The sign-in flows: device grant, browser, QR (both directions) and phone.
void register_signin_commands(app::CommandRegistry& registry);

}  // namespace mvx::session
