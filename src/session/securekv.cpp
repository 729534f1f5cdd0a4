/*
 * Keeps key and value text in an encrypted SQLite database, with one store connection open at a
 * time, and moves older rows into it from the mail cache database. A write takes the `db` lock,
 * compares the caller's captured epoch with the current one, lets `ensure` reuse or open the
 * connection, and runs its statements inside a context scope. The wipes raise the epoch, take the
 * same lock, close the connection and remove the files, so a write still waiting finds its epoch
 * stale and does nothing.
 */
#include "session/securekv.h"

#include <fmt/format.h>

#include <system_error>

#include "app/file_util.h"
#include "app/utf8.h"
#include "platform/db/transaction.h"
#include "platform/runtime/wall_clock.h"

namespace mvx::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv (\n  k TEXT PRIMARY KEY,\n  v TEXT NOT NULL,\n  updated_at INTEGER\n);";
// For text, length() counts characters, so the casts to BLOB make it count bytes, the unit of the
// limits and of std::string::size(). SUM over no rows is NULL, which COALESCE turns into 0.
// Leaving out ?1 keeps the value about to be replaced from counting against its successor.
constexpr std::string_view kUsedWithoutKey =
    "SELECT COALESCE(SUM(length(CAST(k AS BLOB)) + length(CAST(v AS BLOB))), 0) FROM kv WHERE k != ?1";
constexpr std::string_view kUsedAll =
    "SELECT COALESCE(SUM(length(CAST(k AS BLOB)) + length(CAST(v AS BLOB))), 0) FROM kv";
constexpr std::string_view kPairSize = "SELECT length(CAST(k AS BLOB)) + length(CAST(v AS BLOB)) FROM kv WHERE k = ?1";
// The engine (SQLite 3.15) has no ON CONFLICT ... DO UPDATE. The table has no triggers, foreign
// keys or other columns, so replacing the row is the same write.
constexpr std::string_view kUpsert = "INSERT OR REPLACE INTO kv (k, v, updated_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertIfMissing = "INSERT OR IGNORE INTO kv (k, v, updated_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDelete = "DELETE FROM kv WHERE k = ?1";
constexpr std::string_view kSelectAll = "SELECT k, v FROM kv";
constexpr std::string_view kLegacyExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='kv')";
constexpr std::string_view kDropLegacy = "DROP TABLE IF EXISTS kv;";

constexpr Millis kBusyTimeout{5000};

fs::path companion(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

bool exists_now(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// A single integer answer; `key` binds ?1 when given.
Result<int64_t> query_int(db::Database& conn, std::string_view sql, std::optional<std::string_view> key = {}) {
  auto st = MVX_TRY(conn.prepare(sql));
  if (key) MVX_TRY(st.bind(1, *key));
  // The queries passed here are aggregates or an EXISTS, which yield one row even for an empty
  // table, so a missing row is an error and not a zero.
  if (MVX_TRY(st.step()) != db::Step::Row) return Error(ErrorKind::Db, "query gave no row");
  return st.column_int64(0);
}

// For a replacement, `used` must leave out the pair's former size. Reaching the store limit
// exactly is allowed: with 12582000 bytes used, a 12-byte key and a 900-byte value make 12582912
// and fit, while 901 bytes do not. An empty value passes, an empty key does not.
bool fits(size_t used, size_t key_bytes, size_t value_bytes) {
  if (key_bytes == 0 || key_bytes > securekv::kMaxKeyBytes) return false;
  if (value_bytes > securekv::kMaxValueBytes) return false;
  return used + key_bytes + value_bytes <= securekv::kMaxStoreBytes;
}

size_t as_size(int64_t v) { return v < 0 ? 0 : static_cast<size_t>(v); }

// The reset comes first because SQLite refuses new bindings on a statement that has been stepped
// and not reset, and the batch loops reuse one statement for all their rows. Binding all three
// parameters leaves nothing over from the row before.
Status bind_pair(db::Statement& st, std::string_view k, std::string_view v, int64_t now) {
  st.reset();
  MVX_TRY(st.bind(1, k));
  MVX_TRY(st.bind(2, v));
  MVX_TRY(st.bind(3, now));
  return ok_status();
}

Status delete_key(db::Statement& st, std::string_view k) {
  st.reset();
  MVX_TRY(st.bind(1, k));
  return st.execute();
}

}  // namespace

// ---- free helpers ----

namespace securekv {

nlohmann::ordered_json KvApplyResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["applied"] = applied;
  j["rejected"] = rejected;
  return j;
}

Status apply_key(db::Database& conn, const StoreKey& key) { return conn.apply_raw_key(key); }

std::string kv_error_text(const Error& e) { return e.message; }

bool remove_db_files(const fs::path& path) {
  bool all = true;
  // The companions must go too: SQLite could take a leftover journal or WAL for one belonging to a
  // new database of the same name.
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = companion(path, suffix);
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      fmt::print(stderr, "[secure-kv] не удалить {}: {}\n", file.string(), ec.message());
      all = false;
    }
  }
  return all;
}

bool files_gone(const fs::path& path) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    if (exists_now(companion(path, suffix))) return false;
  }
  return true;
}

std::string value_too_large_text(size_t value_bytes) {
  return fmt::format("secure-kv: значение {} Б больше потолка {} Б — не сохранено", value_bytes, kMaxValueBytes);
}

}  // namespace securekv

// ---- opening ----

Result<db::Database*> SecureKv::ensure(const Context& ctx, std::optional<securekv::OpenDb>& slot, const fs::path& path,
                                       const std::optional<StoreKey>& key) {
  // The open connection serves while its file is there; a file removed behind its back would
  // swallow every later write, so that one is opened afresh.
  if (slot && slot->path == path && slot->conn.is_open() && exists_now(path)) return &slot->conn;
  // Checked before opening: a missing key must not leave a new empty file behind.
  if (!key) return make_error(std::string(securekv::kNoKeyText));

  if (!path.parent_path().empty()) (void)app::ensure_private_dir(path.parent_path());  // failure shows at open

  auto opened = db::Database::open(ctx, path, db::OpenOptions{.create = true, .key = std::nullopt, .busy_timeout = kBusyTimeout});
  if (!opened) return std::move(opened).error();
  db::Database conn = std::move(opened).value();
  {
    auto scope = conn.use_context(ctx);
    MVX_TRY(securekv::apply_key(conn, *key));
    auto version_text = conn.cipher_version();
    if (!version_text || version_text->empty()) return make_error(std::string(securekv::kCipherMissingText));
    // The version is read before the journal mode is touched, so that a file this build
    // refuses is left exactly as it was.
    auto version = conn.user_version();
    // SQLCipher takes a key without testing it, so a wrong key or a damaged file shows only at a
    // read such as this one.
    if (!version) {
      return make_error(
          fmt::format("secure-kv: файл не читается ({}) — оставлен как есть", securekv::kv_error_text(version.error())));
    }
    // A new database reports 0 and goes on to be stamped 1 below; a file stamped 2 is refused
    // here.
    if (*version > securekv::kSchemaVersion) {
      return make_error(fmt::format("secure-kv: файл версии {} новее сборки ({}) — оставлен как есть", *version,
                                    securekv::kSchemaVersion));
    }
    (void)conn.journal_mode_wal();  // best effort, like the busy time-out
    conn.set_busy_timeout(kBusyTimeout);
    MVX_TRY(conn.exec(kCreateTable));
    // Stamped after the table exists: if creating it fails, the file keeps its old number and the
    // next open repeats the CREATE, which tolerates an existing table.
    if (*version != securekv::kSchemaVersion) MVX_TRY(conn.set_user_version(securekv::kSchemaVersion));
  }
  slot.reset();  // closes the database held before (another user's)
  slot.emplace(securekv::OpenDb{path, std::move(conn)});
  // The pointer leads into the slot, so it is good only while the caller holds the lock and
  // nothing resets the slot.
  return &slot->conn;
}

// ---- commands ----

Result<bool> SecureKv::set(const Context& ctx, const fs::path& path, std::string_view key, std::string_view value,
                           uint64_t captured_epoch) {
  if (key.empty() || key.size() > securekv::kMaxKeyBytes) return make_error(std::string(securekv::kKeyLengthText));
  if (value.size() > securekv::kMaxValueBytes) return make_error(securekv::value_too_large_text(value.size()));

  auto guard = MVX_TRY(db.lock(ctx));
  // Checked before `ensure`, which would otherwise create the file again after a wipe. False means
  // overtaken; a refusal by a limit is an error instead.
  if (current_epoch() != captured_epoch) return false;
  db::Database* conn = MVX_TRY(ensure(ctx, *guard, path, key_snapshot()));
  // The epoch can move without the lock, so a wipe may have begun while the database was being
  // opened. With 4 captured and 5 current, the value is dropped.
  if (current_epoch() != captured_epoch) return false;
  auto scope = conn->use_context(ctx);

  auto used = query_int(*conn, kUsedWithoutKey, key);
  if (!used) return make_error(fmt::format("secure-kv: не посчитать занятый объём: {}", securekv::kv_error_text(used.error())));
  // With 9 MiB under other keys, replacing a 2 MiB value by another of 2 MiB counts as 11 MiB plus
  // the key, not 13, and passes.
  if (as_size(*used) + key.size() + value.size() > securekv::kMaxStoreBytes) {
    return make_error(std::string(securekv::kStoreFullText));
  }
  auto st = MVX_TRY(conn->prepare(kUpsert));
  MVX_TRY(bind_pair(st, key, value, rt::unix_now_ms()));
  MVX_TRY(st.execute());
  return true;
}

Result<securekv::KvApplyResult> SecureKv::set_many(const Context& ctx, const fs::path& path,
                                                   const std::vector<std::pair<std::string, std::string>>& pairs,
                                                   uint64_t captured_epoch) {
  securekv::KvApplyResult out;
  if (pairs.empty()) return out;  // nothing to write: the database is neither opened nor created

  auto guard = MVX_TRY(db.lock(ctx));
  const securekv::KvApplyResult overtaken{false, {}};
  if (current_epoch() != captured_epoch) return overtaken;
  db::Database* conn = MVX_TRY(ensure(ctx, *guard, path, key_snapshot()));
  if (current_epoch() != captured_epoch) return overtaken;
  auto scope = conn->use_context(ctx);

  auto used_now = query_int(*conn, kUsedAll);
  if (!used_now) {
    return make_error(fmt::format("secure-kv: не посчитать занятый объём: {}", securekv::kv_error_text(used_now.error())));
  }
  size_t used = as_size(*used_now);
  const int64_t now = rt::unix_now_ms();

  // The transaction rolls back on every way out before the commit: no pair of a failed batch stays.
  auto tx = MVX_TRY(db::Transaction::begin(ctx, *conn, db::TxMode::Deferred));
  auto upsert = MVX_TRY(conn->prepare(kUpsert));
  auto size_of = MVX_TRY(conn->prepare(kPairSize));
  for (const auto& [k, v] : pairs) {
    // Rows written earlier in the batch are visible here, so a key given twice is measured against
    // its first value, and the later one wins if it fits. If the lookup fails the old size stays
    // 0, which can only overstate the total and refuse sooner.
    size_t old_size = 0;
    size_of.reset();
    if (size_of.bind(1, k).ok()) {
      auto step = size_of.step();
      if (step.ok() && *step == db::Step::Row) old_size = as_size(size_of.column_int64(0));
    }
    // Guards the unsigned subtraction against wrapping. Example: 1000 used, an old pair of 120, a
    // key of 4 and a value of 200 give a base of 880 and a new total of 1084.
    const size_t base = used >= old_size ? used - old_size : 0;
    if (!fits(base, k.size(), v.size())) {
      // A refused pair leaves the total and any stored value as they were, and a smaller pair
      // later may still fit.
      out.rejected.push_back(k);
      continue;
    }
    MVX_TRY(bind_pair(upsert, k, v, now));
    MVX_TRY(upsert.execute());
    used = base + k.size() + v.size();
  }
  MVX_TRY(tx.commit(ctx));
  return out;
}

Status SecureKv::del(const Context& ctx, const fs::path& path, std::string_view key, uint64_t captured_epoch) {
  auto guard = MVX_TRY(db.lock(ctx));
  if (current_epoch() != captured_epoch) return ok_status();
  if (!exists_now(path)) return ok_status();  // nothing stored yet: no database is created
  db::Database* conn = MVX_TRY(ensure(ctx, *guard, path, key_snapshot()));
  auto scope = conn->use_context(ctx);
  auto st = MVX_TRY(conn->prepare(kDelete));
  MVX_TRY(st.bind(1, key));
  return st.execute();
}

Result<std::vector<std::pair<std::string, std::string>>> SecureKv::load_all(const Context& ctx, const fs::path& path) {
  auto guard = MVX_TRY(db.lock(ctx));
  db::Database* conn = MVX_TRY(ensure(ctx, *guard, path, key_snapshot()));
  auto scope = conn->use_context(ctx);
  auto st = MVX_TRY(conn->prepare(kSelectAll));

  std::vector<std::pair<std::string, std::string>> rows;
  size_t skipped = 0;
  for (;;) {
    // A failed step ends the loop, and the rows after it are neither read nor counted one by one,
    // so the number logged below can be too low.
    auto step = st.step();
    if (!step) {
      ++skipped;  // the rows collected so far are kept
      break;
    }
    if (*step == db::Step::Done) break;
    const bool texts = st.column_type(0) == db::ColumnType::Text && st.column_type(1) == db::ColumnType::Text;
    if (!texts) {
      ++skipped;
      continue;
    }
    std::string k = st.column_text(0);
    std::string v = st.column_text(1);
    // The answer is JSON: text that is not UTF-8 cannot be handed out as it is.
    if (!app::utf8::valid(k) || !app::utf8::valid(v)) {
      ++skipped;
      continue;
    }
    rows.emplace_back(std::move(k), std::move(v));
  }
  if (skipped > 0) {
    fmt::print(stderr, "[secure-kv] 🔴 {} строк(и) не прочитались — отданы как отсутствующие\n", skipped);
  }
  return rows;
}

// ---- the move of legacy rows out of the mail cache database ----

void SecureKv::migrate_from_mail_cache(const Context& ctx, const fs::path& store_path, const fs::path& mail_path,
                                       std::optional<uint64_t> captured_epoch_in) {
  if (!exists_now(mail_path)) return;
  if (migrated.lock()->contains(mail_path)) return;
  // One snapshot keys both databases, so a key changed midway cannot split the move.
  const auto key = key_snapshot();
  if (!key) return;
  const auto remember = [&] { migrated.lock()->insert(mail_path); };

  // A connection of its own, outside the mail cache's lanes; SQLite's locking and the busy
  // time-out sort out contention with the cache's connection.
  auto opened = db::Database::open(ctx, mail_path, db::OpenOptions{.create = false, .key = std::nullopt, .busy_timeout = kBusyTimeout});
  if (!opened) return;
  db::Database mail_db = std::move(opened).value();
  auto mail_scope = mail_db.use_context(ctx);
  if (!securekv::apply_key(mail_db, *key)) return;
  mail_db.set_busy_timeout(kBusyTimeout);

  auto has_table = query_int(mail_db, kLegacyExists);
  if (!has_table || *has_table == 0) {
    remember();
    return;
  }

  // All or nothing: one unreadable row fails the read.
  std::vector<std::pair<std::string, std::string>> legacy;
  {
    Status read = [&]() -> Status {
      auto st = MVX_TRY(mail_db.prepare(kSelectAll));
      while (MVX_TRY(st.step()) == db::Step::Row) {
        if (st.column_type(0) != db::ColumnType::Text || st.column_type(1) != db::ColumnType::Text) {
          return Error(ErrorKind::Db, "Invalid column type");
        }
        legacy.emplace_back(st.column_text(0), st.column_text(1));
      }
      return ok_status();
    }();
    if (!read) {
      fmt::print(stderr, "[secure-kv] legacy-таблицу kv прочитать не удалось ({}) — источник оставлен как есть\n",
                 securekv::kv_error_text(read.error()));
      return;
    }
  }
  if (legacy.empty()) {
    if (auto s = mail_db.exec(kDropLegacy); !s) {
      fmt::print(stderr, "[secure-kv] пустую legacy-таблицу kv не убрать: {}\n", securekv::kv_error_text(s.error()));
    }
    remember();
    return;
  }

  const uint64_t captured_epoch = captured_epoch_in.value_or(current_epoch());
  auto guard = db.lock(ctx);
  if (!guard) {
    fmt::print(stderr,
               "[secure-kv] перенос из кэша почты не удался ({}) — источник НЕ тронут, повторим на следующей гидратации\n",
               guard.error().message);
    return;
  }
  if (current_epoch() != captured_epoch) return;  // wiped: do not recreate the store
  auto conn = ensure(ctx, **guard, store_path, key);
  if (!conn) {
    fmt::print(stderr,
               "[secure-kv] перенос из кэша почты не удался ({}) — источник НЕ тронут, повторим на следующей гидратации\n",
               conn.error().message);
    return;
  }
  if (current_epoch() != captured_epoch) return;
  db::Database& store = **conn;
  auto store_scope = store.use_context(ctx);

  auto used_now = query_int(store, kUsedAll);
  if (!used_now) {
    fmt::print(stderr, "[secure-kv] не посчитать занятый объём ({}) — перенос отложен\n",
               securekv::kv_error_text(used_now.error()));
    return;
  }
  size_t used = as_size(*used_now);
  size_t refused = 0;
  int64_t moved = 0;
  std::vector<std::string> handled;
  Status written = [&]() -> Status {
    const int64_t now = rt::unix_now_ms();
    auto tx = MVX_TRY(db::Transaction::begin(ctx, store, db::TxMode::Deferred));
    auto insert = MVX_TRY(store.prepare(kInsertIfMissing));
    for (const auto& [k, v] : legacy) {
      // Judged as if the pair were new, so in a nearly full store even a key it already holds can
      // be refused and stays behind.
      if (!fits(used, k.size(), v.size())) {
        ++refused;  // stays in the mail cache database
        continue;
      }
      MVX_TRY(bind_pair(insert, k, v, now));
      MVX_TRY(insert.execute());
      const int64_t changed = store.changes();  // 0: the store already had the key, its value stays
      moved += changed;
      if (changed > 0) used += k.size() + v.size();
      // A key the store already had counts as handled too, so its legacy copy is removed as well.
      // With one row inserted, one already present and one too large, `moved` is 1, `handled` has
      // 2 keys and `refused` is 1.
      handled.push_back(k);
    }
    return tx.commit(ctx);
  }();
  if (!written) {
    fmt::print(stderr, "[secure-kv] перенос из кэша почты не записан ({}) — источник НЕ тронут\n",
               securekv::kv_error_text(written.error()));
    return;
  }

  // The source is changed only after the commit. If the process dies in between, the rows exist in
  // both places and the IGNORE insert of the next run passes over them.
  if (refused == 0) {
    if (auto s = mail_db.exec(kDropLegacy); !s) {
      fmt::print(stderr, "[secure-kv] legacy-таблицу kv в кэше почты не убрать ({}) — повторим на следующей гидратации\n",
                 securekv::kv_error_text(s.error()));
    }
  } else {
    int64_t deleted = 0;
    // With some rows refused the table must stay, so the handled keys are deleted one by one. If
    // the statement cannot be prepared, each key logs that error and nothing is deleted.
    auto del = mail_db.prepare(kDelete);
    for (const auto& k : handled) {
      Status s = del ? delete_key(*del, k) : Status(del.error());
      if (!s) {
        fmt::print(stderr, "[secure-kv] строку кэша почты не убрать: {}\n", securekv::kv_error_text(s.error()));
        continue;
      }
      deleted += mail_db.changes();
    }
    fmt::print(stderr,
               "[secure-kv] {} ключ(ей) не влезли в потолки — оставлены в кэше почты, перенесённые ({}) оттуда убраны\n",
               refused, deleted);
  }
  if (moved > 0) fmt::print(stdout, "[secure-kv] перенесено из кэша почты: {} ключ(ей)\n", moved);
  if (refused == 0) remember();  // with rows left behind, the next load tries them again
}

// ---- wipes ----

bool SecureKv::wipe_current(const Context& ctx) {
  epoch.fetch_add(1, std::memory_order_seq_cst);  // before waiting: queued writes see it at once
  auto guard = db.lock(ctx);
  if (!guard) return false;
  std::optional<securekv::OpenDb> open = std::exchange(**guard, std::nullopt);
  // With nothing open no path is known here: the answer is true and no file is touched.
  // `wipe_path` removes a store by its path.
  if (!open) return true;
  // Closed before the files go, because closing a WAL database can still write to it and some
  // platforms refuse to delete an open file.
  open->conn.close();
  return securekv::remove_db_files(open->path);
}

bool SecureKv::wipe_path(const Context& ctx, const fs::path& path) {
  epoch.fetch_add(1, std::memory_order_seq_cst);
  auto guard = db.lock(ctx);
  if (!guard) return false;
  auto& slot = **guard;
  // A store open for another path stays open, yet the epoch is shared, so its pending writes are
  // dropped too.
  if (slot && slot->path == path) {
    slot->conn.close();
    slot.reset();
  }
  return securekv::remove_db_files(path);
}

}  // namespace mvx::session
