/*
 * Opens a user's mail cache database, brings its schema up to date and hands out the connection
 * under its locks. `DbAccess::take` gets the lane and the connection mutex; `ensure` then reuses
 * the open slot or goes through `open_and_migrate`, which opens the file by way of `prepare_conn`
 * and `open_keyed` and runs the schema steps in one transaction. Writers use `ensure_current`,
 * which also compares the cache's epoch. The file removals serve both the recreation of an
 * unreadable database and the wipes.
 */
#include "mail/mail_db.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "mail/cap_bytes.h"
#include "mail/mail_memory.h"
#include "platform/db/transaction.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

// SQLite drops a table's indexes and triggers with it, so the scripts that follow build them
// afresh.
constexpr std::string_view kDropAll =
    "DROP TABLE IF EXISTS messages; DROP TABLE IF EXISTS attachments; DROP TABLE IF EXISTS folder_coverage; "
    "DROP TABLE IF EXISTS calendar_events; DROP TABLE IF EXISTS folder_sync; DROP TABLE IF EXISTS cache_bytes;";

// IF NOT EXISTS leaves an existing table as it is, even when it lacks a column listed here. A new
// column therefore also needs a `migrate_column` step, and an index on it belongs in a script that
// runs after that step, because creating an index on a missing column fails. `hidden_at` is not in
// this text at all and comes from its step even in a new file.
constexpr std::string_view kCreate = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  account_id TEXT NOT NULL DEFAULT '',
  id TEXT NOT NULL,
  folder TEXT,
  conversation_id TEXT,
  subject TEXT,
  from_name TEXT,
  from_email TEXT,
  preview TEXT,
  ts TEXT,
  is_read INTEGER,
  flagged INTEGER,
  has_attachments INTEGER,
  sort_key INTEGER,
  full_json TEXT,
  fetched_full INTEGER DEFAULT 0,
  accessed_at INTEGER,
  synced_at INTEGER,
  body_bytes INTEGER,
  opened_at INTEGER,
  evicted_bytes INTEGER,
  PRIMARY KEY (account_id, id)
);
CREATE INDEX IF NOT EXISTS idx_messages_folder ON messages(account_id, folder, sort_key DESC);
CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id);
CREATE TABLE IF NOT EXISTS attachments (
  account_id TEXT NOT NULL DEFAULT '',
  mail_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  accessed_at INTEGER,
  evicting INTEGER NOT NULL DEFAULT 0,
  opened_at INTEGER,
  mail_ord INTEGER,
  PRIMARY KEY (account_id, mail_id, idx)
);
CREATE TABLE IF NOT EXISTS folder_coverage (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  covered_at INTEGER,
  PRIMARY KEY (account_id, folder)
);
CREATE TABLE IF NOT EXISTS calendar_events (
  id TEXT PRIMARY KEY,
  start TEXT,
  json TEXT NOT NULL,
  synced_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_calendar_start ON calendar_events(start);
CREATE INDEX IF NOT EXISTS idx_messages_feed ON messages(folder, sort_key DESC, account_id, id);
CREATE TABLE IF NOT EXISTS folder_sync (
  account_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  walked INTEGER NOT NULL DEFAULT 0,
  total INTEGER,
  complete INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER,
  trimmed_at INTEGER,
  PRIMARY KEY (account_id, folder)
);
)sql";

// Holds only the hidden rows, which is what the healing update at the end of `schema_steps`
// searches.
constexpr std::string_view kHiddenIndex =
    "CREATE INDEX IF NOT EXISTS idx_messages_hidden ON messages(hidden_at) WHERE hidden_at IS NOT NULL;";

// The triggers keep `body_bytes` equal to the size of `full_json` whatever statement writes it.
// The cast to BLOB makes length() count bytes and not characters: "да" is 2 characters but 4 bytes
// in UTF-8. IS NOT compares NULLs as equal, so a row without a body causes no extra update. The
// pending index finds bodies that have no size yet, such as those stored before the column was
// added.
constexpr std::string_view kBodyBytes = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_body_bytes ON messages(body_bytes) WHERE body_bytes IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_messages_body_pending ON messages(sort_key)
  WHERE full_json IS NOT NULL AND body_bytes IS NULL;
CREATE TRIGGER IF NOT EXISTS trg_messages_body_bytes_ins AFTER INSERT ON messages
  WHEN NEW.body_bytes IS NOT length(CAST(NEW.full_json AS BLOB))
  BEGIN UPDATE messages SET body_bytes = length(CAST(NEW.full_json AS BLOB)) WHERE rowid = NEW.rowid; END;
CREATE TRIGGER IF NOT EXISTS trg_messages_body_bytes_upd AFTER UPDATE OF full_json ON messages
  WHEN NEW.body_bytes IS NOT length(CAST(NEW.full_json AS BLOB))
  BEGIN UPDATE messages SET body_bytes = length(CAST(NEW.full_json AS BLOB)) WHERE rowid = NEW.rowid; END;
)sql";

// Rows are ordered by the later of the mail's own key and its last opening: `sort_key` 100 and
// `opened_at` 250 give 250, and a mail never opened gives 100. COALESCE is needed because the
// two-argument MAX is NULL when either side is. A query must repeat the same expression for SQLite
// to use these indexes. INDEXED BY fails without its index, so that index is created just before
// the update. The update's second subquery passes over attachments whose mail is absent or has no
// `sort_key`, which it would otherwise rewrite with NULL.
constexpr std::string_view kKeepOrder = R"sql(
DROP INDEX IF EXISTS idx_messages_lru;
DROP INDEX IF EXISTS idx_attachments_lru;
CREATE INDEX IF NOT EXISTS idx_messages_keep ON messages(MAX(COALESCE(sort_key,0),COALESCE(opened_at,0)))
  WHERE full_json IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_messages_evicted ON messages(sort_key) WHERE evicted_bytes IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS trg_messages_evicted_clear AFTER UPDATE OF full_json ON messages
  WHEN NEW.full_json IS NOT NULL AND NEW.evicted_bytes IS NOT NULL
  BEGIN UPDATE messages SET evicted_bytes = NULL WHERE rowid = NEW.rowid; END;
CREATE INDEX IF NOT EXISTS idx_attachments_noord ON attachments(account_id, mail_id) WHERE mail_ord IS NULL;
UPDATE attachments INDEXED BY idx_attachments_noord SET mail_ord = (SELECT m.sort_key FROM messages m
  WHERE m.account_id = attachments.account_id AND m.id = attachments.mail_id)
  WHERE mail_ord IS NULL AND (SELECT m.sort_key FROM messages m
  WHERE m.account_id = attachments.account_id AND m.id = attachments.mail_id) IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_attachments_keep ON attachments(MAX(COALESCE(mail_ord,0),COALESCE(opened_at,0)), size)
  WHERE evicting = 0;
CREATE INDEX IF NOT EXISTS idx_attachments_path ON attachments(path);
)sql";

// `table` and `column` serve only the probe, while `alter` is run as written, so the three must
// agree. The views own nothing; the steps here point to string literals.
struct ColumnStep {
  std::string_view table;
  std::string_view column;
  std::string_view alter;
};

// A column that already exists counts as success. SQLite has no separate code for this case, so
// the message text is matched.
Status add_column_tolerant(db::Database& conn, std::string_view alter) {
  auto s = conn.exec(alter);
  if (s.ok() || s.error().message.find("duplicate column name") != std::string::npos) return ok_status();
  return s;
}

// Adds the column unless a probe that reads it prepares.
Status migrate_column(db::Database& conn, const ColumnStep& step) {
  // Preparing resolves the column name without reading a row. If it fails for another reason, the
  // ALTER runs too and its error is the one reported.
  if (conn.prepare(fmt::format("SELECT {} FROM {} LIMIT 1", step.column, step.table)).ok()) return ok_status();
  return add_column_tolerant(conn, step.alter);
}

// Success is judged by the error code, because `fs::remove` returns false for a file that was not
// there.
bool remove_file(const fs::path& p, std::error_code& ec) {
  fs::remove(p, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return !ec;
}

// Deletes every entry of the directory as a file, then the directory with what is left.
// `file_line` and `dir_line` are the diagnostics of the two stages (an empty one stays quiet).
// A link in the directory's place is removed itself; what it points to is never entered.
bool clear_then_remove(const fs::path& dir, std::string_view file_line, std::string_view dir_line) {
  std::error_code ec;
  // `symlink_status` looks at the link itself and not at its target. A missing directory ends in
  // true whether or not the library reports it as an error here.
  if (const auto st = fs::symlink_status(dir, ec); !ec && st.type() != fs::file_type::directory) {
    std::error_code rm;
    if (remove_file(dir, rm)) return true;
    if (!dir_line.empty()) std::cerr << fmt::format("{}{}: {}\n", dir_line, dir, rm.message());
    return false;
  }
  ec.clear();
  std::vector<fs::path> entries;
  // The entries are collected before any is deleted, since it is unspecified whether a directory
  // iterator notices removals made while it runs.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& entry : entries) {
    std::error_code rm;
    // A subdirectory with content fails here and is logged, but `remove_all` below still takes it,
    // so this failure does not decide the result.
    if (!remove_file(entry, rm)) std::cerr << fmt::format("{}{}: {}\n", file_line, entry, rm.message());
  }
  std::error_code rm;
  fs::remove_all(dir, rm);
  if (rm && rm != std::errc::no_such_file_or_directory) {
    if (!dir_line.empty()) std::cerr << fmt::format("{}{}: {}\n", dir_line, dir, rm.message());
    return false;
  }
  return true;
}

bool is_foreign_file(const Error& e) { return db::is_not_a_database(e); }

}  // namespace

std::string db_error_text(const Error& e) { return e.message; }

// Only the last extension is cut: "mail-cache-a.b.sqlite" gives "mail-attach-a.b". A bare file
// name has no parent path and gives none.
std::optional<fs::path> attach_dir_for_db(const fs::path& db_path) {
  const std::string stem = db_path.stem().string();
  constexpr std::string_view prefix = "mail-cache-";
  if (!stem.starts_with(prefix) || !db_path.has_parent_path()) return std::nullopt;
  return db_path.parent_path() / ("mail-attach-" + stem.substr(prefix.size()));
}

bool file_has_plaintext_sqlite_magic(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  // A missing, empty or shorter file answers false, so a database about to be created is not taken
  // for a plain one.
  if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
  static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  return std::equal(head.begin(), head.end(), kMagic);
}

// Only a keyed open that fails as "not a database" is tried again with the wide pages. Success and
// every other error of the first try are returned at once.
Result<db::Database> open_keyed(const Context& ctx, const fs::path& path, const std::optional<MailCache::Key>& key,
                                bool create) {
  db::OpenOptions options{.create = create, .key = key, .busy_timeout = Millis(5000)};
  // The open sequence sets no page size: a new file has the engine's default pages.
  auto opened = db::Database::open(ctx, path, options);
  if (!key || opened.ok() || !db::is_not_a_database(opened.error())) return opened;
  // A file made while new files had 4 KiB pages keeps them. A read under the other size fails
  // on the first page's check and writes nothing, its log included.
  options.cipher_page_size = kWidePageSize;
  auto wide = db::Database::open(ctx, path, options);
  // Any other error of the second try, such as a busy file, must win over the first one. Returning
  // "not a database" instead would make `open_and_migrate` delete the file. When both sizes fail
  // that way, the first error is answered.
  if (wide.ok() || !db::is_not_a_database(wide.error())) return wide;
  return opened;
}

Result<db::Database> prepare_conn(const Context& ctx, const fs::path& path, const std::optional<MailCache::Key>& key) {
  auto opened = open_keyed(ctx, path, key, true);
  if (!opened.ok()) {
    if (db::is_cipher_unavailable(opened.error())) return Error(ErrorKind::Db, std::string(kCipherMissingText));
    return std::move(opened).error();
  }
  db::Database conn = std::move(opened).value();
  (void)conn.journal_mode_wal();
  // The cache can be refilled from the backend: a commit need not wait for the disk (in WAL
  // mode a crash of the process loses nothing committed; only a power cut can lose the last
  // commits, never the file). 16 MiB of decrypted pages keep the eviction's and the room
  // check's index walks off the disk. The log is copied back into the file (two syncs) once it
  // holds 4 MiB of pages (the engine's default of 1,000 pages is 1 MiB of the cipher's 1 KiB
  // pages, and an eviction that rewrites 10,000 of them would then wait for 20 syncs).
  const int64_t page_size = conn.page_size().value_or(kCachePageSize);
  (void)conn.exec(fmt::format("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; PRAGMA wal_autocheckpoint = {}",
                              kWalCheckpointBytes / std::max<int64_t>(page_size, 512)));
  conn.set_busy_timeout(Millis(5000));
  return conn;
}

Result<db::Database> open_and_migrate(const Context& ctx, const fs::path& path, const std::optional<MailCache::Key>& key) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (key && file_has_plaintext_sqlite_magic(path)) {
    // A plain file where an encrypted one belongs: nothing in it can be trusted or kept.
    delete_db_sidecars(path);
    if (auto dir = attach_dir_for_db(path)) remove_attach_dir(*dir);
  }
  auto first = prepare_conn(ctx, path, key);
  // Stays empty only when the file is not a database under this key, which can show at the open or
  // at this first read. Every other failure returns, so the deletion below is reached in that one
  // case.
  std::optional<int64_t> version;
  if (first.ok()) {
    auto v = first->user_version();
    if (v.ok()) {
      version = *v;
    } else if (!key || !is_foreign_file(v.error())) {
      return std::move(v).error();
    }
  } else if (!key || !is_foreign_file(first.error())) {
    // Busy, I/O trouble, a cancelled open: the file may be fine; keep it.
    return std::move(first).error();
  }
  if (version) {
    db::Database conn = std::move(first).value();
    MVX_TRY(finish_schema(conn, *version));
    return conn;
  }
  // Not a database under this key (another key, or damaged): start again with an empty one.
  if (first.ok()) first->close();
  std::cerr << fmt::format("[mailcache] файл не читается этим ключом — кэш создаётся заново: {}\n", path);
  // The log goes with the file, since a leftover one does not belong to the new database. The
  // connection has to be closed by now.
  delete_db_sidecars(path);
  // The second attempt is the last: its error goes to the caller, with no further deletion.
  db::Database conn = MVX_TRY(prepare_conn(ctx, path, key));
  const int64_t v = MVX_TRY(conn.user_version());
  MVX_TRY(finish_schema(conn, v));
  return conn;
}

Status schema_steps(db::Database& conn, int64_t version);

Status finish_schema(db::Database& conn, int64_t version) {
  // One transaction for all steps: one sync instead of one per statement, and a step that
  // fails leaves the file as it was before the open (the next open runs all steps again).
  auto tx = MVX_TRY(db::Transaction::begin(conn));
  MVX_TRY(schema_steps(conn, version));
  return tx.commit();
}

// All steps run at every open, so each must be harmless when repeated. A new file has
// `user_version` 0, so it takes the drop branch, where IF EXISTS finds nothing, and is then
// stamped with the current version.
Status schema_steps(db::Database& conn, int64_t version) {
  if (version != kSchemaVersion) {
    MVX_TRY(conn.exec(kDropAll));
    MVX_TRY(conn.set_user_version(kSchemaVersion));
  }
  MVX_TRY(conn.exec(kCreate));
  // The probe has to come before the update below, which reads `evicting`. That update clears the
  // marks an earlier run left behind.
  MVX_TRY(migrate_column(conn, {"attachments", "evicting", "ALTER TABLE attachments ADD COLUMN evicting INTEGER NOT NULL DEFAULT 0"}));
  (void)conn.exec("UPDATE attachments SET evicting = 0 WHERE evicting <> 0");
  MVX_TRY(migrate_column(conn, {"messages", "hidden_at", "ALTER TABLE messages ADD COLUMN hidden_at INTEGER"}));
  MVX_TRY(conn.exec(kHiddenIndex));
  MVX_TRY(migrate_column(conn, {"folder_sync", "trimmed_at", "ALTER TABLE folder_sync ADD COLUMN trimmed_at INTEGER"}));
  // The column must exist before `kBodyBytes`, whose indexes and triggers name it.
  MVX_TRY(migrate_column(conn, {"messages", "body_bytes", "ALTER TABLE messages ADD COLUMN body_bytes INTEGER"}));
  MVX_TRY(conn.exec(kBodyBytes));
  // These four columns are all used by `kKeepOrder`, so they are added ahead of it.
  MVX_TRY(migrate_column(conn, {"messages", "opened_at", "ALTER TABLE messages ADD COLUMN opened_at INTEGER"}));
  MVX_TRY(migrate_column(conn, {"attachments", "opened_at", "ALTER TABLE attachments ADD COLUMN opened_at INTEGER"}));
  MVX_TRY(migrate_column(conn, {"messages", "evicted_bytes", "ALTER TABLE messages ADD COLUMN evicted_bytes INTEGER"}));
  MVX_TRY(migrate_column(conn, {"attachments", "mail_ord", "ALTER TABLE attachments ADD COLUMN mail_ord INTEGER"}));
  MVX_TRY(conn.exec(kKeepOrder));
  MVX_TRY(install_byte_totals(conn));
  // Clears hidden marks older than the floor and leaves newer ones. This is best effort: a failure
  // to prepare, bind or run it does not fail the open.
  if (auto heal = conn.prepare("UPDATE messages SET hidden_at = NULL WHERE hidden_at IS NOT NULL AND hidden_at < ?1");
      heal.ok()) {
    if (heal->bind(1, hidden_heal_floor()).ok()) (void)heal->execute();
  }
  return ok_status();
}

// The slot holds one connection, so asking for another path closes the previous one, even if the
// new open then fails. Paths are compared as text after normalising, so "a/./b" matches "a/b" but
// links are not resolved. The key is looked at only when a new connection is needed. The returned
// pointer is good until the slot is next emptied or replaced.
Result<db::Database*> ensure(const Context& ctx, std::optional<OpenDb>& slot, const fs::path& path,
                             const std::optional<MailCache::Key>& key) {
  if (slot && slot->path.lexically_normal() == path.lexically_normal()) return &slot->conn;
  slot.reset();
  if (!key) return Error(ErrorKind::Generic, std::string(kNoKeyText));
  db::Database conn = MVX_TRY(open_and_migrate(ctx, path, key));
  slot.emplace(OpenDb{path, attach_dir_for_db(path), std::move(conn), {}});
  return &slot->conn;
}

// The result refers to the statement stored in `open`, so it must end before that connection is
// closed. A failed prepare stores nothing, and the next call tries again.
Result<KeptStatement> kept_statement(OpenDb& open, std::string_view sql) {
  auto it = open.kept.find(sql);
  if (it == open.kept.end()) {
    db::Statement st = MVX_TRY(open.conn.prepare(sql));
    it = open.kept.emplace(std::string(sql), std::move(st)).first;
  }
  return KeptStatement(it->second);
}

KeptStatement::~KeptStatement() {
  // A moved-from object holds null and must not reset the statement its successor is still using.
  if (m_st == nullptr) return;
  m_st->reset();
  m_st->clear_bindings();
}

void delete_db_sidecars(const fs::path& db_path) {
  // The empty suffix is the database file itself, so this removes more than the side files.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path p = db_path.string() + suffix;
    std::error_code ec;
    if (!remove_file(p, ec)) std::cerr << fmt::format("[mailcache] не удалить {}: {}\n", p, ec.message());
  }
}

void remove_attach_dir(const fs::path& dir) {
  (void)clear_then_remove(dir, "[mailcache] wipe: не удалить файл вложения ", "[mailcache] wipe: не удалить каталог вложений ");
}

// The empty second text keeps a failure to remove the directory out of the log; the caller learns
// of it from the result.
bool purge_dir(const fs::path& dir) { return clear_then_remove(dir, "[mailcache] не удалить ", ""); }

DbAccess::UseMark::~UseMark() {
  if (m_cache) note_mail_db_use(*m_cache);
}

DbAccess::UseMark& DbAccess::UseMark::operator=(UseMark&& o) noexcept {
  if (this != &o) {
    // The access being overwritten ends here, so its use is noted before its pointer is replaced.
    if (m_cache) note_mail_db_use(*m_cache);
    m_cache = std::exchange(o.m_cache, nullptr);
  }
  return *this;
}

// The lane comes first, so a caller waiting for it does not hold the connection mutex. Code that
// takes both must keep this order, or two callers could block each other. If the second wait
// fails, the permit is given back on return.
Result<DbAccess> DbAccess::take(const Context& ctx, MailCache& cache, Lane lane) {
  LanePermit permit = MVX_TRY(cache.lanes.acquire(ctx, lane));
  auto guard = MVX_TRY(cache.db.lock(ctx));
  return DbAccess(cache, std::move(permit), std::move(guard));
}

Result<db::Database*> DbAccess::ensure(const Context& ctx, const fs::path& path) {
  return mail::ensure(ctx, *m_db, path, m_cache->key_snapshot());
}

Result<db::Database*> DbAccess::ensure_current(const Context& ctx, const fs::path& path, uint64_t gen,
                                               const std::string* account) {
  // A stale write stops here without opening the file, which might otherwise be created again
  // after a wipe.
  if (gen != m_cache->epoch()) return nullptr;
  db::Database* conn = MVX_TRY(ensure(ctx, path));
  // The open can take long enough for the epoch to move: a write with `gen` 7 passes the first
  // check, a wipe raises the epoch to 8 meanwhile, and this check answers null. Null is a
  // successful result, so callers must test the pointer as well as the error.
  if (gen != m_cache->epoch() || (account && m_cache->is_removed(*account))) return nullptr;
  return conn;
}

}  // namespace mvx::mail
