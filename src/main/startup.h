// Process start-up: everything from the entry point to the event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/shell/app_config.h"

namespace mvx::app {

inline constexpr uint64_t kFdLimitGoal = 8192;
inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;  // 8,388,608 bytes

struct FdLimits {
  uint64_t soft = 0;
  std::optional<uint64_t> hard;  // nullopt: unlimited
};

// The soft open-files limit to set, or nullopt when it stays: a soft limit of 8192 or more
// stays; otherwise the target is the smaller of 8192 and the hard limit, set only when it is
// above the current soft limit.
std::optional<uint64_t> fd_soft_limit_target(const FdLimits& limits);

// Raises the soft open-files limit as above. `read` fails -> nothing happens; `write`
// fails -> "[fd] не удалось поднять лимит открытых файлов" on standard error.
void raise_fd_limit(const std::function<std::optional<FdLimits>()>& read,
                    const std::function<bool(uint64_t new_soft)>& write);
// The same over getrlimit/setrlimit(RLIMIT_NOFILE).
void raise_fd_limit();

// The application's own folders: data ($XDG_DATA_HOME, else ~/.local/share), configuration
// ($XDG_CONFIG_HOME, else ~/.config) and cache ($XDG_CACHE_HOME, else ~/.cache), each joined
// with the bundle identifier. A folder whose root is not known is empty.
struct LocalFolders {
  std::filesystem::path data;
  std::filesystem::path config;
  std::filesystem::path cache;
};
LocalFolders local_folders();

// Creates each folder that is not there with mode 0700 and makes each existing one 0700;
// a failure is logged ("[startup] папка {} недоступна: {}") and start-up goes on.
void make_local_folders_private(const LocalFolders& folders);

// Runs fn on a new thread with the given stack size and joins it. False when the thread
// could not be created (fn has not run).
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

// The "scorm" scheme: the SCORM player's packages under the application's cache folder.
shell::SchemeResponse serve_scorm_request(const shell::SchemeRequest& request);

// The whole life of the process; returns (or ends the process) when the event loop ends.
int run(int argc, char** argv);

}  // namespace mvx::app
