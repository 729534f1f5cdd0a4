// Registration of the saved-messages room's commands.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::saved {

// ensure_saved_room and saved_redact_guarded.
void register_saved_commands(app::CommandRegistry& registry);

}  // namespace mvx::saved
