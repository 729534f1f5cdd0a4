/*
 * Keeps the client's state in one SQLite table of keys and values, guarded by a lock file and
 * optionally encrypted value by value. Store::open takes the lock, opens the database and lets
 * prepare_schema settle whether a cipher is used; from then on the Store's calls go through Impl,
 * which holds the lock, the connection and the cipher together. Values are sealed just before they
 * are written and opened just after they are read, while keys stay in plain text. One mutex
 * serialises the connection, and the public methods that take a key refuse the one holding the
 * wrapped data key.
 */
#include "platform/matrix/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/db/database.h"
#include "platform/db/statement.h"
#include "platform/db/transaction.h"
#include "platform/matrix/json_util.h"

namespace mvx::matrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCipherKey = "cipher";
// Also part of what each sealed value is authenticated against, so changing this text would make
// existing sealed values fail to open. The SQL statements spell the table name themselves.
constexpr std::string_view kKvTable = "kv";
constexpr std::string_view kSyncTokenKey = "sync_token";
constexpr std::string_view kAccountKey = "account";
constexpr int64_t kSchemaVersion = 1;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Owns the descriptor that carries the flock. It can be moved but not copied, so one object at a
// time closes it.
class LockFile {
 public:
  static Result<LockFile> take(const fs::path& dir) {
    fs::path path = dir / kLockFileName;
    // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and holding
    // the lock on after the Store is gone. O_NOFOLLOW makes the open fail if the lock file is a
    // symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return Error(ErrorKind::Io, fmt::format("cannot open the matrix store lock file {}: {}", path.string(),
                                              std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first because close() may overwrite errno, which decides between Busy and Io below.
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        return Error(ErrorKind::Busy,
                     fmt::format("the matrix store {} is locked by another client ({} is held)", dir.string(),
                                 kLockFileName));
      return Error(ErrorKind::Io, fmt::format("cannot lock the matrix store lock file {}: {}", path.string(),
                                              std::strerror(err)));
    }
    return LockFile(fd);
  }
  // The source is left with -1, so its destructor does not close the descriptor and drop the lock.
  LockFile(LockFile&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  LockFile& operator=(LockFile&&) = delete;
  ~LockFile() {
    if (m_fd >= 0) ::close(m_fd);  // closing the last descriptor releases the flock
  }

 private:
  explicit LockFile(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

Result<bool> table_exists(db::Database& db, std::string_view name) {
  auto st = MVX_TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)"));
  MVX_TRY(st.bind(1, name));
  if (MVX_TRY(st.step()) != db::Step::Row) return false;
  return st.column_int64(0) != 0;
}

// Keeps two outcomes apart: an error means the query failed, an empty optional means there is no
// such row. The bytes come back as stored, without decryption.
Result<std::optional<db::Blob>> read_raw(db::Database& db, std::string_view key) {
  auto st = MVX_TRY(db.prepare("SELECT value FROM kv WHERE key=?1"));
  MVX_TRY(st.bind(1, key));
  if (MVX_TRY(st.step()) != db::Step::Row) return std::optional<db::Blob>();
  return std::optional<db::Blob>(st.column_blob(0));
}

Status write_raw(db::Database& db, std::string_view key, std::span<const uint8_t> value) {
  auto st = MVX_TRY(db.prepare("INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)"));
  MVX_TRY(st.bind(1, key));
  MVX_TRY(st.bind(2, value));
  return st.execute();
}

// Gives database failures a common text and kind. Cancelled and Timeout pass through unchanged so
// callers can still tell them apart, Busy keeps its kind, and the rest become Db. For example,
// "read" with an Io error "disk full" becomes a Db error "matrix store: read: disk full" with the
// Io error as its cause.
Error store_error(std::string_view what, Error cause) {
  if (cause.kind == ErrorKind::Cancelled || cause.kind == ErrorKind::Timeout) return cause;
  ErrorKind kind = cause.kind == ErrorKind::Busy ? ErrorKind::Busy : ErrorKind::Db;
  std::string text = fmt::format("matrix store: {}: {}", what, cause.message);
  return Error(kind, std::move(text)).caused_by(std::move(cause));
}

}  // namespace

// Plain is answered only after the query on kv has succeeded and found no cipher row; each failure
// before that gives Undetermined, so an unreadable store is not reported as unencrypted.
StoreCipherState probe_store_cipher(const fs::path& store_dir) {
  std::error_code ec;
  fs::path path = store_dir / kStateDbFileName;
  if (!fs::is_regular_file(path, ec)) return StoreCipherState::Undetermined;
  db::OpenOptions opts;
  // Without this, probing could leave a new database behind if the file vanished after the check
  // above.
  opts.create = false;
  opts.busy_timeout = Millis(1000);
  auto conn = db::Database::open(Context::background().with_timeout(std::chrono::seconds(5)), path, opts);
  if (!conn) return StoreCipherState::Undetermined;
  auto has_kv = table_exists(*conn, kKvTable);
  if (!has_kv || !*has_kv) return StoreCipherState::Undetermined;
  auto st = conn->prepare("SELECT EXISTS(SELECT 1 FROM kv WHERE key='cipher')");
  if (!st) return StoreCipherState::Undetermined;
  auto step = st->step();
  if (!step || *step != db::Step::Row) return StoreCipherState::Undetermined;
  return st->column_int64(0) != 0 ? StoreCipherState::Encrypted : StoreCipherState::Plain;
}

// Member order matters: members are destroyed in reverse, so the database closes before `lock`
// releases the directory to another Store.
struct Store::Impl {
  fs::path dir;
  LockFile lock;
  std::mutex mu;  // serialises every use of `db`
  db::Database db;
  std::optional<StoreCipher> cipher;

  Result<std::optional<std::string>> get(const Context& ctx, std::string_view key) {
    std::lock_guard g(mu);
    auto scope = db.use_context(ctx);
    auto raw = read_raw(db, key);
    if (!raw) return store_error("read", std::move(raw).error());
    if (!raw->has_value()) return std::optional<std::string>();
    const db::Blob& stored = **raw;
    if (!cipher) return std::optional<std::string>(std::string(stored.begin(), stored.end()));
    // A value that does not open returns the cipher's own Generic error, not a Db error from
    // store_error. The stored bytes can still be read with get_stored().
    Bytes plain = MVX_TRY(cipher->open(kKvTable, key, stored));
    return std::optional<std::string>(std::string(plain.begin(), plain.end()));
  }

  Result<std::optional<std::string>> get_stored(const Context& ctx, std::string_view key) {
    std::lock_guard g(mu);
    auto scope = db.use_context(ctx);
    auto raw = read_raw(db, key);
    if (!raw) return store_error("read", std::move(raw).error());
    if (!raw->has_value()) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*raw)->begin(), (*raw)->end()));
  }

  Status put(const Context& ctx, std::string_view key, std::string_view value) {
    std::lock_guard g(mu);
    auto scope = db.use_context(ctx);
    // The key is sealed in with the value, so a stored value copied to another key will not open
    // there.
    Status s = cipher ? write_raw(db, key, cipher->seal(kKvTable, key, as_bytes(value)))
                      : write_raw(db, key, as_bytes(value));
    if (!s) return store_error("write", std::move(s).error());
    return ok_status();
  }

  Status remove(const Context& ctx, std::string_view key) {
    std::lock_guard g(mu);
    auto scope = db.use_context(ctx);
    auto st = db.prepare("DELETE FROM kv WHERE key=?1");
    if (!st) return store_error("delete", std::move(st).error());
    if (auto s = st->bind(1, key); !s) return store_error("delete", std::move(s).error());
    if (auto s = st->execute(); !s) return store_error("delete", std::move(s).error());
    return ok_status();
  }
};

namespace {

// Creates the schema and settles the cipher row, in one transaction.
Result<std::optional<StoreCipher>> prepare_schema(const Context& ctx, db::Database& db,
                                                  const std::optional<StoreKey>& key) {
  // SQLite reports 0 for a database whose version was never set, so a new file passes this check
  // and is raised to 1 below. A newer schema is refused before anything is written.
  int64_t version = MVX_TRY(db.user_version());
  if (version > kSchemaVersion)
    return Error(ErrorKind::Db, fmt::format("matrix store: its schema version {} is newer than this build ({})",
                                            version, kSchemaVersion));
  auto tx = MVX_TRY(db::Transaction::begin(ctx, db));
  MVX_TRY(db.exec("CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value BLOB)"));
  auto cipher_row = MVX_TRY(read_raw(db, kCipherKey));
  // Counts the rows besides the cipher row, to tell a store already in use without a key from an
  // empty one.
  auto count_st = MVX_TRY(db.prepare("SELECT count(*) FROM kv WHERE key<>'cipher'"));
  MVX_TRY(count_st.step());
  int64_t others = count_st.column_int64(0);

  std::optional<StoreCipher> cipher;
  // With a key, an existing cipher row must unwrap with it. With no cipher row, 3 other rows mean
  // refusal, because those values are in plain text, while 0 rows mean a new data key is made,
  // even if the empty store was first opened without a key. Without a key, a cipher row means
  // refusal, and no row gives a plain store.
  if (key) {
    if (cipher_row) {
      cipher = MVX_TRY(StoreCipher::unwrap(*key, *cipher_row));
    } else if (others > 0) {
      return Error(ErrorKind::Generic,
                   "the matrix store was created without a store key and is not opened with one");
    } else {
      auto [made, row] = MVX_TRY(StoreCipher::create(*key));
      MVX_TRY(write_raw(db, kCipherKey, row));
      cipher = std::move(made);
    }
  } else if (cipher_row) {
    return Error(ErrorKind::Generic, "the matrix store was created with a store key and cannot be opened without it");
  }
  // Committed together with the table and the cipher row, so the version is not raised without
  // them.
  if (version < kSchemaVersion) MVX_TRY(db.set_user_version(kSchemaVersion));
  MVX_TRY(tx.commit(ctx));
  return cipher;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const Context& ctx, const fs::path& store_dir,
                                           const std::optional<StoreKey>& store_key) {
  MVX_TRY(ctx.check());
  std::error_code ec;
  fs::create_directories(store_dir, ec);
  if (ec)
    return Error(ErrorKind::Io, fmt::format("cannot create the matrix store directory {}: {}", store_dir.string(),
                                            ec.message()));
  // Taken before the database is touched, so a second opener gets Busy without changing the
  // journal mode or the schema.
  LockFile lock = MVX_TRY(LockFile::take(store_dir));

  auto conn = db::Database::open(ctx, store_dir / kStateDbFileName);
  if (!conn) return store_error("open", std::move(conn).error());
  db::Database db = std::move(conn).value();
  if (auto s = db.journal_mode_wal(); !s) return store_error("journal mode", std::move(s).error());
  auto cipher = prepare_schema(ctx, db, store_key);
  if (!cipher) {
    Error e = std::move(cipher).error();
    // Generic covers the key mismatches from prepare_schema, whose texts are complete already;
    // wrapping them would turn them into Db errors and hide that the key is the problem.
    if (e.kind == ErrorKind::Generic || e.kind == ErrorKind::Cancelled || e.kind == ErrorKind::Timeout) return e;
    return store_error("schema", std::move(e));
  }
  // The initialisers follow the member order of Impl; the {} builds the mutex in place, as it can
  // be neither copied nor moved.
  std::unique_ptr<Impl> impl(new Impl{store_dir, std::move(lock), {}, std::move(db), std::move(cipher).value()});
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here because deleting m_impl needs the full Impl, which the header only declares.
Store::~Store() = default;

const fs::path& Store::directory() const { return m_impl->dir; }
bool Store::encrypted() const { return m_impl->cipher.has_value(); }

Status Store::put(const Context& ctx, std::string_view key, std::string_view value) {
  // Overwriting this row would lose the wrapped data key, and with it every sealed value.
  if (key == kCipherKey) return Error(ErrorKind::Generic, "matrix store: the key 'cipher' is reserved");
  return m_impl->put(ctx, key, value);
}

Result<std::optional<std::string>> Store::get(const Context& ctx, std::string_view key) {
  if (key == kCipherKey) return Error(ErrorKind::Generic, "matrix store: the key 'cipher' is reserved");
  return m_impl->get(ctx, key);
}

Result<std::optional<std::string>> Store::get_stored(const Context& ctx, std::string_view key) {
  if (key == kCipherKey) return Error(ErrorKind::Generic, "matrix store: the key 'cipher' is reserved");
  return m_impl->get_stored(ctx, key);
}

Status Store::remove(const Context& ctx, std::string_view key) {
  if (key == kCipherKey) return Error(ErrorKind::Generic, "matrix store: the key 'cipher' is reserved");
  return m_impl->remove(ctx, key);
}

Status Store::save_sync_token(const Context& ctx, std::string_view token) {
  // Uses the same table as put(), so a caller's own value under "sync_token" would replace this
  // one; "account" is shared in the same way.
  return m_impl->put(ctx, kSyncTokenKey, token);
}

Result<std::optional<std::string>> Store::sync_token(const Context& ctx) { return m_impl->get(ctx, kSyncTokenKey); }

Status Store::save_account(const Context& ctx, const StoreAccount& account) {
  Json j = {{"user_id", account.user_id}, {"device_id", account.device_id}};
  return m_impl->put(ctx, kAccountKey, dump_json(j));
}

Result<std::optional<StoreAccount>> Store::account(const Context& ctx) {
  auto text = MVX_TRY(m_impl->get(ctx, kAccountKey));
  // No record yet is a normal answer; a record lacking either id is an error.
  if (!text) return std::optional<StoreAccount>();
  Json j = MVX_TRY(parse_json(*text, "matrix store account"));
  auto user = string_member(j, "user_id");
  auto device = string_member(j, "device_id");
  if (!user || !device) return Error(ErrorKind::Parse, "matrix store: the account record is damaged");
  return std::optional<StoreAccount>(StoreAccount{*user, *device});
}

// --- batch access (used by the sync layer) ---

Status Store::write_batch(const Context& ctx, const std::vector<KvWrite>& writes) {
  // Checked before the transaction begins, so a batch naming the reserved key writes nothing.
  for (const auto& w : writes)
    if (w.key == kCipherKey) return Error(ErrorKind::Generic, "matrix store: the key 'cipher' is reserved");
  Impl& im = *m_impl;
  // Held for the whole batch. Impl::put and Impl::remove must not be called from here, since they
  // lock the same non-recursive mutex.
  std::lock_guard g(im.mu);
  auto scope = im.db.use_context(ctx);
  // A lambda, so that each early return from MVX_TRY still passes through store_error below.
  auto run = [&]() -> Status {
    auto tx = MVX_TRY(db::Transaction::begin(ctx, im.db));
    auto put = MVX_TRY(im.db.prepare("INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)"));
    auto del = MVX_TRY(im.db.prepare("DELETE FROM kv WHERE key=?1"));
    // Writes apply in order, so the last one for a key wins: putting "a" and then removing it
    // leaves no "a". Both statements are prepared once and reset before each use.
    for (const auto& w : writes) {
      if (w.value) {
        put.reset();
        MVX_TRY(put.bind(1, w.key));
        if (im.cipher) {
          MVX_TRY(put.bind(2, im.cipher->seal(kKvTable, w.key, as_bytes(*w.value))));
        } else {
          MVX_TRY(put.bind(2, as_bytes(*w.value)));
        }
        MVX_TRY(put.execute());
      } else {
        del.reset();
        MVX_TRY(del.bind(1, w.key));
        MVX_TRY(del.execute());
      }
    }
    return tx.commit(ctx);
  };
  Status s = run();
  if (!s) return store_error("batch write", std::move(s).error());
  return ok_status();
}

Result<std::vector<std::string>> Store::keys_with_prefix(const Context& ctx, std::string_view prefix) {
  Impl& im = *m_impl;
  std::lock_guard g(im.mu);
  auto scope = im.db.use_context(ctx);
  auto run = [&]() -> Result<std::vector<std::string>> {
    // substr() compares bytes, so prefixes with LIKE wildcards need no escaping.
    auto st = MVX_TRY(im.db.prepare("SELECT key FROM kv WHERE substr(key, 1, ?2) = ?1 ORDER BY key"));
    MVX_TRY(st.bind(1, prefix));
    MVX_TRY(st.bind(2, static_cast<int64_t>(prefix.size())));
    std::vector<std::string> keys;
    while (MVX_TRY(st.step()) == db::Step::Row) {
      std::string key = st.column_text(0);
      // A prefix such as "ci" also matches the reserved row, which get() would refuse.
      if (key != kCipherKey) keys.push_back(std::move(key));
    }
    return keys;
  };
  auto r = run();
  if (!r) return store_error("key listing", std::move(r).error());
  return std::move(r).value();
}

// --- end of batch access ---

}  // namespace mvx::matrix
