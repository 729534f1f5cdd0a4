// Registration of the sending and media commands.
#pragma once

namespace mvx::app {
class CommandRegistry;
}

namespace mvx::send {

// Registers the send, media, file and media-cache commands and installs sending's seams into
// the session (the removal of the open folder at start and at logout).
void register_send_commands(app::CommandRegistry& r);

}  // namespace mvx::send
