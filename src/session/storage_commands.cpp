#include "session/commands.h"

#include "app/dispatcher.h"

namespace mvx::session {

void register_storage_commands(app::CommandRegistry& /*registry*/) {}

}  // namespace mvx::session
