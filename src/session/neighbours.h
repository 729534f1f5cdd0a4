// What the session core uses of the other subsystems, given the least each caller relies on.
// Each block names the subsystem that owns the real operation; until it exists, the operation
// here does just what the session's teardown, logout and sign-in steps need of it (move the
// generations, delete the files, close the windows), so those steps can be built and tested.
// The owning subsystem replaces the block with its own code and keeps the names.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/result.h"
#include "session/securekv_paths.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}  // namespace mvx::app

namespace mvx::matrix::e2ee {
class UtdHookManager;
}

namespace mvx::session::neighbours {

using StoreKey = std::array<uint8_t, 32>;

// ---- timeline (subsystem 4) -----------------------------------------------------------------
// Generations of the timeline subscription and of the call and channel watchers.
inline std::atomic<uint64_t> TIMELINE_SUBSCRIBE_GEN{0};
inline std::atomic<uint64_t> CALL_MEMBER_GEN{0};
inline std::atomic<uint64_t> CALL_STATE_GEN{0};
inline std::atomic<uint64_t> CHANNEL_STATE_WATCH_GEN{0};

// Ends the open live timeline, moves the four generations above, so the watchers that captured
// them stop, empties the call-member book, and drops the pending SAS flow and verification
// request without sending a cancellation. No failure. The open timeline is the timeline
// subsystem's: it installs its full teardown (the timeline slot, the stop switches and the
// verification slots) as the hook; without it only the generations, the book and the
// verification slots are handled.
void teardown_active_timeline(const Context& ctx, app::AppState& state);
using TeardownTimelineHook = std::function<void(const Context&, app::AppState&)>;
void set_teardown_timeline_hook(TeardownTimelineHook hook);

// ---- calls (subsystem 10) -------------------------------------------------------------------
// Empties the call-member book of the leaving session. The book is the calls subsystem's, which
// installs the operation (from register_calls_commands); without it there is no book to empty.
void clear_call_members(const Context& ctx, app::AppState& state);
using ClearCallMembersHook = std::function<void(const Context&, app::AppState&)>;
void set_clear_call_members_hook(ClearCallMembersHook hook);

// ---- unable-to-decrypt hook (subsystem 5) ---------------------------------------------------
// The encryption subsystem installs the real hook operations (set_utd_hooks); without them
// the functions below only move the generation and the hold, and hand out no hook.
inline std::atomic<uint64_t> UTD_SLOT_NONCE{0};  // nonce of the installed client, 0 when none
inline std::atomic<uint64_t> UTD_HOOK_GEN{0};
// No hook is handed out or installed before this instant.
rt::BlockingMutex<std::optional<std::chrono::steady_clock::time_point>>& UTD_HOOK_HOLD();
// One cause of an undecryptable event as the UI drains it.
struct UtdCauseRecord {
  std::string event_id{};
  std::string cause{};
  std::string sender_homeserver{};
  int64_t local_age_ms = 0;
  std::string owner{};
};
// The queued causes (oldest first) and the event ids already queued.
struct UtdCauses {
  std::deque<UtdCauseRecord> causes;
  std::unordered_set<std::string> seen;
};
rt::BlockingMutex<UtdCauses>& UTD_CAUSES();

struct UtdHooks {
  std::function<std::shared_ptr<matrix::e2ee::UtdHookManager>(uint64_t, const std::shared_ptr<matrix::Client>&)>
      hook_for;
  std::function<void()> quiesce;
  // The re-arm's reset of the hook state; `state` is the one whose slot changed.
  std::function<void(app::AppState&)> reset_for_new_slot;
};
void set_utd_hooks(UtdHooks hooks);

// Releases the hook of the old client before a swap or a store teardown: nothing is handed
// out for 15 s (or until the next re-arm) and the hook's collectors are let go.
void utd_hook_quiesce(const Context& ctx, app::AppState& state);
// What `set_client` does to the hook state: clears the hold, moves the generation, drops the
// hook and its install task.
void utd_hook_reset_for_new_slot(app::AppState& state);
// The hook of the client installed under `nonce`, or null (an install may start meanwhile).
std::shared_ptr<matrix::e2ee::UtdHookManager> utd_hook_for(uint64_t nonce,
                                                          const std::shared_ptr<matrix::Client>& client);

// Renames the client's own device to `build_device_display_name()`; logs the outcome on
// standard error ("[deviceName] ..."); never fails. Bounded by `ctx` and 15 s.
void update_device_display_name(const Context& ctx, matrix::Client& client);

// ---- sync (subsystem 3) ---------------------------------------------------------------------
// Takes the sync task out of the state, waits up to `wait` for it to end, else logs, aborts it
// and waits up to 2 s more. Never fails.
void stop_sync_task(app::AppState& state, std::chrono::milliseconds wait);
// The sync subsystem installs its own stop here, so the session teardown stops sync the
// same way the sync subsystem does; without it, stop_sync_task above ends the task itself.
using StopSyncHook = std::function<void(app::AppState&, std::chrono::milliseconds)>;
void set_stop_sync_hook(StopSyncHook hook);
// The sync subsystem holds the end-to-end encryption engine of the installed client and
// installs its release here. set_client and reissue_client_nonce call it once the slot has
// changed and before the old client is let go, so the engine is closed before a logout, reset
// or sign-in tears the client store down. Without a hook it does nothing.
using ReleaseEncryptionHook = std::function<void(app::AppState&)>;
void set_release_encryption_hook(ReleaseEncryptionHook hook);
void release_encryption(app::AppState& state);

// ---- sending and media (subsystem 7) --------------------------------------------------------
// Removes the folder of files handed to the system to open. Sending installs the real removal
// from its register function; without it nothing is removed. Called at start and at logout.
using OpenFilesCleanupHook = std::function<void()>;
void set_open_files_cleanup_hook(OpenFilesCleanupHook hook);
void remove_opened_files();

// ---- mail cache (subsystem 11) --------------------------------------------------------------
// Hands the store key to the mail cache and the key-value store; on a keychain failure hands
// "no key" to both, logs "[storecrypto] mail-cache off (keychain недоступен): {}" and answers
// false. Runs the storage side's registered hand-over when there is one.
bool ensure_mail_key(const Context& ctx, app::AppState& state);
// "mail-cache-{S}-{H}.sqlite" and "mail-attach-{S}-{H}" in the data directory (securekv_paths.h).
using session::mail_attach_dir;
using session::mail_cache_path;
// Deletes that database (with -wal, -shm, -journal) and the attachment directory, and moves
// the mail cache epoch. The first failure's text, if any.
Status mail_wipe_path(app::AppState& state, const std::filesystem::path& db, const std::filesystem::path& attach_dir);
// Wipes the open cache (none is opened yet) and moves the epoch.
Status mail_wipe_current(app::AppState& state);
// Moves the mail cache epoch (involuntary logout keeps the files).
void mail_bump_epoch(app::AppState& state);
// The mail subsystem installs its real wipes here (from register_mail_commands): they move the
// epoch, wait for the cache's Write lane (for a bounded time; an ended wait deletes nothing and
// is an error), close the database when it is the wiped one and scrub what cannot be deleted. Without them the two wipes above only act on files.
// It also installs the hand-over of the store key to the cache and the move of its epoch
// (the cache is the mail subsystem's); without them neither happens.
struct MailHooks {
  std::function<Status(app::AppState&, const std::filesystem::path&, const std::filesystem::path&)> wipe_path;
  std::function<Status(app::AppState&)> wipe_current;
  std::function<void(app::AppState&, const std::optional<StoreKey>&)> set_key;
  std::function<void(app::AppState&)> bump_epoch;
};
void set_mail_hooks(MailHooks hooks);
// Gives the mail cache the store key, or none (the cache is off).
void mail_set_key(app::AppState& state, const std::optional<StoreKey>& key);
// Empties the "open-tmp" sub-directory; deletes "dl-*.part" files of the directory.
void clean_open_temp(const std::filesystem::path& attach_dir);
void clean_stale_download_parts(const std::filesystem::path& attach_dir);
// Removes every entry of the data directory whose name begins with "mail-cache-",
// "mail-attach-" or "secure-kv-" (directories with their contents); logs failures with "[reset]".
void wipe_all_mail_caches(const std::filesystem::path& data_dir);

// ---- mini-apps (subsystem 12) ---------------------------------------------------------------
inline std::atomic<bool> MINIAPP_BLOCKED{false};
inline std::atomic<uint64_t> MINIAPP_GEN{0};
// Closes every window whose label begins with "miniapp-".
void close_miniapp_windows(app::AppHandle& app);

// ---- encrypted key-value store (the storage part of this subsystem) -------------------------
// The key-value store registers its real operations here (from register_storage_commands);
// the defaults below only act on files, which is right while no database is open.
struct KvHooks {
  // The key hand-over of the storage side (ensure_mail_key there); the default is the one above.
  std::function<bool(const Context&, app::AppState&)> ensure_mail_key;
  // Closes the store if it has this path open and deletes its files; true when they are gone.
  std::function<bool(app::AppState&, const std::filesystem::path&)> wipe_path;
  // Closes the open store and deletes its files; true when they are gone (or none was open).
  std::function<bool(app::AppState&)> wipe_current;
  // Moves the store's epoch, so writes that captured the old one do nothing.
  std::function<void(app::AppState&)> bump_epoch;
  // Resets the account-data absent-type memo (set_client calls it on every swap).
  std::function<void()> account_data_reset;
};
void set_kv_hooks(KvHooks hooks);  // empty members keep the defaults
KvHooks kv_hooks();

// "secure-kv-{S}-{H}.sqlite" in the data directory (securekv_paths.h).
using session::secure_kv_path;
// True when none of the file and its -wal, -shm and -journal companions exists.
bool kv_files_gone(const std::filesystem::path& db);
// Removes the file and its companions; true when each was removed or absent. A failure other
// than a missing file logs "[secure-kv] не удалить {}: {}".
bool remove_db_files(const std::filesystem::path& db);

}  // namespace mvx::session::neighbours
