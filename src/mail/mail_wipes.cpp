#include "mail/mail_wipes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "mail/attach_files.h"
#include "mail/mail_cache.h"
#include "mail/mail_db.h"
#include "platform/runtime/task.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

void remove_logged(const fs::path& p, std::string_view line) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) std::cerr << fmt::format("{}{}: {}\n", line, p, ec.message());
}

// The entries of `dir` whose names begin with one of the mail prefixes.
std::vector<fs::path> mail_entries(const fs::path& dir, bool with_databases) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("mail-attach-") || (with_databases && name.starts_with("mail-cache-")))
      out.push_back(it->path());
  }
  return out;
}

// Whether `entry` is `db` itself, one of its side files, or `attach`.
bool belongs_to(const fs::path& entry, const fs::path& db, const std::optional<fs::path>& attach) {
  const std::string e = entry.lexically_normal().string();
  const std::string d = db.lexically_normal().string();
  if (e == d || e == d + "-wal" || e == d + "-shm" || e == d + "-journal") return true;
  return attach && same_file(entry, *attach);
}

// Removes `p` and, when it is itself a directory (never through a link), everything below it,
// entry by entry, so that the end of `ctx` stops a large tree between two entries rather than
// holding the Write lane for as long as the whole tree takes. Failures are left as they are.
// False when `ctx` ended first.
bool remove_tree_within(const Context& ctx, const fs::path& p) {
  if (ctx.done()) return false;
  std::error_code ec;
  const auto type = fs::symlink_status(p, ec).type();
  if (ec || type == fs::file_type::not_found) return true;
  if (type == fs::file_type::directory) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      if (ctx.done()) return false;
      entries.push_back(it->path());
    }
    for (const auto& entry : entries)
      if (!remove_tree_within(ctx, entry)) return false;
  }
  fs::remove(p, ec);
  return true;
}

}  // namespace

void delete_and_scrub(const Context& ctx, const fs::path& db_path, const std::optional<MailCache::Key>& key) {
  const bool plaintext = file_has_plaintext_sqlite_magic(db_path);
  std::error_code ec;
  if (fs::exists(db_path, ec)) {
    auto opened = !plaintext && key ? open_keyed(ctx, db_path, key, false)
                                    : db::Database::open(ctx, db_path, db::OpenOptions{.create = false, .key = std::nullopt});
    if (opened.ok()) {
      (void)opened->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      opened->close();
    }
  }
  bool deleted = true;
  ec.clear();
  fs::remove(db_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    std::cerr << fmt::format("[mailcache] wipe: не удалить {}: {}\n", db_path, ec.message());
    deleted = false;
  }
  remove_logged(db_path.string() + "-wal", "[mailcache] wipe: не удалить ");
  remove_logged(db_path.string() + "-shm", "[mailcache] wipe: не удалить ");
  if (deleted) return;
  auto conn = open_and_migrate(ctx, db_path, plaintext ? std::nullopt : key);
  if (!conn.ok()) {
    std::cerr << "[mailcache] wipe: reopen для скраба не удался: " << conn.error().message << "\n";
    return;
  }
  auto s = conn->exec(
      "DELETE FROM messages; DELETE FROM attachments; DELETE FROM folder_coverage; DELETE FROM calendar_events; "
      "DELETE FROM folder_sync; PRAGMA wal_checkpoint(TRUNCATE);");
  if (!s.ok()) std::cerr << "[mailcache] wipe: остаточный скраб не удался: " << s.error().message << "\n";
  conn->close();
}

namespace {

std::atomic<int64_t> g_session_wipe_wait_ms{kSessionWipeWait.count()};

}  // namespace

void set_session_wipe_wait(Millis bound) { g_session_wipe_wait_ms.store(bound.count(), std::memory_order_relaxed); }
Millis session_wipe_wait() { return Millis(g_session_wipe_wait_ms.load(std::memory_order_relaxed)); }

namespace {

// The start of both wipes: the key copy, a new epoch and an empty stuck-file set before the
// wait, then the Write lane and the connection. The holders before it see the new epoch at
// their next check and stop, so the wait is waited out; while it lasts past `note_every` a
// line says so. Only the end of `ctx` ends it, with nothing deleted.
struct WipeStart {
  std::optional<MailCache::Key> key;
  DbAccess access;
};

Result<WipeStart> begin_wipe(const Context& ctx, MailCache& cache, Millis note_every) {
  auto key = cache.key_snapshot();
  cache.bump_epoch();
  cache.clear_stuck();
  while (true) {
    auto access = DbAccess::take(ctx.with_timeout(note_every), cache, Lane::Write);
    if (access.ok()) return WipeStart{key, std::move(access).value()};
    if (ctx.done()) {
      std::cerr << "[mailcache] wipe: " << access.error().message << "\n";
      return make_error(fmt::format("кэш почты не стёрт: {}", access.error().message));
    }
    std::cerr << fmt::format("[mailcache] wipe: полоса записи занята дольше {} мс — жду её\n", note_every.count());
  }
}

// What of the database's files and the attachment folder is still on disk after a wipe.
Status nothing_left(const fs::path& db_path, const std::optional<fs::path>& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"})
    if (fs::path p = db_path.string() + suffix; fs::exists(p, ec)) left.push_back(p.string());
  if (dir && fs::exists(*dir, ec)) left.push_back(dir->string());
  if (left.empty()) return ok_status();
  return make_error(fmt::format("кэш почты стёрт не полностью, остались: {}", fmt::join(left, ", ")));
}

}  // namespace

Status wipe_current(const Context& ctx, MailCache& cache, Millis note_every) {
  auto start = MVX_TRY(begin_wipe(ctx, cache, note_every));
  std::optional<OpenDb> open = std::exchange(start.access.slot(), std::nullopt);
  if (!open) return ok_status();
  const fs::path path = open->path;
  const auto dir = open->attach_dir;
  open.reset();  // closes the connection
  delete_and_scrub(ctx, path, start.key);
  if (dir) remove_attach_dir(*dir);
  return nothing_left(path, dir);
}

Status wipe_path(const Context& ctx, MailCache& cache, const fs::path& db_path, const fs::path& attach_dir,
                 Millis note_every) {
  auto start = MVX_TRY(begin_wipe(ctx, cache, note_every));
  auto& slot = start.access.slot();
  if (slot && same_file(slot->path, db_path)) slot.reset();
  delete_and_scrub(ctx, db_path, start.key);
  remove_attach_dir(attach_dir);
  return nothing_left(db_path, attach_dir);
}

void wipe_unopened(const Context& ctx, MailCache& cache, const fs::path& data_dir) {
  auto access = DbAccess::take(ctx, cache, Lane::Write);
  if (!access.ok()) {
    std::cerr << "[mailcache] wipe: " << access.error().message << "\n";
    return;
  }
  const auto& slot = access->slot();
  for (const auto& entry : mail_entries(data_dir, true)) {
    if (slot && belongs_to(entry, slot->path, slot->attach_dir)) continue;
    if (!remove_tree_within(ctx, entry)) {
      std::cerr << "[mailcache] wipe: прервано — остальное уберёт следующий вайп\n";
      return;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(entry, ec)))
      std::cerr << fmt::format("[mailcache] wipe: не удалить {}\n", entry);
  }
}

void mail_session_sweep_once(const Context& ctx, app::AppState& state, const fs::path& data_dir,
                             const fs::path& user_db, const fs::path& user_attach_dir) {
  // Without the key the orphan sweep cannot open the database: the period's sweep waits for
  // a read that finds the key there.
  if (!state.mail_cache.has_key()) return;
  if (state.mail_session_swept.exchange(true, std::memory_order_acq_rel)) return;
  // Under the Write lane, so no database is opened or wiped meanwhile; the open one is kept.
  auto access = DbAccess::take(ctx, state.mail_cache, Lane::Write);
  if (!access.ok()) return;
  const auto& slot = access->slot();
  for (const auto& entry : mail_entries(data_dir, true)) {
    if (belongs_to(entry, user_db, user_attach_dir)) continue;
    if (slot && belongs_to(entry, slot->path, slot->attach_dir)) continue;
    if (!remove_tree_within(ctx, entry)) return;
  }
  // What a link (or another user's folder) in the attachment folder's place names is not the
  // cache's: nothing below it is walked.
  if (!walkable_attach_dir(user_attach_dir)) return;
  for (const char* sub : {"open-tmp", "oversize"}) {
    std::error_code ec;
    // A link in place of the folder goes as a link; what it points to is not the cache's.
    if (fs::is_symlink(fs::symlink_status(user_attach_dir / sub, ec))) {
      fs::remove(user_attach_dir / sub, ec);
      continue;
    }
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(user_attach_dir / sub, ec), end; !ec && it != end; it.increment(ec)) {
      if (ctx.done()) return;
      entries.push_back(it->path());
    }
    for (const auto& entry : entries)
      if (!claimed_by_transfer(entry) && !remove_tree_within(ctx, entry)) return;
  }
  // Plain bytes of a download: purged eagerly, whatever their age.
  clean_stale_download_parts(user_attach_dir);
  // Files no row names (a database recreated under a new key, a crash between a file and its
  // row) and rows whose file is gone.
  auto conn = access->ensure(ctx, user_db);
  if (!conn.ok()) return;
  auto swept = sweep_unreferenced(ctx, **conn, user_attach_dir);
  if (swept.ok() && (swept->files_removed > 0 || swept->rows_removed > 0))
    std::cerr << fmt::format("[mailcache] вложения без записи: удалено файлов {}, записей без файла {}\n",
                             swept->files_removed, swept->rows_removed);
}

namespace {

struct SweepRun {
  std::mutex mu;
  std::optional<rt::Task<void>> last;
  std::function<void()> gate;
};

SweepRun& sweep_run() {
  static auto* run = new SweepRun();  // never destroyed: a detached sweep may outlive statics
  return *run;
}

constexpr auto kSweepBound = std::chrono::minutes(5);

}  // namespace

void start_session_sweep(app::AppState& state, const fs::path& data_dir, const fs::path& user_db,
                         const fs::path& user_attach_dir) {
  if (state.mail_session_swept.load(std::memory_order_acquire) || !state.mail_cache.has_key()) return;
  SweepRun& run = sweep_run();
  std::lock_guard g(run.mu);
  auto gate = run.gate;
  run.last = rt::spawn_blocking([&state, data_dir, user_db, user_attach_dir, gate](const Context& ctx) {
    if (gate) gate();
    mail_session_sweep_once(ctx.with_timeout(kSweepBound), state, data_dir, user_db, user_attach_dir);
  });
}

void wait_session_sweep() {
  std::optional<rt::Task<void>> last;
  {
    std::lock_guard g(sweep_run().mu);
    last.swap(sweep_run().last);
  }
  if (last) (void)last->join(Context::background());
}

void set_session_sweep_gate(std::function<void()> gate) {
  std::lock_guard g(sweep_run().mu);
  sweep_run().gate = std::move(gate);
}

}  // namespace mvx::mail
