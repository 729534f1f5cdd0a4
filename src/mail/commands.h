// The commands of the mail and calendar cache.
#pragma once

#include "app/dispatcher.h"

namespace mvx::mail {

// Registers the mail cache commands and installs the cache's wipes as the session's hooks.
void register_mail_commands(app::CommandRegistry& registry);
// The list row commands and the patch, folder, body and calendar commands (called from
// register_mail_commands).
void register_mail_list_commands(app::CommandRegistry& registry);
void register_mail_store_commands(app::CommandRegistry& registry);
void register_mail_pref_commands(app::CommandRegistry& registry);
// The attachment commands: opening, downloads, saving into Downloads.
void register_attach_commands(app::CommandRegistry& registry);

}  // namespace mvx::mail
