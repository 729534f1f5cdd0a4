// Registration of the sync subsystem's commands.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::sync {

// start_sync and what it starts: the sync engine, live room-event notifications, the
// channel-state watch, invite auto-join.
void register_engine_commands(app::CommandRegistry& registry);
// The room list: rows, tags, pins and archive, unread counts and marks, membership checks,
// last-message previews.
void register_roomlist_commands(app::CommandRegistry& registry);
// Forums, space children, channels and their signatures, room details, event reading.
void register_forum_commands(app::CommandRegistry& registry);

}  // namespace mvx::sync
