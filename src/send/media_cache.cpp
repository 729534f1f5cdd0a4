/*
 * Downloaded media is kept in an SQLite table with the time of its last read, and a retention
 * policy is stored as JSON in the same database. Each operation takes m_mu and then calls
 * open_locked, which opens the database on first use and again after a failed attempt. Reads and
 * writes of items treat failures as a miss or as nothing stored, while the policy calls and clean
 * report them. policy() takes m_mu itself, so put and clean call it before they lock. One cache
 * object is shared per client through the slot attached to its sync object.
 */
#include "send/media_cache.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/file_util.h"
#include "platform/runtime/context.h"
#include "sync/client_sync.h"

namespace mvx::send {

namespace fs = std::filesystem;

namespace {

// The check on id allows a single policy row, so writing a policy replaces the one before it. The
// index on last_access serves the expiry and the newest-first walk in clean.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS media (key TEXT PRIMARY KEY, data BLOB NOT NULL, size INTEGER NOT NULL, "
    "last_access INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS media_by_access ON media(last_access);"
    "CREATE TABLE IF NOT EXISTS policy (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL);";

// An unset limit is stored as null, which opt_read turns back into an unset one.
nlohmann::json opt_json(const std::optional<uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
// A missing, null, negative or non-numeric value reads as unset, which means no limit and not the
// default one.
std::optional<uint64_t> opt_read(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The span borrows the bytes, so they must outlive its use.
std::span<const uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Per-client holder, so a new sign-in never reuses the handle of a removed store.
struct CacheSlot {
  std::mutex mu;
  std::shared_ptr<MediaCache> cache;
};

}  // namespace

RetentionPolicy default_retention_policy() {
  return {400ull * 1024 * 1024, 20ull * 1024 * 1024, 60 * kSecondsPerDay, kSecondsPerDay};
}

MediaCache::MediaCache(fs::path db_path) : m_path(std::move(db_path)) {}
MediaCache::~MediaCache() = default;

// Call with m_mu held, because set_clock_for_tests replaces m_now under that lock.
int64_t MediaCache::now() const {
  if (m_now) return m_now();
  return static_cast<int64_t>(app::unix_millis_now() / 1000);
}

void MediaCache::set_clock_for_tests(std::function<int64_t()> now) {
  std::lock_guard g(m_mu);
  m_now = std::move(now);
}

Status MediaCache::open_locked() {
  if (m_db && m_db->is_open()) return ok_status();
  if (auto e = app::ensure_private_dir(m_path.parent_path())) return make_error(*e);
  auto opened = MVX_TRY(db::Database::open(Context::background().with_timeout(std::chrono::seconds(10)), m_path));
  MVX_TRY(opened.journal_mode_wal());
  MVX_TRY(opened.exec(kSchema));
  // The handle is kept only once WAL mode and the schema are in place. A failure before this line
  // leaves m_db unset and the next call starts over.
  m_db = std::move(opened);
  return ok_status();
}

std::optional<std::string> MediaCache::get(std::string_view key) {
  std::lock_guard g(m_mu);
  if (!open_locked()) return std::nullopt;
  auto st = m_db->prepare("SELECT data FROM media WHERE key = ?1");
  if (!st || !st->bind(1, key)) return std::nullopt;
  auto step = st->step();
  if (!step || *step != db::Step::Row) return std::nullopt;
  auto blob = st->column_blob(0);
  std::string out(blob.begin(), blob.end());
  // The bytes are already copied, so a failed update of the access time still answers a hit.
  if (auto touch = m_db->prepare("UPDATE media SET last_access = ?1 WHERE key = ?2"))
    if (touch->bind(1, now()) && touch->bind(2, key)) (void)touch->execute();
  return out;
}

void MediaCache::put(std::string_view key, std::string_view bytes) {
  // This must run before the lock below: policy() locks m_mu, which is not recursive. If the
  // policy can't be read, no size limit applies. An item of exactly the limit is kept.
  auto pol = policy();
  if (pol && pol->max_file_size && bytes.size() > *pol->max_file_size) return;
  std::lock_guard g(m_mu);
  if (!open_locked()) return;
  auto st = m_db->prepare("INSERT OR REPLACE INTO media (key, data, size, last_access) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return;
  if (st->bind(1, key) && st->bind(2, as_span(bytes)) && st->bind(3, static_cast<int64_t>(bytes.size())) &&
      st->bind(4, now()))
    (void)st->execute();
}

Result<RetentionPolicy> MediaCache::policy() {
  std::lock_guard g(m_mu);
  MVX_TRY(open_locked());
  auto st = MVX_TRY(m_db->prepare("SELECT json FROM policy WHERE id = 1"));
  if (MVX_TRY(st.step()) != db::Step::Row) return default_retention_policy();
  // Parsing without exceptions gives a discarded value for broken text. That is no object, so the
  // defaults apply, as they do when no row exists.
  auto j = nlohmann::json::parse(st.column_text(0), nullptr, false);
  if (!j.is_object()) return default_retention_policy();
  return RetentionPolicy{opt_read(j, "max_cache_size"), opt_read(j, "max_file_size"),
                         opt_read(j, "last_access_expiry"), opt_read(j, "cleanup_frequency")};
}

Status MediaCache::set_policy(const RetentionPolicy& p) {
  nlohmann::json j = {{"max_cache_size", opt_json(p.max_cache_size)},
                      {"max_file_size", opt_json(p.max_file_size)},
                      {"last_access_expiry", opt_json(p.last_access_expiry_s)},
                      {"cleanup_frequency", opt_json(p.cleanup_frequency_s)}};
  std::lock_guard g(m_mu);
  MVX_TRY(open_locked());
  auto st = MVX_TRY(m_db->prepare("INSERT OR REPLACE INTO policy (id, json) VALUES (1, ?1)"));
  MVX_TRY(st.bind(1, j.dump()));
  return st.execute();
}

Status MediaCache::clean() {
  const RetentionPolicy p = MVX_TRY(policy());
  std::lock_guard g(m_mu);
  MVX_TRY(open_locked());
  if (p.last_access_expiry_s) {
    // The cap keeps the subtraction below from overflowing, even for an expiry of UINT64_MAX.
    const uint64_t expiry = std::min<uint64_t>(*p.last_access_expiry_s, std::numeric_limits<int64_t>::max() / 2);
    // The comparison includes equality, so an expiry of 0 also removes items read within the
    // current second. Emptying the cache relies on this.
    auto st = MVX_TRY(m_db->prepare("DELETE FROM media WHERE last_access <= ?1"));
    MVX_TRY(st.bind(1, now() - static_cast<int64_t>(expiry)));
    MVX_TRY(st.execute());
  }
  if (p.max_file_size) {
    auto st = MVX_TRY(m_db->prepare("DELETE FROM media WHERE size > ?1"));
    MVX_TRY(st.bind(1, static_cast<int64_t>(std::min<uint64_t>(*p.max_file_size, INT64_MAX))));
    MVX_TRY(st.execute());
  }
  if (p.max_cache_size) {
    // The most recently read first, until what stays fits; the rest goes.
    std::vector<std::string> gone;
    {
      auto st = MVX_TRY(m_db->prepare("SELECT key, size FROM media ORDER BY last_access DESC, key"));
      uint64_t kept = 0;
      while (MVX_TRY(st.step()) == db::Step::Row) {
        const auto size = static_cast<uint64_t>(std::max<int64_t>(0, st.column_int64(1)));
        // An item that doesn't fit is skipped, but smaller, older ones may still stay. With a
        // limit of 100 and sizes 60, 50 and 30 from the newest, 60 and 30 are kept and 50 goes.
        if (kept + size > *p.max_cache_size) gone.push_back(st.column_text(0));
        else kept += size;
      }
    }
    // Deleting starts after the SELECT statement has gone out of scope, so the table isn't changed
    // while it is being read.
    auto del = MVX_TRY(m_db->prepare("DELETE FROM media WHERE key = ?1"));
    for (const auto& key : gone) {
      MVX_TRY(del.bind(1, key));
      MVX_TRY(del.execute());
      del.reset();
    }
  }
  // Deleted rows leave free pages in the database file. The checkpoint moves the log into the
  // database and truncates it, and VACUUM rebuilds the file without those pages.
  MVX_TRY(m_db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  return m_db->exec("VACUUM");
}

std::shared_ptr<MediaCache> media_cache_for(const app::AppHandle& app, const std::shared_ptr<matrix::Client>& client) {
  const fs::path path = app.data_dir() / "matrix-store" / kMediaDbName;
  auto cs = sync::client_sync_for(Context::background(), client);
  // Without a sync object there is no slot to share, so the caller gets a cache object of its own
  // on the same path.
  if (!cs) return std::make_shared<MediaCache>(path);
  auto slot = (*cs)->attachment<CacheSlot>();
  std::lock_guard g(slot->mu);
  if (!slot->cache) slot->cache = std::make_shared<MediaCache>(path);
  return slot->cache;
}

uint64_t media_cache_bytes(const fs::path& store_dir) {
  uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto n = fs::file_size(store_dir / (std::string(kMediaDbName) + suffix), ec);
    if (ec) continue;
    const uint64_t add = static_cast<uint64_t>(n);
    // The test subtracts before adding, so the sum stops at the maximum and doesn't wrap.
    total = total > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max() : total + add;
  }
  return total;
}

}  // namespace mvx::send
