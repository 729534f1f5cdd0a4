/*
 * Opens, keys and manages a database connection through a Connection object shared with the
 * statements and context scopes made from it. open() checks the path, opens the handle, installs
 * the callbacks and, when a key is given, proves that the key fits before handing the Database
 * out. Later calls check that the connection is open, then run text through the helpers in detail
 * or prepare a Statement. Contexts are swapped into the shared Connection for a scope, which is
 * how they reach the engine's callbacks.
 */
#include "platform/db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>
#include <string.h>  // explicit_bzero

#include <array>
#include <cctype>
#include <limits>

#include "platform/db/connection.h"

namespace mvx::db {
namespace {

std::string trim(std::string s) {
  // Takes an unsigned char because std::isspace is undefined for negative values, which bytes
  // above 0x7f can be as plain char.
  const auto is_space = [](unsigned char ch) { return std::isspace(ch) != 0; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// Compares the whole message, so an error that already carries a caller's prefix no longer
// matches.
bool is_cipher_unavailable(const Error& e) {
  return e.kind == ErrorKind::Db && e.message == kCipherUnavailable;
}

bool is_not_a_database(const Error& e) {
  return e.kind == ErrorKind::Db && e.message == kNotADatabase;
}

std::string engine_version() { return sqlite3_libversion(); }

// --- ContextScope ---

Database::ContextScope::ContextScope(std::shared_ptr<detail::Connection> c, const Context& ctx)
    : m_conn(std::move(c)) {
  if (m_conn) {
    // The previous context is kept in the scope, so nested scopes must end in reverse order of
    // their creation for the right one to come back.
    m_prev = std::move(m_conn->ctx);
    m_conn->ctx = ctx;
  }
}

Database::ContextScope::ContextScope(ContextScope&& o) noexcept
    : m_conn(std::move(o.m_conn)), m_prev(std::move(o.m_prev)) {
  // A scope that still had its connection after the move would overwrite the installed context
  // when destroyed.
  o.m_conn.reset();
}

Database::ContextScope::~ContextScope() {
  if (m_conn) m_conn->ctx = std::move(m_prev);
}

// --- Database ---

Database& Database::operator=(Database&& o) noexcept {
  // Without this test a self-move would close the connection it is meant to keep.
  if (this != &o) {
    close();
    m_conn = std::move(o.m_conn);
  }
  return *this;
}

Database::~Database() { close(); }

Result<Database> Database::open(const Context& ctx, const std::filesystem::path& path,
                                const OpenOptions& options) {
  // An already ended context stops here, before any file is created.
  MVX_TRY(ctx.check());
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }

  // A database file is ours alone: a new one is made 0600 before SQLite opens it (its
  // journal and WAL files take the database's mode), and none is opened through a symbolic
  // link (this SQLite has no SQLITE_OPEN_NOFOLLOW).
  if (!path.empty() && path != ":memory:" && !path.string().starts_with("file:")) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it to its target.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error(ErrorKind::Db, fmt::format("{}: the database is a symbolic link", path.string()));
    if (options.create && !options.read_only) {
      // O_EXCL creates the file only if it is absent; an existing one makes this call fail and
      // keeps its content and mode. The failure is not reported here, since sqlite3_open_v2 gives
      // its own verdict on the path next.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }

  auto conn = std::make_shared<detail::Connection>();
  conn->busy_timeout = options.busy_timeout;
  const int rc = sqlite3_open_v2(path.c_str(), &conn->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that carries the message, so the error is read
    // before the handle is closed.
    Error err = conn->error(rc);
    conn->close();
    return err;
  }
  // Comes before the first read, so the reads below already obey the busy time-out and the
  // context.
  conn->install_handlers();

  Database db(conn);
  // Declared after db, so on an early return the context is taken off first and then db closes the
  // connection.
  detail::ScopedContext scope(*conn, ctx);
  if (options.key) {
    // The order matters: key, then cipher check, then page size, then the first read. Without a
    // key no read is done here, so an encrypted or foreign file shows up at a later statement.
    MVX_TRY(db.apply_raw_key(*options.key));
    const std::string version = MVX_TRY(db.cipher_version());
    if (version.empty()) return Error(ErrorKind::Db, std::string(kCipherUnavailable));
    if (const auto size = options.cipher_page_size) {
      // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3000 & 2999
      // is not.
      if (*size < 512 || *size > 65536 || (*size & (*size - 1)) != 0)
        return Error(ErrorKind::Db, fmt::format("invalid cipher page size {}", *size));
      MVX_TRY(detail::exec_batch(*conn, fmt::format("PRAGMA cipher_page_size = {}", *size)));
    }
    MVX_TRY(db.validate());
  }
  return db;
}

bool Database::is_open() const { return m_conn && m_conn->db != nullptr; }

void Database::close() {
  if (m_conn) m_conn->close();
}

Status Database::check_open() const {
  if (!is_open()) return detail::closed_error();
  return ok_status();
}

Status Database::apply_raw_key(const Key& key) {
  MVX_TRY(check_open());
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kHead = "PRAGMA key = \"x'";
  static constexpr std::string_view kTail = "'\";";
  // A fixed buffer on the stack: no copies of the key text are left on the heap.
  std::array<char, kHead.size() + 64 + kTail.size() + 1> text{};
  size_t n = 0;
  for (char ch : kHead) text[n++] = ch;
  for (std::uint8_t b : key) {
    // High half first: the byte 0xaf becomes "af".
    text[n++] = kHex[b >> 4];
    text[n++] = kHex[b & 0x0f];
  }
  for (char ch : kTail) text[n++] = ch;
  text[n] = '\0';
  const int rc = sqlite3_exec(m_conn->db, text.data(), nullptr, nullptr, nullptr);
  // Wiped before the result is looked at, so the failing path clears the buffer too.
  // explicit_bzero is used because a compiler may drop a plain memset on a buffer that is not read
  // again.
  explicit_bzero(text.data(), text.size());
  if (rc != SQLITE_OK) return m_conn->error(rc);
  return ok_status();
}

Result<std::string> Database::cipher_version() {
  MVX_TRY(check_open());
  auto v = MVX_TRY(detail::query_text(*m_conn, "PRAGMA cipher_version"));
  // No row and an empty answer both come out as an empty string, which open() takes as a refusal.
  return v ? trim(std::move(*v)) : std::string();
}

Status Database::validate() {
  MVX_TRY(check_open());
  // The count is discarded; what matters is that the query has to read the file, which fails under
  // a wrong key.
  return detail::exec_batch(*m_conn, "SELECT count(*) FROM sqlite_master");
}

// Runs under whatever context is installed at the time, or none; the overload below installs its
// own for the call.
Status Database::exec(std::string_view sql) {
  MVX_TRY(check_open());
  return detail::exec_batch(*m_conn, sql);
}

Status Database::exec(const Context& ctx, std::string_view sql) {
  MVX_TRY(check_open());
  MVX_TRY(ctx.check());
  detail::ScopedContext scope(*m_conn, ctx);
  return detail::exec_batch(*m_conn, sql);
}

Result<Statement> Database::prepare(std::string_view sql) {
  MVX_TRY(check_open());
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error(ErrorKind::Db, "statement too long");
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(m_conn->db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return m_conn->error(rc);
  // White space or comments alone prepare without an error but give no statement.
  if (st == nullptr) return Error(ErrorKind::Db, "empty statement");
  Statement out(m_conn, st);  // finalized on every return below
  // Whatever follows must be empty (white space, ';', comments): a second statement would
  // otherwise be silently ignored.
  const auto rest = static_cast<int>(sql.data() + sql.size() - tail);
  if (rest > 0) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(m_conn->db, tail, rest, &extra, nullptr);
    if (rc != SQLITE_OK) return m_conn->error(rc);
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return Error(ErrorKind::Db, "only one statement can be prepared at a time");
    }
  }
  return out;
}

// On a Database without a connection the scope holds nothing and does nothing.
Database::ContextScope Database::use_context(const Context& ctx) { return ContextScope(m_conn, ctx); }

void Database::set_busy_timeout(Millis timeout) {
  // The busy callback reads this field at each call, so a new value applies without installing the
  // handlers again.
  if (m_conn) m_conn->busy_timeout = timeout;
}

Millis Database::busy_timeout() const { return m_conn ? m_conn->busy_timeout : Millis(0); }

std::int64_t Database::changes() const { return is_open() ? sqlite3_changes(m_conn->db) : 0; }

std::int64_t Database::last_insert_rowid() const {
  return is_open() ? sqlite3_last_insert_rowid(m_conn->db) : 0;
}

// A closed connection also gives false, so false alone does not prove that a transaction is open.
bool Database::autocommit() const { return is_open() && sqlite3_get_autocommit(m_conn->db) != 0; }

Result<std::int64_t> Database::pragma_int(std::string_view name) {
  Statement st = MVX_TRY(prepare(fmt::format("PRAGMA {}", name)));
  const Step s = MVX_TRY(st.step());
  if (s != Step::Row) return Error(ErrorKind::Db, fmt::format("{} gave no row", name));
  return st.column_int64(0);
}

Result<std::int64_t> Database::user_version() { return pragma_int("user_version"); }

Result<std::int64_t> Database::page_size() { return pragma_int("page_size"); }

std::int64_t Database::cache_used_bytes() const {
  if (!is_open()) return 0;
  int current = 0;
  int highwater = 0;
  // The engine requires the high-water argument; its value is not used, and the final 0 leaves
  // that mark unreset.
  if (sqlite3_db_status(m_conn->db, SQLITE_DBSTATUS_CACHE_USED, &current, &highwater, 0) != SQLITE_OK) return 0;
  return current;
}

void Database::release_memory() {
  if (is_open()) (void)sqlite3_db_release_memory(m_conn->db);
}

Status Database::set_user_version(std::int64_t version) {
  MVX_TRY(check_open());
  // The file stores a signed 32-bit number. PRAGMA values cannot be bound; the only text put
  // into this statement is the number formatted here.
  if (version < std::numeric_limits<std::int32_t>::min() ||
      version > std::numeric_limits<std::int32_t>::max()) {
    return Error(ErrorKind::Db, fmt::format("user_version {} out of range", version));
  }
  return detail::exec_batch(*m_conn, fmt::format("PRAGMA user_version = {}", version));
}

Status Database::journal_mode_wal() {
  MVX_TRY(check_open());
  // The engine can decline the switch without an error and answer the mode that stays in force, so
  // the answer itself has to be compared.
  auto mode = MVX_TRY(detail::query_text(*m_conn, "PRAGMA journal_mode=WAL"));
  std::string m = mode ? trim(*mode) : std::string();
  for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (m != "wal") return Error(ErrorKind::Db, fmt::format("journal_mode stays {}", m.empty() ? "unknown" : m));
  return ok_status();
}

}  // namespace mvx::db
