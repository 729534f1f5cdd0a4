// The start-up steps that need no window shell (kept apart so tests can link them).
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>

#include "main/startup.h"

#include <cstdlib>

#include "app/error_mappers.h"
#include "app/file_util.h"
#include "apps/scorm.h"
#include "platform/shell/headless_shell.h"

namespace mvx::app {

namespace {

// A variable set to an empty string counts as unset: with XDG_CACHE_HOME="" and HOME=/home/u the
// cache root is /home/u/.cache. When neither variable helps, the result is an empty path, and
// callers must test for it before appending the bundle identifier, or they would get a relative
// path.
std::filesystem::path xdg_root(const char* variable, const char* below_home) {
  if (const char* x = std::getenv(variable); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / below_home;
  return {};
}

}  // namespace

LocalFolders local_folders() {
  LocalFolders f;
  if (auto root = shell::xdg_data_root()) f.data = data_dir_from(root);
  if (auto root = xdg_root("XDG_CONFIG_HOME", ".config"); !root.empty()) f.config = root / kBundleId;
  if (auto root = xdg_root("XDG_CACHE_HOME", ".cache"); !root.empty()) f.cache = root / kBundleId;
  return f;
}

void make_local_folders_private(const LocalFolders& folders) {
  for (const auto* dir : {&folders.data, &folders.config, &folders.cache}) {
    if (dir->empty()) continue;
    if (auto e = ensure_private_dir(*dir)) std::cerr << "[startup] папка " << dir->string() << " недоступна: " << *e << std::endl;
  }
}

std::optional<uint64_t> fd_soft_limit_target(const FdLimits& limits) {
  if (limits.soft >= kFdLimitGoal) return std::nullopt;
  const uint64_t target = limits.hard ? std::min(kFdLimitGoal, *limits.hard) : kFdLimitGoal;
  // With the hard limit equal to the soft one there is nothing to gain: 4096/4096 gives a target
  // of 4096 and no change, while 1024/4096 gives 4096 and 1024/unlimited gives 8192.
  if (target <= limits.soft) return std::nullopt;
  return target;
}

void raise_fd_limit(const std::function<std::optional<FdLimits>()>& read,
                    const std::function<bool(uint64_t new_soft)>& write) {
  auto limits = read();
  if (!limits) return;
  auto target = fd_soft_limit_target(*limits);
  if (!target) return;
  if (!write(*target)) std::cerr << "[fd] не удалось поднять лимит открытых файлов" << std::endl;
}

void raise_fd_limit() {
  raise_fd_limit(
      []() -> std::optional<FdLimits> {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
        FdLimits l;
        l.soft = rl.rlim_cur;
        if (rl.rlim_max != RLIM_INFINITY) l.hard = rl.rlim_max;
        return l;
      },
      [](uint64_t soft) {
        rlimit rl{};
        // setrlimit writes both limits at once, so the current pair is read again and only the
        // soft half replaced. A zeroed hard limit would otherwise be sent along.
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
        rl.rlim_cur = static_cast<rlim_t>(soft);  // the hard limit stays as it is
        return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
      });
}

namespace {
void* thread_main(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t tid{};
  // A stack size the system rejects stops the chain before pthread_create, so fn has not run
  // whenever this is false. The new thread gets a pointer to the caller's fn, not a copy.
  const bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&tid, &attr, thread_main, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return false;
  pthread_setname_np(tid, "app-context");
  // The join keeps fn alive for as long as the thread uses it, and blocks the caller until fn
  // returns.
  pthread_join(tid, nullptr);
  return true;
}

shell::SchemeResponse serve_scorm_request(const shell::SchemeRequest& request) {
  auto root = apps::scorm_root();
  // Without a package root there is nothing to look up, so the answer is a plain 404.
  if (!root) {
    shell::SchemeResponse none;
    none.status = 404;
    return none;
  }
  return apps::serve_scorm_request(*root, request);
}

}  // namespace mvx::app
