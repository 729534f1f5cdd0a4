// Registration of the timeline subsystem's commands.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::timeline {

// Paged history, threads, pinned events, redaction and history clearing, message search,
// event content, URL previews and translation.
void register_timeline_commands(app::CommandRegistry& registry);
// The live timeline, read receipts and the delivery probe (called by the above).
void register_live_timeline_commands(app::CommandRegistry& registry);

}  // namespace mvx::timeline
