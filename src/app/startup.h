// Process start-up: everything from the entry point to the event loop.
#pragma once

#include <cstdint>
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

// Runs fn on a new thread with the given stack size and joins it. False when the thread
// could not be created (fn has not run).
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

// The "scorm" scheme: 404 with an empty body until the SCORM player serves packages.
shell::SchemeResponse serve_scorm_request(const shell::SchemeRequest& request);

// The whole life of the process; returns (or ends the process) when the event loop ends.
int run(int argc, char** argv);

}  // namespace mvx::app
