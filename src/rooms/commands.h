// Registration of the membership, administration and people commands.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::rooms {

// Admin rights, the legacy-admin check, the leave gate, members and moderation, leaving and
// disbanding, join rules and invite links, creation of rooms, room settings, privacy, the own
// profile, bios and presence, contacts and user search.
void register_rooms_commands(app::CommandRegistry& registry);

}  // namespace mvx::rooms
