// The commands of the mail and calendar cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
// The byte-cap commands: room check, cap upkeep, settling a body, statistics.
void register_mail_cap_commands(app::CommandRegistry& registry);

// The user and key guard of the commands that answer a neutral value instead of an error:
// the signed-in user's database path when `expect` names that user and the key is there.
std::optional<std::filesystem::path> guarded_path(app::Invocation& inv, const std::string& expect);

}  // namespace mvx::mail
