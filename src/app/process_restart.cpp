/*
 * Restarts the application by replacing the running image through execv, so the process id stays
 * the same. launch_arguments prepares the argument list; restart_process then picks the program,
 * marks the descriptors, clears the signal mask and executes, in that order, and returns only on
 * failure, with an error text.
 */
#include "app/process_restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/app_context.h"
#include "app/error_mappers.h"

namespace mvx::app {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Schemes compare without regard to case (MORVEX:… is the same link as morvex:…).
bool has_scheme(std::string_view arg, std::string_view scheme) {
  // The length test comes first because it makes the index valid. For scheme ab, AB:x matches and
  // abc:x does not.
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return false;
  return true;
}

}  // namespace

std::vector<std::string> launch_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv && argv[i]; ++i) {
    const std::string_view arg = argv[i];
    // The program name at index 0 is kept whatever its form.
    if (i > 0 && (has_scheme(arg, kAppScheme) || has_scheme(arg, kBundleId))) continue;
    args.emplace_back(arg);
  }
  return args;
}

std::string restart_program_from(std::string_view link_text, const std::function<bool(const std::string&)>& executable) {
  std::string_view path = link_text;
  // Linux adds this suffix to the link once the running file is unlinked, for instance when it was
  // replaced. The bare path is used if an executable lies there now, else kSelfExe.
  if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
  if (!path.empty() && path.front() == '/' && executable(std::string(path))) return std::string(path);
  return kSelfExe;
}

std::string restart_program() {
  char buf[4096];
  const ssize_t n = ::readlink(kSelfExe, buf, sizeof buf);
  // readlink cuts a long path without notice, so a completely filled buffer counts as no answer
  // and leads to kSelfExe.
  const std::string_view link = n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string_view(buf, static_cast<size_t>(n))
                                                                              : std::string_view{};
  return restart_program_from(link, executable_file);
}

void close_descriptors_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
  // Marks the descriptors instead of closing them, so they still work if execv fails. Standard
  // input, output and error are left as they are.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11: one by one, from the process's descriptor list.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    for (int fd = 3; fd < 65536; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

std::string restart_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return "no argument list to start with";
  const std::string program = restart_program();
  close_descriptors_on_exec();
  // The new image starts with no signal blocked, as a launch from a desktop would.
  sigset_t none;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // execv needs a null-terminated array; the pointers refer to the strings in argv, which outlive
  // the call.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  return std::strerror(errno);
}

}  // namespace mvx::app
