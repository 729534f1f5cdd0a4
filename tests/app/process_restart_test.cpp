// Restarting in place: a forked copy of this test binary restarts itself; the new image finds
// the argument list it was given and no descriptor of the old image but the standard three.
#include "app/process_restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

constexpr const char* kProbeVar = "MVX_RESTART_PROBE";

// The restarted image: before the tests run, it writes what it was started with (the argument
// list, NUL-separated, then a line of its open descriptors) to the probe file and ends.
const bool kProbed = [] {
  const char* out = std::getenv(kProbeVar);
  if (!out || !*out) return false;
  const std::string args = mvx::testutil::read_file("/proc/self/cmdline");
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds += std::string(e->d_name) + " ";
    ::closedir(dir);
  }
  std::ofstream(out, std::ios::binary) << args << "\n" << fds;
  std::_Exit(0);
}();

TEST(ProcessRestart, RunsTheProgramAgainWithItsArgumentsAndOnlyTheStandardDescriptors) {
  ASSERT_FALSE(kProbed);
  mvx::testutil::TempDir dir;
  const auto probe = dir / "probe";
  const std::vector<std::string> args = {"morvex-as-launched", "morvex://room/!a b", "", "--x=ü"};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kProbeVar, probe.c_str(), 1);
    // Descriptors the old image leaves open: one without close-on-exec, one at a high number.
    const int plain = ::open("/dev/null", O_RDONLY);
    if (plain < 0 || ::dup2(plain, 200) < 0) ::_exit(98);
    (void)mvx::app::restart_process(args);
    ::_exit(97);  // exec failed
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  ASSERT_EQ(WEXITSTATUS(st), 0) << "97: exec failed, 98: no descriptor to leave open";

  const std::string text = mvx::testutil::read_file(probe);
  const size_t nl = text.rfind('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  std::vector<std::string> seen;
  for (size_t pos = 0, end; pos < nl; pos = end + 1) {
    end = text.find('\0', pos);
    if (end == std::string::npos || end > nl) end = nl;
    seen.push_back(text.substr(pos, end - pos));
  }
  EXPECT_EQ(seen, args);
  EXPECT_EQ(text.substr(nl + 1), "0 1 2 ");
}

TEST(ProcessRestart, ProgramIsTheFileTheRunningImageCameFromWhileItIsThere) {
  const auto present = [](const std::string& p) { return p == "/opt/morvex/bin/morvex"; };
  struct Case {
    const char* link;
    const char* program;
  } cases[] = {
      {"/opt/morvex/bin/morvex", "/opt/morvex/bin/morvex"},
      // Replaced on disk since the start (an update or a rebuild): the file now at that path.
      {"/opt/morvex/bin/morvex (deleted)", "/opt/morvex/bin/morvex"},
      // Removed for good, or the link could not be read: the running image itself.
      {"/old/morvex (deleted)", mvx::app::kSelfExe},
      {"", mvx::app::kSelfExe},
      {"morvex", mvx::app::kSelfExe},
  };
  for (const auto& c : cases) EXPECT_EQ(mvx::app::restart_program_from(c.link, present), c.program) << c.link;
}

// A launch handed a link (the desktop entry's "morvex %u" when no instance runs) delivered it
// once; the arguments a restart runs with leave it out and keep everything else.
TEST(ProcessRestart, TheLinksALaunchWasGivenAreNotHandedToTheRestart) {
  std::vector<std::string> given = {"morvex://room/x",  "--x=1", "raveda.quorvel.call.desktop:/oidc-callback?code=c",
                                    "MORVEX://room/y", "morvexx://other", "morvex", "https://example.org/", ""};
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/morvex")};
  for (auto& g : given) argv.push_back(g.data());
  argv.push_back(nullptr);
  const auto args = mvx::app::launch_arguments(static_cast<int>(argv.size() - 1), argv.data());
  const std::vector<std::string> kept = {"/usr/bin/morvex", "--x=1", "morvexx://other", "morvex", "https://example.org/", ""};
  EXPECT_EQ(args, kept);
}

}  // namespace
