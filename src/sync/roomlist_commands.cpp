#include "sync/commands.h"

#include "app/dispatcher.h"

namespace mvx::sync {

void register_roomlist_commands(app::CommandRegistry& /*registry*/) {}

}  // namespace mvx::sync
