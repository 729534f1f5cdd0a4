/*
 * Routes timeline, call, decryption, sync, mail-cache and key-value operations through
 * process-wide hook slots, with fallback behaviour for slots that are empty. Setters store
 * callbacks under a mutex; operations copy them out under that mutex and invoke them after
 * unlocking, so a callback may register hooks itself without deadlock. Where an operation has a
 * fallback, an installed callback replaces it rather than adding to it. The fallbacks act on the
 * header's atomics, on AppState and directly on files, moving generation or epoch counters so that
 * work holding an older value can tell it is stale.
 */
#include "session/neighbours.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "session/device_name.h"
#include "session/session_types.h"
#include "session/storecrypto.h"

namespace mvx::session::neighbours {

namespace fs = std::filesystem;

// ---- timeline ----

namespace {
// Allocated once and never freed, so the mutex stays usable while other static objects are
// destroyed at exit. The other static accessors here follow the same pattern.
std::mutex& teardown_mu() {
  static auto* m = new std::mutex();
  return *m;
}
TeardownTimelineHook& teardown_hook() {
  static auto* h = new TeardownTimelineHook();
  return *h;
}
}  // namespace

void set_teardown_timeline_hook(TeardownTimelineHook hook) {
  std::lock_guard g(teardown_mu());
  teardown_hook() = std::move(hook);
}

void teardown_active_timeline(const Context& ctx, app::AppState& state) {
  // The mutex must be free again before either path continues: the fallback reaches
  // clear_call_members, which locks the same non-recursive mutex.
  TeardownTimelineHook hook;
  {
    std::lock_guard g(teardown_mu());
    hook = teardown_hook();
  }
  // An installed hook takes over completely. The generation moves, the call-book clearing and the
  // two verification resets below are then skipped, so the hook has to cover them itself.
  if (hook) return hook(ctx, state);
  TIMELINE_SUBSCRIBE_GEN.fetch_add(1, std::memory_order_acq_rel);
  CALL_MEMBER_GEN.fetch_add(1, std::memory_order_acq_rel);
  CALL_STATE_GEN.fetch_add(1, std::memory_order_acq_rel);
  CHANNEL_STATE_WATCH_GEN.fetch_add(1, std::memory_order_acq_rel);
  // Call work that captured the old CALL_MEMBER_GEN gives up at its next check; the book of
  // the leaving session goes with it (even when the caller's context has ended: the book is
  // only ever held for short sections).
  clear_call_members(Context::background().with_timeout(std::chrono::seconds(5)), state);
  // Each slot is cleared under its own lock. If a lock attempt fails, that slot keeps its content
  // and the teardown still carries on.
  if (auto g = state.sas_flow.lock(ctx)) g.value()->reset();
  if (auto g = state.verification_request.lock(ctx)) g.value()->reset();
}

namespace {
ClearCallMembersHook& clear_call_members_hook() {
  static auto* h = new ClearCallMembersHook();
  return *h;
}
}  // namespace

void set_clear_call_members_hook(ClearCallMembersHook hook) {
  std::lock_guard g(teardown_mu());
  clear_call_members_hook() = std::move(hook);
}

void clear_call_members(const Context& ctx, app::AppState& state) {
  ClearCallMembersHook hook;
  {
    std::lock_guard g(teardown_mu());
    hook = clear_call_members_hook();
  }
  if (hook) hook(ctx, state);
}

// ---- unable-to-decrypt hook ----

rt::BlockingMutex<std::optional<std::chrono::steady_clock::time_point>>& UTD_HOOK_HOLD() {
  static auto* hold = new rt::BlockingMutex<std::optional<std::chrono::steady_clock::time_point>>();
  return *hold;
}

rt::BlockingMutex<UtdCauses>& UTD_CAUSES() {
  static auto* causes = new rt::BlockingMutex<UtdCauses>();
  return *causes;
}

namespace {
std::mutex& utd_hooks_mu() {
  static auto* m = new std::mutex();
  return *m;
}
UtdHooks& utd_hooks_storage() {
  static auto* h = new UtdHooks();
  return *h;
}
// Hands out a copy, so callers test and invoke members with the mutex released. Members are
// checked one by one, which lets a subsystem install some and leave the rest to the fallbacks.
UtdHooks utd_hooks() {
  std::lock_guard g(utd_hooks_mu());
  return utd_hooks_storage();
}
}  // namespace

// Replaces the whole set: a member left empty here also drops the one installed before, unlike
// set_kv_hooks, which merges.
void set_utd_hooks(UtdHooks hooks) {
  std::lock_guard g(utd_hooks_mu());
  utd_hooks_storage() = std::move(hooks);
}

// A call at second 100 puts the hold at 115, and a repeated call at 110 moves it to 125, since the
// deadline is set afresh from the current time. utd_hook_reset_for_new_slot ends it earlier.
void utd_hook_quiesce(const Context& /*ctx*/, app::AppState& /*state*/) {
  if (auto hooks = utd_hooks(); hooks.quiesce) return hooks.quiesce();
  UTD_HOOK_GEN.fetch_add(1, std::memory_order_acq_rel);
  *UTD_HOOK_HOLD().lock() = std::chrono::steady_clock::now() + std::chrono::seconds(15);
}

// Counterpart of utd_hook_quiesce. The generation moves here too, so work that captured its value
// between the quiesce and the new slot is also out of date.
void utd_hook_reset_for_new_slot(app::AppState& state) {
  if (auto hooks = utd_hooks(); hooks.reset_for_new_slot) return hooks.reset_for_new_slot(state);
  UTD_HOOK_HOLD().lock()->reset();
  UTD_HOOK_GEN.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<matrix::e2ee::UtdHookManager> utd_hook_for(uint64_t nonce,
                                                          const std::shared_ptr<matrix::Client>& client) {
  if (auto hooks = utd_hooks(); hooks.hook_for) return hooks.hook_for(nonce, client);
  return nullptr;
}

void update_device_display_name(const Context& ctx, matrix::Client& client) {
  auto device = client.device_id();
  if (!device) {
    std::cerr << "[deviceName] нет device_id — пропускаю переименование\n";
    return;
  }
  const std::string name = build_device_display_name();
  Status s = client.set_device_display_name(ctx.with_timeout(std::chrono::seconds(15)), *device, name);
  if (s)
    std::cerr << fmt::format("[deviceName] device {} → \"{}\"\n", *device, name);
  else
    std::cerr << "[deviceName] rename_device failed: " << s.error().message << "\n";
}

// ---- sync ----

namespace {
// Guards both the stop-sync and the release-encryption hook slots, so a change to the locking of
// one affects the other.
std::mutex& stop_sync_mu() {
  static auto* m = new std::mutex();
  return *m;
}
StopSyncHook& stop_sync_hook() {
  static auto* h = new StopSyncHook();
  return *h;
}
ReleaseEncryptionHook& release_encryption_hook() {
  static auto* h = new ReleaseEncryptionHook();
  return *h;
}
}  // namespace

namespace {
std::mutex& open_files_mu() {
  static auto* m = new std::mutex();
  return *m;
}
OpenFilesCleanupHook& open_files_hook() {
  static auto* h = new OpenFilesCleanupHook();
  return *h;
}
}  // namespace

void set_open_files_cleanup_hook(OpenFilesCleanupHook hook) {
  std::lock_guard g(open_files_mu());
  open_files_hook() = std::move(hook);
}

void remove_opened_files() {
  OpenFilesCleanupHook hook;
  {
    std::lock_guard g(open_files_mu());
    hook = open_files_hook();
  }
  if (hook) hook();
}

void set_release_encryption_hook(ReleaseEncryptionHook hook) {
  std::lock_guard g(stop_sync_mu());
  release_encryption_hook() = std::move(hook);
}

void release_encryption(app::AppState& state) {
  ReleaseEncryptionHook hook;
  {
    std::lock_guard g(stop_sync_mu());
    hook = release_encryption_hook();
  }
  if (hook) hook(state);
}

void set_stop_sync_hook(StopSyncHook hook) {
  std::lock_guard g(stop_sync_mu());
  stop_sync_hook() = std::move(hook);
}

// The fallback can block for the whole of wait plus the grace period after an abort: a wait of 5 s
// may take about 7 s in all.
void stop_sync_task(app::AppState& state, std::chrono::milliseconds wait) {
  StopSyncHook hook;
  {
    std::lock_guard g(stop_sync_mu());
    hook = stop_sync_hook();
  }
  if (hook) return hook(state, wait);
  std::optional<rt::Task<void>> task;
  {
    auto g = state.sync_task.lock();
    task = std::move(*g);
    // A moved-from optional still counts as engaged, so without this reset a second caller would
    // take an empty shell of a task. Taking it out under the lock also means that only one caller
    // joins it.
    g->reset();
  }
  if (!task) return;
  // The finished check covers a task that has ended although its join did not report success;
  // aborting it would be pointless.
  if (task->join_for(wait).ok() || task->finished()) return;
  std::cerr << "[sync] задача синхронизации не завершилась вовремя — прерываю\n";
  task->abort();
  (void)task->join_for(std::chrono::seconds(2));
}

// ---- mail cache ----

namespace {

KvHooks& hooks_storage() {
  static auto* h = new KvHooks();
  return *h;
}
std::mutex& hooks_mu() {
  static auto* m = new std::mutex();
  return *m;
}

// An absent path counts as removed, so repeated wipes succeed. The error text is written only on
// failure, and a null pointer means the caller does not want it.
bool remove_tree(const fs::path& p, std::string* error) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (error) *error = ec.message();
    return false;
  }
  return true;
}

}  // namespace

bool ensure_mail_key(const Context& ctx, app::AppState& state) {
  // This member has no default in kv_hooks, so an empty value leads to the code below. Filling it
  // there with this function would make the call recurse endlessly.
  if (auto registered = kv_hooks().ensure_mail_key) return registered(ctx, state);
  auto key = storecrypto::get_or_create_store_key();
  if (key) {
    mail_set_key(state, *key);
    state.secure_kv.set_key(*key);
    return true;
  }
  // Both stores are told explicitly that there is no key, so neither is left working with one
  // handed over earlier.
  mail_set_key(state, std::nullopt);
  state.secure_kv.set_key(std::nullopt);
  std::cerr << "[storecrypto] mail-cache off (keychain недоступен): " << key.error().message << "\n";
  return false;
}

namespace {

MailHooks& mail_hooks_storage() {
  static auto* h = new MailHooks();
  return *h;
}

// Shares hooks_mu with the key-value hooks. The mutex is not recursive, so this must not be called
// while it is held.
MailHooks mail_hooks() {
  std::lock_guard g(hooks_mu());
  return mail_hooks_storage();
}

}  // namespace

void set_mail_hooks(MailHooks hooks) {
  std::lock_guard g(hooks_mu());
  mail_hooks_storage() = std::move(hooks);
}

// Both deletions are attempted even if the first fails. The returned text is the attachment
// folder's error when there is one; a database failure alone gives the general message, its
// details having gone to the log.
Status mail_wipe_path(app::AppState& state, const fs::path& db, const fs::path& attach_dir) {
  if (auto hook = mail_hooks().wipe_path) return hook(state, db, attach_dir);
  std::string first_error;
  bool ok = remove_db_files(db);
  std::string err;
  if (!remove_tree(attach_dir, &err)) {
    ok = false;
    first_error = err;
  }
  // The epoch moves even after a failed deletion, because part of the cache may already be gone.
  mail_bump_epoch(state);
  if (!ok) return make_error(first_error.empty() ? "mail-кэш удалить не удалось" : first_error);
  return ok_status();
}

Status mail_wipe_current(app::AppState& state) {
  if (auto hook = mail_hooks().wipe_current) return hook(state);
  mail_bump_epoch(state);
  return ok_status();
}

void mail_bump_epoch(app::AppState& state) {
  if (auto hook = mail_hooks().bump_epoch) hook(state);
}

void mail_set_key(app::AppState& state, const std::optional<StoreKey>& key) {
  if (auto hook = mail_hooks().set_key) hook(state, key);
}

namespace {

// The attachment folder itself (lstat, never through a link) is a directory of this user;
// a link or another user's folder in its place is never walked.
bool walkable_attach_dir(const fs::path& dir) {
  struct stat st {};
  // A folder that cannot be examined, typically because it was never created, is skipped without a
  // log line.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return true;
  std::cerr << fmt::format("[mailcache] {} — не собственный каталог (ссылка, файл или чужой): не обхожу\n", dir.string());
  return false;
}

}  // namespace

void clean_open_temp(const fs::path& attach_dir) {
  if (!walkable_attach_dir(attach_dir)) return;
  std::error_code ec;
  // A link in place of the folder goes as a link; what it points to is not the cache's.
  if (fs::is_symlink(fs::symlink_status(attach_dir / "open-tmp", ec))) {
    fs::remove(attach_dir / "open-tmp", ec);
    return;
  }
  fs::directory_iterator it(attach_dir / "open-tmp", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code rm;
    // For an entry that is a link, remove_all deletes the link and not its target. A failure is
    // ignored so that the remaining entries still get their turn.
    fs::remove_all(it->path(), rm);
  }
}

// Looks only at the folder's direct entries. For example, "dl-7.part" is deleted, while "dl-7.pdf"
// stays because its ending differs.
void clean_stale_download_parts(const fs::path& attach_dir) {
  if (!walkable_attach_dir(attach_dir)) return;
  std::error_code ec;
  fs::directory_iterator it(attach_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Also the HTTP layer's hidden working file of a download (".dl-*.part.part-XXXXXX").
    if ((name.starts_with("dl-") && name.ends_with(".part")) ||
        (name.starts_with(".dl-") && name.find(".part.part-") != std::string::npos)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

void wipe_all_mail_caches(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      std::cout << "[reset] read data_dir для сноса mail-кэшей не удался: " << ec.message() << std::endl;
    return;
  }
  // Names are collected before anything is deleted, because whether an open directory iterator
  // notices removals is unspecified.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with("mail-cache-") || name.starts_with("mail-attach-") || name.starts_with("secure-kv-"))
      doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    std::string err;
    if (!remove_tree(p, &err))
      std::cout << "[reset] снос mail-кэша " << p.filename().string() << " не удался: " << err << std::endl;
  }
}

// ---- mini-apps ----

void close_miniapp_windows(app::AppHandle& app) { app.shell().close_windows_with_prefix("miniapp-"); }

// ---- key-value store ----

void set_kv_hooks(KvHooks hooks) {
  std::lock_guard g(hooks_mu());
  auto& h = hooks_storage();
  // Members are merged one at a time, so several registrations can each supply their own part. As
  // a result, passing an empty member cannot uninstall a hook.
  if (hooks.ensure_mail_key) h.ensure_mail_key = std::move(hooks.ensure_mail_key);
  if (hooks.wipe_path) h.wipe_path = std::move(hooks.wipe_path);
  if (hooks.wipe_current) h.wipe_current = std::move(hooks.wipe_current);
  if (hooks.bump_epoch) h.bump_epoch = std::move(hooks.bump_epoch);
  if (hooks.account_data_reset) h.account_data_reset = std::move(hooks.account_data_reset);
}

KvHooks kv_hooks() {
  std::lock_guard g(hooks_mu());
  // Defaults go into this copy and not into the storage, so later registrations are unaffected.
  // ensure_mail_key and account_data_reset may still be empty, and callers must test them before
  // use.
  KvHooks h = hooks_storage();
  if (!h.wipe_path) h.wipe_path = [](app::AppState&, const fs::path& db) { return remove_db_files(db); };
  if (!h.wipe_current) h.wipe_current = [](app::AppState&) { return true; };
  if (!h.bump_epoch)
    h.bump_epoch = [](app::AppState& state) { state.secure_kv.epoch.fetch_add(1, std::memory_order_acq_rel); };
  return h;
}

bool kv_files_gone(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    // With lstat a dangling link still counts as present; stat would follow it and report the file
    // as missing.
    struct stat st{};
    if (::lstat((db.string() + suffix).c_str(), &st) == 0) return false;
  }
  return true;
}

// Continues past a failure so that as many of the files as possible go. For "a.sqlite" it tries
// "a.sqlite", "a.sqlite-wal", "a.sqlite-shm" and "a.sqlite-journal".
bool remove_db_files(const fs::path& db) {
  bool ok = true;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p(db.string() + suffix);
    std::error_code ec;
    // remove also returns false for an absent file but leaves the error code clear, so the code
    // decides whether it was a real failure.
    if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      std::cerr << fmt::format("[secure-kv] не удалить {}: {}\n", p.string(), ec.message());
      ok = false;
    }
  }
  return ok;
}

}  // namespace mvx::session::neighbours
