// The application's desktop entry installed into a test's private XDG folders (by the same
// script the run command uses), and links opened the way the desktop opens them: xdg-open, or
// gio open where xdg-utils is missing, on the application's display and session bus.
#pragma once

#include <sys/wait.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace mvx::testutil::e2e {

inline constexpr const char* kEntryId = "raveda.quorvel.call.desktop.desktop";

// The XDG folders of the App made over the same `home`.
inline std::vector<std::string> xdg_env(const TempDir& home) {
  return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string()};
}

inline int run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const pid_t p = spawn(argv, env, false);
  int st = -1;
  if (p <= 0 || ::waitpid(p, &st, 0) != p) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// packaging/install-desktop-entry.sh for MORVEX_BIN below `home`; its exit status.
inline int install_desktop_entry(const TempDir& home) {
  return run_tool({"sh", std::string(MORVEX_SOURCE_DIR) + "/packaging/install-desktop-entry.sh", MORVEX_BIN},
                  xdg_env(home));
}

inline bool can_open_links() { return on_path("xdg-open") || on_path("gio"); }

// Opens the link as the desktop does, with the application's environment and display; the
// opener's exit status.
inline int open_with_system(const App& app, const std::string& url) {
  if (on_path("xdg-open")) return app.on_display({"xdg-open", url});
  return app.on_display({"gio", "open", url});
}

inline bool is_event(const json& l, const char* event) {
  return l.value("kind", "") == "event" && l.value("event", "") == event;
}

}  // namespace mvx::testutil::e2e
