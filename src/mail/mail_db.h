// Opening, keying, checking and migrating one user's mail cache database, and the small
// file-removal routines that the wipes, the account removal and the attachment store share.
//
//   auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
//   db::Database* conn = MVX_TRY(access.ensure(ctx, path));
//
// open_and_migrate recreates a file only when it is really not a database under this key
// (the engine's "file is encrypted or is not a database"), or is a plain SQLite file; a busy
// file, an I/O error or a cancelled open is answered as an error and the file stays. A file of
// another schema version is emptied and rebuilt; version 1 gains whatever columns, indexes and
// triggers it lacks and keeps its rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mail/mail_cache.h"
#include "platform/db/database.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

inline constexpr int64_t kSchemaVersion = 1;
inline constexpr std::string_view kCipherMissingText = "SQLCipher недоступен (PRAGMA cipher_version пуст)";
inline constexpr std::string_view kNoKeyText = "кэш почты недоступен (нет ключа)";

// "mail-attach-{rest}" beside a database named "mail-cache-{rest}.sqlite"; none otherwise.
std::optional<std::filesystem::path> attach_dir_for_db(const std::filesystem::path& db_path);
// True only when the file's first 16 bytes are "SQLite format 3" and a zero byte.
bool file_has_plaintext_sqlite_magic(const std::filesystem::path& path);

// The cipher's page size of a cache file: new files get the engine's default (1 KiB), as the
// cache's open sequence (open, raw key, cipher_version, WAL) makes them, so any reader of that
// sequence opens them; files an earlier build made with 4 KiB pages keep theirs. The log is
// copied back into the file once it holds this many bytes of pages.
inline constexpr int kCachePageSize = 1024;
inline constexpr int kWidePageSize = 4096;
inline constexpr int64_t kWalCheckpointBytes = 4 << 20;

// Opens the file (creating it when `create`) with a 5 s busy time-out, keyed when a key is
// given: with the engine's default page size, or else 4 KiB when the file was made with it.
// Refuses an engine without the cipher; a file neither size reads is not a database.
Result<db::Database> open_keyed(const Context& ctx, const std::filesystem::path& path,
                                const std::optional<MailCache::Key>& key, bool create);
// Opens (creating) the file as open_keyed does, in WAL mode.
Result<db::Database> prepare_conn(const Context& ctx, const std::filesystem::path& path,
                                  const std::optional<MailCache::Key>& key);
Result<db::Database> open_and_migrate(const Context& ctx, const std::filesystem::path& path,
                                      const std::optional<MailCache::Key>& key);
// Brings an open connection of schema `version` to the current schema.
Status finish_schema(db::Database& conn, int64_t version);

// The connection for `path` in `slot` (the caller holds the `db` mutex): the open one when it
// is for the same file, else a new one. Without a key nothing is opened.
Result<db::Database*> ensure(const Context& ctx, std::optional<OpenDb>& slot, const std::filesystem::path& path,
                             const std::optional<MailCache::Key>& key);

// A statement kept with the connection, in use: reset, with its bindings cleared, when the use
// ends, so that it holds no read open and no bound text outlives the records it points to.
class [[nodiscard]] KeptStatement {
 public:
  explicit KeptStatement(db::Statement& st) : m_st(&st) {}
  KeptStatement(KeptStatement&& o) noexcept : m_st(std::exchange(o.m_st, nullptr)) {}
  KeptStatement& operator=(KeptStatement&&) = delete;
  ~KeptStatement();
  db::Statement& operator*() const { return *m_st; }
  db::Statement* operator->() const { return m_st; }

 private:
  db::Statement* m_st;
};

// The statement of `sql` on the open connection, prepared at its first use and kept until the
// connection closes. Only for texts the code fixes (the kept set never shrinks); one use of a
// text at a time.
Result<KeptStatement> kept_statement(OpenDb& open, std::string_view sql);

// The file removals; "not found" is never a failure and no failure stops them.
void delete_db_sidecars(const std::filesystem::path& db_path);
void remove_attach_dir(const std::filesystem::path& dir);
// True when the directory is gone afterwards (removed or never there).
bool purge_dir(const std::filesystem::path& dir);

// Both locks of one database phase, taken in order (lane, then connection) and released in
// reverse order when it goes out of scope.
class DbAccess {
 public:
  static Result<DbAccess> take(const Context& ctx, MailCache& cache, Lane lane);
  std::optional<OpenDb>& slot() { return *m_db; }
  // ensure() with the cache's current key.
  Result<db::Database*> ensure(const Context& ctx, const std::filesystem::path& path);
  // ensure() for a write that carries `gen`: null (nothing opened or written) when the epoch
  // is not `gen` before or after the open, or, with an account, when it was reported removed.
  Result<db::Database*> ensure_current(const Context& ctx, const std::filesystem::path& path, uint64_t gen,
                                       const std::string* account = nullptr);

 private:
  // Restarts the cache's idle time (mail_memory.h) as the access ends, after the database and
  // the lane are released.
  class UseMark {
   public:
    explicit UseMark(MailCache& cache) : m_cache(&cache) {}
    UseMark(UseMark&& o) noexcept : m_cache(std::exchange(o.m_cache, nullptr)) {}
    UseMark& operator=(UseMark&& o) noexcept;
    UseMark(const UseMark&) = delete;
    UseMark& operator=(const UseMark&) = delete;
    ~UseMark();

   private:
    MailCache* m_cache;
  };

  DbAccess(MailCache& cache, LanePermit permit, rt::AsyncMutex<std::optional<OpenDb>>::Guard db)
      : m_cache(&cache), m_mark(cache), m_permit(std::move(permit)), m_db(std::move(db)) {}
  MailCache* m_cache;
  UseMark m_mark;       // declared before the permit: ends after it
  LanePermit m_permit;  // declared before the database: released after it
  rt::AsyncMutex<std::optional<OpenDb>>::Guard m_db;
};

// The engine's text of a database error, as the cache passes it on.
std::string db_error_text(const Error& e);

}  // namespace mvx::mail
