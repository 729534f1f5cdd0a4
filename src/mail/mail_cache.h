// MailCache: the per-user encrypted mail and calendar cache handle held by the application
// state (one per process, never replaced).
//
//   auto permit = MVX_TRY(cache.lanes.acquire(ctx, Lane::Write));
//   auto slot = MVX_TRY(cache.db.lock(ctx));
//   if (cache.epoch() != gen) return stale;                       // after the wait
//   db::Database* conn = MVX_TRY(ensure(ctx, *slot, path, cache.key_snapshot()));
//
// Locking: a lane permit first (DbLanes), then the `db` mutex; released in reverse order
// (DbAccess below does both). The key, removed-account, stuck-file and memo mutexes are held
// only for a copy or a set operation, never across a wait. No lock is held across a backend
// call.
//
// The epoch moves with every wipe, every account removal and the logout that keeps the files;
// a write carries the epoch the UI last read (`gen`) and does nothing once it moved. The set
// of removed accounts belongs to the epoch scope it was filled in: a wipe or a forced logout
// starts a new scope and empties it, so one user's removals never hold back another's writes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/db_lanes.h"
#include "platform/db/database.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "platform/runtime/wall_clock.h"

namespace mvx::mail {

// The open database of one user.
struct OpenDb {
  std::filesystem::path path;
  std::optional<std::filesystem::path> attach_dir;
  db::Database conn;
  // The statements of the frequent writes, prepared once for this connection (see
  // kept_statement in mail_db.h); declared after `conn`, so finalized before it closes.
  std::map<std::string, db::Statement, std::less<>> kept;
};

// The idle release of the database's memory (mail_memory.h): when the database was last
// used, and the wait for the idle time after it. The cache aborts and joins the wait before
// anything it uses goes.
struct IdleRelease {
  std::mutex mu;
  std::chrono::steady_clock::time_point last_use{};
  std::chrono::steady_clock::duration after = std::chrono::seconds(10);  // the idle time
  bool waiting = false;  // a wait runs (or is about to)
  bool closing = false;  // the cache goes: no wait starts
  std::optional<rt::Task<void>> task;

  IdleRelease() = default;
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;
  ~IdleRelease() {
    std::optional<rt::Task<void>> last;
    {
      std::lock_guard g(mu);
      closing = true;
      last.swap(task);
    }
    if (last) {
      last->abort();
      (void)last->join(Context::background());
    }
  }
};

// The last failure to get the store key, so that the scope asks the keychain at most every
// 30 s per user and epoch.
struct UnusableMemo {
  std::string user;
  uint64_t epoch = 0;
  std::chrono::steady_clock::time_point at;
};

class MailCache {
 public:
  using Key = std::array<std::uint8_t, 32>;

  MailCache() = default;
  MailCache(const MailCache&) = delete;
  MailCache& operator=(const MailCache&) = delete;

  DbLanes lanes;
  rt::AsyncMutex<std::optional<OpenDb>> db;
  rt::BlockingMutex<std::optional<UnusableMemo>> unusable_memo;

  bool is_open() {
    auto g = db.try_lock();
    return g && (*g)->has_value();
  }

  uint64_t epoch() const { return m_epoch.load(std::memory_order_seq_cst); }
  // A new scope (a wipe, or a logout that keeps the files): moves the epoch and forgets the
  // removed accounts of the old one. Answers the new epoch.
  uint64_t bump_epoch() {
    std::lock_guard g(m_removed_mu);
    m_removed.clear();
    return m_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  // Marks the account removed and moves the epoch, together. Answers the new epoch.
  uint64_t mark_removed(const std::string& account_id) {
    std::lock_guard g(m_removed_mu);
    m_removed.insert(account_id);
    return m_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  // False for an empty id.
  bool is_removed(const std::string& account_id) const {
    if (account_id.empty()) return false;
    std::lock_guard g(m_removed_mu);
    return m_removed.contains(account_id);
  }
  // Takes the ids out of the removed set when `gen` is the current epoch.
  void forget_removed_accounts(const std::vector<std::string>& ids, uint64_t gen) {
    std::lock_guard g(m_removed_mu);
    if (gen != m_epoch.load(std::memory_order_seq_cst)) return;
    for (const auto& id : ids) m_removed.erase(id);
  }

  // The store key the cache opens its database with; none while the keychain fails.
  void set_key(std::optional<Key> key) {
    std::lock_guard g(m_key_mu);
    m_key = key;
  }
  bool has_key() const {
    std::lock_guard g(m_key_mu);
    return m_key.has_value();
  }
  std::optional<Key> key_snapshot() const {
    std::lock_guard g(m_key_mu);
    return m_key;
  }

  // Attachment files whose deletion failed; emptied by every wipe.
  std::set<std::filesystem::path> stuck_snapshot() const {
    std::lock_guard g(m_stuck_mu);
    return m_stuck;
  }
  void clear_stuck() {
    std::lock_guard g(m_stuck_mu);
    m_stuck.clear();
  }
  void add_stuck(const std::filesystem::path& p) {
    std::lock_guard g(m_stuck_mu);
    m_stuck.insert(p);
  }
  void drop_stuck(const std::filesystem::path& p) {
    std::lock_guard g(m_stuck_mu);
    m_stuck.erase(p);
  }

 private:
  std::atomic<uint64_t> m_epoch{0};
  mutable std::mutex m_key_mu;
  std::optional<Key> m_key;
  mutable std::mutex m_removed_mu;
  std::set<std::string> m_removed;
  mutable std::mutex m_stuck_mu;
  std::set<std::filesystem::path> m_stuck;

 public:
  // Declared last, so it goes first: its wait uses the lanes and the database.
  IdleRelease idle_release;
};

// Wall-clock time in milliseconds since the Unix epoch, 0 when the clock reads earlier. The
// cache stamps its rows with it (the key-value store too, through the same clock).
inline int64_t now_ms() { return rt::unix_now_ms(); }

// Hides younger than this are kept by reads and by the open.
inline constexpr int64_t kHideHoldMs = 120000;
inline int64_t hidden_heal_floor() { return now_ms() - kHideHoldMs; }

}  // namespace mvx::mail
