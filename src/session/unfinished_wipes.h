// Wipes of a signed-out user's local files that did not finish (the mail cache's Write lane
// stayed held past the session's bound, or a file could not be removed): their users are
// remembered in memory and in "mail-wipe-pending.json" of the data directory
// ({"users":["@a:hs",…]}, private), and the wipe is finished on the next logout, reset,
// sign-in and start-up (ensure_session), before that command answers.
//
// What one user's wipe covers: the mail database with its side files, the attachment folder
// and the key-value store ("secure-kv-…"). The plain copies of "open-tmp" and the partial
// downloads are removed at once when a wipe is remembered and first when it is finished, as
// neither needs the cache's Write lane.
//
// Callers hold `auth_lock`; the functions are also safe to call from several threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/context.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

inline constexpr std::string_view kUnfinishedWipesName = "mail-wipe-pending.json";
std::filesystem::path unfinished_wipes_path(const std::filesystem::path& data_dir);

// Notes that `user_id`'s wipe did not finish, and removes the plain copies and the partial
// downloads of that user's attachment folder right away. A marker that cannot be written is
// logged; the memory still holds the user for this process.
void remember_unfinished_wipe(const std::filesystem::path& data_dir, const std::string& user_id);

// A user who signs in again owns those files once more: their remembered wipe is dropped, so
// that no later start-up, logout or reset wipes the cache of the running session.
void forget_unfinished_wipe(const std::filesystem::path& data_dir, const std::string& user_id);

// The remembered users (memory and marker file), in order, without repeats.
std::vector<std::string> unfinished_wipe_users(const std::filesystem::path& data_dir);

struct UnfinishedWipesOutcome {
  bool kv_left = false;                     // a key-value store's files stay
  std::optional<std::string> mail_error;    // the first mail wipe's failure text
  bool done() const { return !kv_left && !mail_error; }
};

// Runs every remembered wipe again (the mail wipe through the installed hooks, bounded as the
// session's wipes are); users whose files are all gone are forgotten, the marker file is
// rewritten or removed. With none remembered nothing is done. `just_failed` (a wipe that gave
// up in this very command) is left for the next command instead of being waited for twice.
UnfinishedWipesOutcome finish_unfinished_wipes(const Context& ctx, app::AppHandle& app,
                                               const std::optional<std::string>& just_failed = std::nullopt);

}  // namespace mvx::session
