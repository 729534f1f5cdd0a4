// The commands of mini-apps, bots and the SCORM player.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::apps {

void register_apps_commands(app::CommandRegistry& registry);

}  // namespace mvx::apps
