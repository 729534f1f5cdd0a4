// Registration of the calls subsystem's commands; also installs the call-state watcher that
// start_sync spawns.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::calls {

void register_calls_commands(app::CommandRegistry& registry);

}  // namespace mvx::calls
