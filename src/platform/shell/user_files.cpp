/*
 * Exchanges local paths for random tokens and back, and works out the user's folders from
 * environment variables and the user-dirs.dirs file. The token registry is the shared state here;
 * its map and its age queue change together under one mutex. The folder lookups read their sources
 * afresh on each call, and Shell's default downloads_dir relies on them.
 */
#include "platform/shell/user_files.h"

#include <sys/random.h>

#include <cstdlib>
#include <fstream>

#include "platform/shell/shell.h"

namespace mvx::shell {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues from what
// it already has. 16 bytes give 32 hex digits.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Unsigned, because a negative char would index outside kHex. Byte 0xA7 becomes "a7".
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;  // relative values are ignored by the rules
  return std::filesystem::path(v);
}

}  // namespace

std::string PickedFiles::grant(const std::filesystem::path& path) {
  std::error_code ec;
  // When the absolute form cannot be computed, the path is stored as it was given.
  auto abs = std::filesystem::absolute(path, ec);
  std::string token = std::string(kTokenPrefix) + random_hex(16);
  std::lock_guard g(m_mu);
  m_paths[token] = ec ? path : abs;
  m_order.push_back(token);
  // Map and queue must shrink together: the 513th grant erases the first token from both.
  while (m_order.size() > kMaxTokens) {
    m_paths.erase(m_order.front());
    m_order.pop_front();
  }
  return token;
}

std::optional<std::filesystem::path> PickedFiles::resolve(std::string_view token) const {
  std::lock_guard g(m_mu);
  auto it = m_paths.find(token);
  if (it == m_paths.end()) return std::nullopt;
  // Returns a copy, so the result stays valid if a later grant evicts the token.
  return it->second;
}

PickedFiles& picked_files() {
  static PickedFiles* p = new PickedFiles();  // never destroyed: tasks may outlive static teardown
  return *p;
}

std::optional<std::filesystem::path> home_dir() { return env_path("HOME"); }

std::optional<std::filesystem::path> xdg_download_dir() {
  auto config = env_path("XDG_CONFIG_HOME");
  if (!config) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    // The first matching line decides the result; later ones are not read.
    if (!std::string_view(line).starts_with(kKey)) continue;
    std::string v = line.substr(kKey.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::filesystem::path out;
    if (v.starts_with("$HOME")) {
      auto home = home_dir();
      if (!home) return std::nullopt;
      // Leading slashes must go, since joining an absolute path would replace the home folder.
      // With HOME=/home/u, "$HOME/Downloads" gives /home/u/Downloads.
      std::string rest = v.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      if (rest.empty()) return std::nullopt;  // the home folder itself: the folder is disabled
      out = *home / rest;
    } else if (!v.empty() && v.front() == '/') {
      out = v;
    } else {
      return std::nullopt;
    }
    // Catches the home folder written as an absolute path, such as /home/./u. The comparison is
    // textual and does not follow symlinks.
    if (auto home = home_dir(); home && out.lexically_normal() == home->lexically_normal()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_cache_home() {
  if (auto p = env_path("XDG_CACHE_HOME")) return p;
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

Status Shell::open_path(const std::filesystem::path&) {
  return make_error("opening files is not available in this shell");
}

Status Shell::reveal_path(const std::filesystem::path&) {
  return make_error("revealing files is not available in this shell");
}

std::optional<std::filesystem::path> Shell::downloads_dir() const { return xdg_download_dir(); }

}  // namespace mvx::shell
