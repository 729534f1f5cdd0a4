// The commands of the mail and calendar cache.
#pragma once

#include "app/dispatcher.h"

namespace mvx::mail {

// Registers the mail cache commands and installs the cache's wipes as the session's hooks.
void register_mail_commands(app::CommandRegistry& registry);

}  // namespace mvx::mail
