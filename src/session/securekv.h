// The encrypted key-value store of the web UI: one SQLCipher database per user in the data
// directory ("secure-kv-{S}-{H}.sqlite"), keyed with the raw 32-byte store key.
//
// Every statement on the store runs while holding `db`, so access is serialised; the key copy
// and the `migrated` set are plain mutexes held only for a copy or an insert. `epoch` moves on
// every wipe (and when a forced logout retires the session's writes): a write that captured an
// older value does nothing. The wipes move it before they wait for `db`, so a write queued
// behind a wipe sees the move as soon as it gets `db`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/db/database.h"
#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/result.h"

namespace mvx::session {

using StoreKey = std::array<std::uint8_t, 32>;

namespace securekv {

inline constexpr size_t kMaxKeyBytes = 512;
inline constexpr size_t kMaxValueBytes = 4194304;    // 4 MiB
inline constexpr size_t kMaxStoreBytes = 12582912;   // 12 MiB
inline constexpr int64_t kSchemaVersion = 1;

inline constexpr std::string_view kNoKeyText = "secure-kv: нет ключа шифрования";
inline constexpr std::string_view kCipherMissingText = "secure-kv: SQLCipher недоступен (cipher_version пуст)";
inline constexpr std::string_view kKeyLengthText = "secure-kv: недопустимая длина ключа";
inline constexpr std::string_view kStoreFullText = "secure-kv: хранилище заполнено — значение не сохранено";

// The open database of the store.
struct OpenDb {
  std::filesystem::path path;
  db::Database conn;
};

// The answer of a batch write.
struct KvApplyResult {
  bool applied = true;                 // false only when a wipe or forced logout overtook it
  std::vector<std::string> rejected;   // keys refused by a limit, in request order
  bool operator==(const KvApplyResult&) const = default;
  nlohmann::ordered_json to_json() const;
};

// Keys the connection with the raw-key form of "PRAGMA key"; the engine's text on failure.
Status apply_key(db::Database& conn, const StoreKey& key);
// The text of a database error as the store passes it on.
std::string kv_error_text(const Error& e);
// Removes the file and its "-wal", "-shm" and "-journal" companions; a missing one counts as
// removed. Any other failure is logged and makes the answer false (the others are still tried).
bool remove_db_files(const std::filesystem::path& path);
// True when none of the four files exists (a name whose metadata cannot be read counts as absent).
bool files_gone(const std::filesystem::path& path);

// The value-too-large refusal.
std::string value_too_large_text(size_t value_bytes);

}  // namespace securekv

struct SecureKv {
  rt::BlockingMutex<std::set<std::filesystem::path>> migrated;  // mail cache databases whose legacy rows are done
  rt::BlockingMutex<std::optional<StoreKey>> store_key;         // copy of the store key
  rt::AsyncMutex<std::optional<securekv::OpenDb>> db;           // the one open database
  std::atomic<uint64_t> epoch{0};

  SecureKv() = default;
  SecureKv(const SecureKv&) = delete;
  SecureKv& operator=(const SecureKv&) = delete;

  std::optional<StoreKey> key_snapshot() { return *store_key.lock(); }
  void set_key(std::optional<StoreKey> key) { *store_key.lock() = key; }
  uint64_t current_epoch() const { return epoch.load(std::memory_order_seq_cst); }

  // The open connection for `path` in `slot` (the caller holds `db`): the one already open for
  // that path, or a new one, keyed, checked and given its table. On failure the slot keeps
  // what it held.
  static Result<db::Database*> ensure(const Context& ctx, std::optional<securekv::OpenDb>& slot,
                                      const std::filesystem::path& path, const std::optional<StoreKey>& key);

  // The bodies of the commands, after the owner gate. `captured_epoch` is the epoch read before
  // the gate ran; a write that finds it moved does nothing.
  Result<bool> set(const Context& ctx, const std::filesystem::path& path, std::string_view key,
                   std::string_view value, uint64_t captured_epoch);
  Result<securekv::KvApplyResult> set_many(const Context& ctx, const std::filesystem::path& path,
                                           const std::vector<std::pair<std::string, std::string>>& pairs,
                                           uint64_t captured_epoch);
  Status del(const Context& ctx, const std::filesystem::path& path, std::string_view key, uint64_t captured_epoch);
  // Every pair of the store at `path` (created when missing), in the engine's order.
  Result<std::vector<std::pair<std::string, std::string>>> load_all(const Context& ctx,
                                                                    const std::filesystem::path& path);
  // Moves the legacy kv rows of the mail cache database `mail_path` into the store at
  // `store_path`. Never fails: its problems end in diagnostic lines. With `captured_epoch` (read
  // by the caller before its own checks) a wipe at any point since then stops the move;
  // without it the epoch is read just before the store is opened.
  void migrate_from_mail_cache(const Context& ctx, const std::filesystem::path& store_path,
                               const std::filesystem::path& mail_path,
                               std::optional<uint64_t> captured_epoch = std::nullopt);

  // Close the store and delete its files (logout and local reset). Both move `epoch` first.
  bool wipe_current(const Context& ctx);
  bool wipe_path(const Context& ctx, const std::filesystem::path& path);
};

}  // namespace mvx::session
