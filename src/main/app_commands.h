// Registration of the commands of the application shell (subsystem 1).
#pragma once

#include <string>
#include <string_view>

namespace mvx::app {

class CommandRegistry;

// The fixed text of a duplicate instance, shown by the UI.
inline constexpr std::string_view kDuplicateInstanceText =
    "Эта копия работает с данными — закройте её через значок в трее → «Выйти».";

// The bridge greeting of `ping`.
std::string ping_greeting(std::string_view shell_name, std::string_view name);

void register_app_commands(CommandRegistry& registry);

// Every subsystem's commands; names without a handler answer that they are not built yet.
// Also installs the seams below.
void register_all_commands(CommandRegistry& registry);

// What one part uses of another above it, installed where both are known: the deep-link
// handler's probe of a pending browser sign-in, and the room list's saved-messages room.
void install_seams();

}  // namespace mvx::app
