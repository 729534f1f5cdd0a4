/*
 * Keeps the list of users whose local files still have to be wiped, and retries those wipes. The
 * list lives in memory per data directory and in a marker file; reads merge the two, so an entry
 * survives a restart through the file and a failed file write through memory.
 * finish_unfinished_wipes takes a snapshot, wipes without holding the mutex, then stores whoever
 * is left in both places.
 */
#include "session/unfinished_wipes.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/file_util.h"
#include "session/neighbours.h"

namespace mvx::session {

namespace fs = std::filesystem;
namespace nb = neighbours;

namespace {

// Guards g_remembered and also the read, change and write of the marker file, so two threads
// cannot lose each other's entries.
std::mutex g_mu;
// Per data directory (tests run several applications in one process).
std::vector<std::pair<fs::path, std::vector<std::string>>> g_remembered;

std::vector<std::string>& remembered_for(const fs::path& data_dir) {
  // Normalised by text only, so "/d/./x" and "/d/x" share one entry, but a symbolic link and its
  // target do not.
  const fs::path key = data_dir.lexically_normal();
  for (auto& [dir, users] : g_remembered)
    if (dir == key) return users;
  // Adding a directory may move the vector's elements, so a returned reference is good only while
  // g_mu is held.
  return g_remembered.emplace_back(key, std::vector<std::string>{}).second;
}

void add_unique(std::vector<std::string>& list, const std::string& user) {
  if (std::find(list.begin(), list.end(), user) == list.end()) list.push_back(user);
}

std::vector<std::string> read_marker(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  // A missing, broken or differently shaped marker reads as an empty list, not as an error.
  if (!j.is_object() || !j.contains("users") || !j["users"].is_array()) return out;
  for (const auto& u : j["users"])
    if (u.is_string() && !u.get<std::string>().empty()) add_unique(out, u.get<std::string>());
  return out;
}

// Writes the list, or removes the file when it is empty. False when that did not work.
bool write_marker(const fs::path& file, const std::vector<std::string>& users) {
  std::error_code ec;
  if (users.empty()) {
    // Removing a file that does not exist sets no error, so an empty list with no marker counts as
    // success.
    fs::remove(file, ec);
    return !ec;
  }
  nlohmann::json j{{"users", users}};
  return app::write_private_file(file, j.dump());
}

void clean_plain_copies(const fs::path& data_dir, const std::string& user) {
  const fs::path attach = nb::mail_attach_dir(data_dir, user);
  nb::clean_open_temp(attach);
  nb::clean_stale_download_parts(attach);
}

}  // namespace

fs::path unfinished_wipes_path(const fs::path& data_dir) { return data_dir / std::string(kUnfinishedWipesName); }

void remember_unfinished_wipe(const fs::path& data_dir, const std::string& user_id) {
  clean_plain_copies(data_dir, user_id);
  std::lock_guard g(g_mu);
  auto& mem = remembered_for(data_dir);
  add_unique(mem, user_id);
  // Users in the file from an earlier run are kept: with "a" in the file and "b" in memory, the
  // file becomes a, b.
  auto users = read_marker(unfinished_wipes_path(data_dir));
  for (const auto& u : mem) add_unique(users, u);
  if (!write_marker(unfinished_wipes_path(data_dir), users))
    std::cout << "[session] маркер недоделанного стирания не записан — доделаю, пока процесс жив" << std::endl;
}

void forget_unfinished_wipe(const fs::path& data_dir, const std::string& user_id) {
  std::lock_guard g(g_mu);
  auto& mem = remembered_for(data_dir);
  std::erase(mem, user_id);
  const fs::path file = unfinished_wipes_path(data_dir);
  auto users = read_marker(file);
  // A user who is not in the file needs no rewrite; the memory entry is already gone by now.
  if (std::find(users.begin(), users.end(), user_id) == users.end()) return;
  std::erase(users, user_id);
  if (!write_marker(file, users)) std::cout << "[session] маркер недоделанного стирания не обновлён" << std::endl;
}

std::vector<std::string> unfinished_wipe_users(const fs::path& data_dir) {
  std::lock_guard g(g_mu);
  auto users = remembered_for(data_dir);
  for (const auto& u : read_marker(unfinished_wipes_path(data_dir))) add_unique(users, u);
  return users;
}

UnfinishedWipesOutcome finish_unfinished_wipes(const Context& ctx, app::AppHandle& app,
                                               const std::optional<std::string>& just_failed) {
  const fs::path data = app.data_dir();
  UnfinishedWipesOutcome out;
  const auto users = unfinished_wipe_users(data);
  if (users.empty()) return out;
  std::vector<std::string> left;
  auto kv = nb::kv_hooks();
  for (const auto& user : users) {
    // Once the context is done, the remaining users are carried over untried. An empty just_failed
    // equals no user, so nobody is skipped for it.
    if (ctx.done() || user == just_failed) {
      left.push_back(user);
      continue;
    }
    // The plain bytes first: they need no lane, and a mail wipe that gives up again keeps them
    // no longer.
    clean_plain_copies(data, user);
    Status mail = nb::mail_wipe_path(app.state(), nb::mail_cache_path(data, user), nb::mail_attach_dir(data, user));
    const auto kv_path = nb::secure_kv_path(data, user);
    (void)kv.wipe_path(app.state(), kv_path);
    // Success is judged by the files on disk, not by the wipe's own answer. This wipe runs even if
    // the mail wipe failed, so as much as possible is removed in one pass.
    const bool kv_gone = nb::kv_files_gone(kv_path);
    if (mail && kv_gone) {
      std::cout << "[session] недоделанное стирание локальных данных прежнего пользователя завершено" << std::endl;
      continue;
    }
    left.push_back(user);
    if (!kv_gone) out.kv_left = true;
    if (!mail && !out.mail_error) out.mail_error = mail.error().message;
  }
  // An interruption may leave users untried with no failure recorded, and done() would then answer
  // true. The text set here makes the outcome count as unfinished.
  if (ctx.done() && out.done() && !left.empty()) out.mail_error = "кэш почты не стёрт: операция прервана";
  // The mutex is taken only now because the wipes can be slow. If the snapshot was a and b, only a
  // finished, and c was remembered meanwhile, the new list is b, c.
  std::lock_guard g(g_mu);
  // Wipes remembered meanwhile stay remembered.
  for (const auto& u : remembered_for(data))
    if (std::find(users.begin(), users.end(), u) == users.end()) add_unique(left, u);
  remembered_for(data) = left;
  if (!write_marker(unfinished_wipes_path(data), left))
    std::cout << "[session] маркер недоделанного стирания не обновлён" << std::endl;
  return out;
}

}  // namespace mvx::session
