// Files the user hands to the application, and the user's folders.
//
//   std::string token = picked_files().grant("/home/u/report.pdf");   // file dialog, drop
//   auto path = picked_files().resolve(token);                          // send_file_path
//
// The page never names a local path itself: the shell's file dialog and the files dropped on
// a window give it a token for each chosen file, and commands that read a local file accept
// only such a token. Tokens are random, live for the process, and the registry keeps the
// newest 512 of them.
//
// Folders follow the XDG base-directory and user-directory rules: the Downloads folder is
// XDG_DOWNLOAD_DIR of "$XDG_CONFIG_HOME/user-dirs.dirs" (default ~/.config), the cache root is
// $XDG_CACHE_HOME (default ~/.cache).
//
// Threads: every function may be called from any thread.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mvx::shell {

class PickedFiles {
 public:
  static constexpr size_t kMaxTokens = 512;
  static constexpr std::string_view kTokenPrefix = "picked:";

  // A fresh token for the path (made absolute).
  std::string grant(const std::filesystem::path& path);
  // The path a token was given for; nullopt for anything else, a raw path included.
  std::optional<std::filesystem::path> resolve(std::string_view token) const;

 private:
  mutable std::mutex m_mu;
  std::map<std::string, std::filesystem::path, std::less<>> m_paths;
  std::deque<std::string> m_order;
};

// The process-wide registry.
PickedFiles& picked_files();

std::optional<std::filesystem::path> home_dir();
// XDG_DOWNLOAD_DIR with "$HOME" expanded; nullopt when not configured (or configured as the
// home folder itself, which by the rules means "disabled").
std::optional<std::filesystem::path> xdg_download_dir();
std::optional<std::filesystem::path> xdg_cache_home();

}  // namespace mvx::shell
