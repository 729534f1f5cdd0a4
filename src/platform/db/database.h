// Database: one connection to an SQLCipher database file.
//
// The engine is SQLCipher 3.4 over SQLite 3.15. Its dialect has no UPSERT
// (ON CONFLICT DO UPDATE), no RETURNING, no json1 and no window functions. Write an upsert as
// "INSERT OR IGNORE" followed by "UPDATE" inside one Transaction (INSERT OR REPLACE deletes
// and re-inserts: the rowid changes and ON DELETE cascades fire); read generated ids with
// last_insert_rowid() and affected rows with changes(); do JSON work in C++.
//
// Encryption. A 32-byte key is applied in SQLCipher's raw-key form (no key derivation). A
// wrong key, or no key on an encrypted file, is not noticed when keying: it shows up at the
// first read as ErrorKind::Db "file is encrypted or is not a database" (is_not_a_database()).
// open() with a key therefore keys, requires a non-empty "PRAGMA cipher_version" (a plain
// SQLite linked by mistake would ignore the key and write plaintext; that refusal is
// kCipherUnavailable, see is_cipher_unavailable()) and reads the schema once to prove the key.
// Callers that key an already-open connection do the same steps with apply_raw_key(),
// cipher_version() and validate().
//
// Threads. A Database is used by one thread at a time (callers serialise access, typically
// with the mutex of the slot that holds it). The connection is opened in the engine's
// serialized mode anyway. Database is move-only; its statements must be used on the thread
// that uses it.
//
// Cancellation. While a context is installed (open(), the exec()/Transaction overloads that
// take one, or a use_context() scope around a step loop), a cancelled or expired context
// interrupts the engine's work, and a wait for a lock held by another connection gives up,
// with the context's error (ErrorKind::Cancelled / ErrorKind::Timeout). Without a context
// nothing interrupts; lock waits last up to the busy time-out.
//
// Errors carry the engine's text as their message. SQLITE_BUSY and SQLITE_LOCKED (a lock
// still held by another connection after the busy time-out) are ErrorKind::Busy; every other
// engine failure is ErrorKind::Db.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/statement.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::db {

namespace detail {
struct Connection;
}

using Key = std::array<std::uint8_t, 32>;

// The refusal when SQLCipher's "PRAGMA cipher_version" answers nothing (the engine in use
// would not encrypt). Callers put their own prefix in front.
inline constexpr std::string_view kCipherUnavailable = "SQLCipher недоступен (cipher_version пуст)";
// The engine's text for a file it cannot read: a wrong key, a missing key, or not a database.
inline constexpr std::string_view kNotADatabase = "file is encrypted or is not a database";

bool is_cipher_unavailable(const Error& e);
bool is_not_a_database(const Error& e);

// The version of the SQLite engine this layer runs on ("3.15.2" for SQLCipher 3.4.1).
std::string engine_version();

struct OpenOptions {
  bool create = true;      // create the file when it does not exist (ignored with read_only)
  bool read_only = false;
  std::optional<Key> key;  // none: a plain, unencrypted database
  Millis busy_timeout{5000};
  // With a key: the cipher's page size in bytes (a power of two from 512 to 65,536), set before
  // the first read. A file is read only with the size it was made with: another one makes it
  // "not a database" under the key. None: SQLCipher's default, 1,024.
  std::optional<int> cipher_page_size = std::nullopt;
};

enum class TxMode { Deferred, Immediate, Exclusive };

class Database {
 public:
  // Installs a context on the connection until the scope ends (the previous one is restored).
  class [[nodiscard]] ContextScope {
   public:
    ContextScope(ContextScope&&) noexcept;
    ContextScope& operator=(ContextScope&&) = delete;
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    ~ContextScope();

   private:
    friend class Database;
    ContextScope(std::shared_ptr<detail::Connection> c, const Context& ctx);
    std::shared_ptr<detail::Connection> m_conn;
    std::optional<Context> m_prev;
  };

  Database() = default;
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (or creates) the database at `path` (":memory:" for a private in-memory one).
  // With a key: keys it, refuses with kCipherUnavailable when "PRAGMA cipher_version" is
  // empty, and validates the key with a read of the schema (wrong key: is_not_a_database()).
  // The context bounds the open, including lock waits while validating.
  static Result<Database> open(const Context& ctx, const std::filesystem::path& path,
                               const OpenOptions& options = {});

  bool is_open() const;
  // Closes the connection (also done by the destructor). Statements still alive fail after it.
  void close();

  // Keys the connection with the raw 32-byte key ("PRAGMA key" with the x'…' literal of 64
  // lower-case hex digits). Must come before the first read of the file. The key text is
  // wiped from memory afterwards.
  Status apply_raw_key(const Key& key);
  // The answer of "PRAGMA cipher_version", trimmed; empty when the engine gives none.
  Result<std::string> cipher_version();
  // Reads the schema ("SELECT count(*) FROM sqlite_master"): fails when the key is wrong or
  // missing, or the file is not a database.
  Status validate();

  // Runs a batch of statements separated by ';'; rows are discarded.
  Status exec(std::string_view sql);
  Status exec(const Context& ctx, std::string_view sql);
  // Prepares exactly one statement (trailing text other than ';' and white space is refused).
  Result<Statement> prepare(std::string_view sql);

  ContextScope use_context(const Context& ctx);

  // Sets how long a statement waits for a lock held by another connection before it fails
  // with ErrorKind::Busy.
  void set_busy_timeout(Millis timeout);
  Millis busy_timeout() const;

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True outside an explicit transaction.
  bool autocommit() const;

  // "PRAGMA user_version": the schema version stored in the file.
  Result<std::int64_t> user_version();
  // "PRAGMA page_size": the size in bytes of the file's pages (the cipher's, when keyed).
  Result<std::int64_t> page_size();
  Status set_user_version(std::int64_t version);
  // Switches to write-ahead logging; fails when the engine answers another mode (an
  // in-memory database stays "memory").
  Status journal_mode_wal();

  // Bytes the connection's page cache holds now (its pages and their headers).
  std::int64_t cache_used_bytes() const;
  // Gives back the page cache's unused pages (all of them outside a transaction); the next
  // reads fetch them from the file again. Nothing changes in the file.
  void release_memory();

 private:
  friend class Transaction;
  explicit Database(std::shared_ptr<detail::Connection> c) : m_conn(std::move(c)) {}
  Status check_open() const;
  // The one integer a "PRAGMA {name}" answers.
  Result<std::int64_t> pragma_int(std::string_view name);

  std::shared_ptr<detail::Connection> m_conn;
};

}  // namespace mvx::db
