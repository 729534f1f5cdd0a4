/*
 * Keeps running byte totals of cached message bodies and attachment files, and chooses and carries
 * out evictions by keep rank, lowest first. Triggers adjust the single cache_bytes row as the
 * tables change, so asking for a size does not sum them. The two kinds leave differently: a body
 * is cleared in SQL at once, while a file is first reserved with evicting = 1, which takes it out
 * of files_free but not out of files. A reservation ends in delete_reserved_rows or in
 * release_reserved. Bodies stored without a size count as nothing until backfill_body_bytes_batch
 * has measured them.
 */
#include "mail/cap_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "mail/mail_rows.h"
#include "platform/db/transaction.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The keep rank is the later of the mail's sort key and the last opening: sort key 700 opened at
// 900 ranks 900, never opened 700. Each COALESCE is needed because SQLite's MAX of several values
// is NULL as soon as one of them is. They are macros so that they can be joined into SQL literals.
#define BODY_RANK "MAX(COALESCE(sort_key,0),COALESCE(opened_at,0))"
#define FILE_RANK "MAX(COALESCE(mail_ord,0),COALESCE(opened_at,0))"

Result<int64_t> one_int(db::Database& conn, std::string_view sql) {
  auto st = MVX_TRY(conn.prepare(sql));
  if (MVX_TRY(st.step()) != db::Step::Row) return int64_t{0};
  return st.column_int64(0);
}

// Guards the sums against a negative size in a row, which would make a total shrink as more is
// added.
int64_t nonneg(int64_t v) { return v < 0 ? 0 : v; }

// The CHECK allows one row only, and INSERT OR IGNORE computes it once; later runs keep the totals
// the triggers have maintained. IS NOT compares NULLs as values, so a body going from NULL to 40
// bytes adds 40 and one cleared again subtracts 40. Reserving a 50-byte file leaves `files`
// unchanged and lowers `files_free` by 50; releasing it adds the 50 back.
constexpr std::string_view kByteTotals = R"sql(
CREATE TABLE IF NOT EXISTS cache_bytes (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  bodies INTEGER NOT NULL,
  files INTEGER NOT NULL,
  files_free INTEGER NOT NULL
);
INSERT OR IGNORE INTO cache_bytes (id, bodies, files, files_free) VALUES (1,
  (SELECT COALESCE(SUM(body_bytes),0) FROM messages WHERE body_bytes IS NOT NULL),
  (SELECT COALESCE(SUM(size),0) FROM attachments),
  (SELECT COALESCE(SUM(size),0) FROM attachments WHERE evicting = 0));
CREATE TRIGGER IF NOT EXISTS trg_bytes_messages_ins AFTER INSERT ON messages WHEN NEW.body_bytes IS NOT NULL
  BEGIN UPDATE cache_bytes SET bodies = bodies + NEW.body_bytes WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS trg_bytes_messages_upd AFTER UPDATE OF body_bytes ON messages
  WHEN NEW.body_bytes IS NOT OLD.body_bytes
  BEGIN UPDATE cache_bytes SET bodies = bodies + COALESCE(NEW.body_bytes,0) - COALESCE(OLD.body_bytes,0) WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS trg_bytes_messages_del AFTER DELETE ON messages WHEN OLD.body_bytes IS NOT NULL
  BEGIN UPDATE cache_bytes SET bodies = bodies - OLD.body_bytes WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS trg_bytes_attachments_ins AFTER INSERT ON attachments
  BEGIN UPDATE cache_bytes SET files = files + NEW.size,
    files_free = files_free + CASE WHEN NEW.evicting = 0 THEN NEW.size ELSE 0 END WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS trg_bytes_attachments_upd AFTER UPDATE OF size, evicting ON attachments
  BEGIN UPDATE cache_bytes SET files = files + NEW.size - OLD.size,
    files_free = files_free + CASE WHEN NEW.evicting = 0 THEN NEW.size ELSE 0 END
                            - CASE WHEN OLD.evicting = 0 THEN OLD.size ELSE 0 END WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS trg_bytes_attachments_del AFTER DELETE ON attachments
  BEGIN UPDATE cache_bytes SET files = files - OLD.size,
    files_free = files_free - CASE WHEN OLD.evicting = 0 THEN OLD.size ELSE 0 END WHERE id = 1; END;
)sql";

}  // namespace

// The `messages` and `attachments` tables must exist first, since the sums and triggers name them.
// Running it again changes nothing.
Status install_byte_totals(db::Database& conn) { return conn.exec(kByteTotals); }

Result<int64_t> cached_bytes(db::Database& conn) {
  return one_int(conn, "SELECT bodies + files FROM cache_bytes WHERE id = 1");
}

// An addition overflows only when both operands have the same sign, so the sign of `b` tells which
// end to stop at.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : std::numeric_limits<int64_t>::min();
  return out;
}

// Here the direction is reversed: subtracting a negative `b` can only overflow upwards, so
// sat_sub(0, INT64_MIN) gives kMax.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : std::numeric_limits<int64_t>::min();
  return out;
}

Result<int64_t> bodies_bytes(db::Database& conn) { return one_int(conn, "SELECT bodies FROM cache_bytes WHERE id = 1"); }

// Counts the write-ahead log too, as recent writes may still be there and not in the main file. A
// file that is missing or cannot be read adds 0.
int64_t db_disk_bytes(const fs::path& db_path) {
  int64_t total = 0;
  for (const fs::path& p : {db_path, fs::path(db_path.string() + "-wal")}) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    if (!ec) total = sat_add(total, static_cast<int64_t>(std::min<uintmax_t>(n, static_cast<uintmax_t>(kMax))));
  }
  return total;
}

// Measures one bounded batch of bodies that have no size yet. True means none are left; after
// false the caller has to call again.
Result<bool> backfill_body_bytes_batch(db::Database& conn) {
  std::vector<int64_t> ids;
  {
    // INDEXED BY makes the prepare fail if the index is missing, rather than fall back to a scan
    // of the whole table. The inner block ends this read before the transaction starts.
    auto sel = MVX_TRY(conn.prepare(
        "SELECT rowid FROM messages INDEXED BY idx_messages_body_pending WHERE full_json IS NOT NULL AND body_bytes IS NULL "
        "LIMIT ?1"));
    MVX_TRY(sel.bind(1, kBackfillRows));
    while (MVX_TRY(sel.step()) == db::Step::Row) ids.push_back(sel.column_int64(0));
  }
  if (ids.empty()) return true;
  auto tx = MVX_TRY(db::Transaction::begin(conn));
  // The cast makes length() count bytes; on text it counts characters, so "é" would be 1 and not
  // 2. The WHERE repeats the pending test because the ids were read before the transaction began.
  auto upd = MVX_TRY(conn.prepare(
      "UPDATE messages SET body_bytes = length(CAST(full_json AS BLOB)) "
      "WHERE rowid = ?1 AND full_json IS NOT NULL AND body_bytes IS NULL"));
  auto get = MVX_TRY(conn.prepare("SELECT body_bytes FROM messages WHERE rowid = ?1"));
  int64_t total = 0;
  for (int64_t id : ids) {
    upd.reset();
    MVX_TRY(upd.bind(1, id));
    MVX_TRY(upd.execute());
    if (conn.changes() == 0) continue;  // stored or evicted in the meantime
    get.reset();
    MVX_TRY(get.bind(1, id));
    if (MVX_TRY(get.step()) == db::Step::Row) total = sat_add(total, nonneg(get.column_int64(0)));
    // Tested after the row is done, so a single body larger than the limit still gets measured and
    // the backfill moves on.
    if (total >= kBackfillBytes) break;
  }
  // `get` may still stand on its last row; an unfinished read would keep SQLite's read transaction
  // open past the commit.
  upd = {};
  get = {};
  MVX_TRY(tx.commit());
  auto pending = MVX_TRY(one_int(conn,
                                 "SELECT EXISTS(SELECT 1 FROM messages INDEXED BY idx_messages_body_pending "
                                 "WHERE full_json IS NOT NULL AND body_bytes IS NULL)"));
  return pending == 0;
}

// Tells whether a body with a sort key strictly above `score` has been evicted. EXISTS yields
// exactly one row, so only an error of the step matters.
Result<bool> evicted_above(db::Database& conn, int64_t score) {
  auto st = MVX_TRY(conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM messages INDEXED BY idx_messages_evicted WHERE evicted_bytes IS NOT NULL AND sort_key > ?1)"));
  MVX_TRY(st.bind(1, score));
  MVX_TRY(st.step());
  return st.column_int64(0) != 0;
}

// The bytes eviction could still free, less `subtract`. With bodies 300, files_free 200 and
// subtract 150 it gives 350, or 50 when bodies do not count. A total that cannot be read counts as
// 0, and the result does not go below 0.
int64_t evictable_used(db::Database& conn, int64_t subtract, bool bodies_count) {
  int64_t total = 0;
  if (bodies_count) {
    if (auto b = bodies_bytes(conn); b.ok()) total = nonneg(*b);
  }
  if (auto f = one_int(conn, "SELECT files_free FROM cache_bytes WHERE id = 1"); f.ok())
    total = sat_add(total, nonneg(*f));
  return nonneg(sat_sub(total, subtract));
}

// Answers whether evicting everything ranked strictly below `score` would free `need` bytes,
// without changing anything. Files are summed first, then bodies, each only as far as needed. No
// value means the database failed, which is different from false, "not enough".
std::optional<bool> covers_below(db::Database& conn, int64_t score, int64_t need, const std::set<std::string>& skip) {
  if (need <= 0) return true;
  // Files that cannot be deleted are no room: the walk must reach need + their bytes.
  int64_t skipped = 0;
  if (!skip.empty()) {
    // The same rank and evicting tests as in the walk below, so a skipped file is added to the
    // goal only if the walk will count it as well.
    auto st = conn.prepare("SELECT size FROM attachments WHERE path = ?1 AND evicting = 0 AND " FILE_RANK " < ?2");
    if (!st.ok()) return std::nullopt;
    for (const auto& p : skip) {
      st->reset();
      if (!st->bind(1, p).ok() || !st->bind(2, score).ok()) return std::nullopt;
      auto step = st->step();
      if (!step.ok()) return std::nullopt;
      if (*step == db::Step::Row) skipped = sat_add(skipped, nonneg(st->column_int64(0)));
    }
  }
  const int64_t file_goal = sat_add(need, skipped);
  int64_t files = 0;
  {
    auto st = conn.prepare("SELECT size FROM attachments INDEXED BY idx_attachments_keep WHERE evicting = 0 AND " FILE_RANK
                           " < ?1");
    if (!st.ok() || !st->bind(1, score).ok()) return std::nullopt;
    while (files < file_goal) {
      auto step = st->step();
      if (!step.ok()) return std::nullopt;
      if (*step == db::Step::Done) break;
      files = sat_add(files, nonneg(st->column_int64(0)));
    }
  }
  if (files >= file_goal) return true;
  // What the bodies must still supply. With need 100 and skipped 30 the goal is 130; if the files
  // sum to 90, 60 of them are usable and 40 remain.
  int64_t rest = need - (files - skipped);
  auto st = conn.prepare("SELECT COALESCE(body_bytes,0) FROM messages INDEXED BY idx_messages_keep WHERE full_json IS NOT NULL AND " BODY_RANK
                         " < ?1");
  if (!st.ok() || !st->bind(1, score).ok()) return std::nullopt;
  while (true) {
    auto step = st->step();
    if (!step.ok()) return std::nullopt;
    if (*step == db::Step::Done) return false;
    rest = sat_sub(rest, nonneg(st->column_int64(0)));
    if (rest <= 0) return true;
  }
}

namespace {

// Bound values per IN list, under SQLite's limit of bound parameters.
constexpr size_t kInChunk = 500;

// Binds values[from, from + n) to the parameters 1..n.
template <class T>
bool bind_range(db::Statement& st, const std::vector<T>& values, size_t from, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!st.bind(static_cast<int>(i + 1), values[from + i]).ok()) return false;
  }
  return true;
}

// Bodies and files share this shape so that plan_evict_batch can merge the two lists by rank.
struct Candidate {
  int64_t rowid = 0;  // bodies
  std::string path;   // files
  int64_t rank = 0;
  int64_t size = 0;
};

// The cheapest bodies below `bound`, at most `limit`; `full` when the limit cut the list.
std::vector<Candidate> body_candidates(db::Database& conn, int64_t bound, int64_t limit, bool& full) {
  std::vector<Candidate> out;
  full = false;
  auto st = conn.prepare("SELECT rowid, " BODY_RANK ", COALESCE(body_bytes,0) FROM messages WHERE full_json IS NOT NULL AND " BODY_RANK
                         " < ?1 ORDER BY " BODY_RANK " ASC LIMIT ?2");
  if (!st.ok() || !st->bind(1, bound).ok() || !st->bind(2, limit).ok()) return out;
  while (true) {
    // An error ends the list early and is not reported; the caller works with the candidates read
    // so far.
    auto step = st->step();
    if (!step.ok() || *step == db::Step::Done) break;
    out.push_back({st->column_int64(0), {}, st->column_int64(1), st->column_int64(2)});
  }
  // A table that holds exactly `limit` matching rows also counts as cut, since nothing here shows
  // that it ended.
  full = static_cast<int64_t>(out.size()) == limit;
  return out;
}

// One statement per chunk of rows, not one per row. The eviction's updates cannot break a
// constraint (they clear nullable columns or set a flag, and the byte-total triggers add to
// NOT NULL sums), so they run OR FAIL: a statement that never has to undo itself on a
// conflict gets no statement journal, which would copy every page the statement and its
// triggers touch, encrypted, once more. An I/O error or a full disk still rolls back the
// whole transaction.
bool evict_body_rows(db::Database& conn, const std::vector<int64_t>& ids) {
  bool changed = false;
  db::Statement st;
  size_t prepared_for = 0;  // chunks of the same size share the statement
  // 1200 ids run as 500, 500 and 200, with two prepares. If a chunk fails, the answer still tells
  // whether an earlier one changed rows.
  for (size_t from = 0; from < ids.size(); from += kInChunk) {
    const size_t n = std::min(kInChunk, ids.size() - from);
    if (n != prepared_for) {
      // SQLite evaluates the right-hand sides on the old row, so evicted_bytes receives the size
      // although the same statement clears body_bytes. Clearing it also fires the trigger that
      // lowers the total.
      auto prepared = conn.prepare(
          "UPDATE OR FAIL messages SET full_json = NULL, fetched_full = 0, evicted_bytes = body_bytes, body_bytes = NULL, "
          "opened_at = NULL WHERE rowid IN (" +
          placeholders(n) + ")");
      if (!prepared.ok()) return changed;
      st = std::move(prepared).value();
      prepared_for = n;
    } else {
      st.reset();
    }
    if (!bind_range(st, ids, from, n) || !st.execute().ok()) return changed;
    changed = changed || conn.changes() > 0;
  }
  return changed;
}

// The cheapest files below `ceiling` that are not excluded or skipped, at most kPlanFiles; `full`
// when more may follow in the table.
std::vector<Candidate> file_candidates(db::Database& conn, const std::optional<std::string>& excluded,
                                       const std::set<std::string>& skip, int64_t ceiling, bool& full) {
  std::vector<Candidate> out;
  full = false;
  const std::string sql = fmt::format(
      "SELECT path, " FILE_RANK ", size FROM attachments WHERE evicting = 0{} AND " FILE_RANK " < ? ORDER BY " FILE_RANK
      " ASC LIMIT ?",
      excluded ? " AND path != ?" : "");
  auto st = conn.prepare(sql);
  if (!st.ok()) return out;
  // Skipped paths are filtered out in the loop and not in SQL, so the limit leaves room for them:
  // 3 skipped paths allow kPlanFiles + 3 rows.
  const auto limit = static_cast<int64_t>(skip.size() + kPlanFiles);
  // The parameters are numbered as they occur, since the excluded path takes the first place only
  // when there is one.
  int i = 1;
  if (excluded && !st->bind(i++, *excluded).ok()) return out;
  if (!st->bind(i++, ceiling).ok() || !st->bind(i, limit).ok()) return out;
  int64_t rows = 0;
  while (out.size() < kPlanFiles) {
    auto step = st->step();
    if (!step.ok() || *step == db::Step::Done) break;
    ++rows;
    if (st->column_type(0) != db::ColumnType::Text) continue;
    std::string path = st->column_text(0);
    if (skip.contains(path)) continue;
    out.push_back({0, std::move(path), st->column_int64(1), st->column_int64(2)});
  }
  // Reaching the row limit counts too: the filter may have left fewer than kPlanFiles while more
  // rows follow.
  full = out.size() == kPlanFiles || rows == limit;
  return out;
}

// The candidates were read in this transaction with evicting = 0, so one statement reserves
// them all (OR FAIL as above); a path listed twice is reserved once.
std::vector<std::string> reserve_paths(db::Database& conn, std::vector<std::string> taken) {
  std::vector<std::string> reserved;
  std::set<std::string> seen;
  for (auto& p : taken) {
    if (seen.insert(p).second) reserved.push_back(std::move(p));
  }
  if (reserved.empty()) return reserved;
  auto st = conn.prepare("UPDATE OR FAIL attachments SET evicting = 1 WHERE evicting = 0 AND path IN (" +
                         placeholders(reserved.size()) + ")");
  // On failure no path is returned, so the caller does not go on to delete files on the strength
  // of a reservation that was not made.
  if (!st.ok() || !bind_range(*st, reserved, 0, reserved.size()) || !st->execute().ok()) return {};
  return reserved;
}

}  // namespace

// Clears the lowest-ranked bodies until their sizes reach `need`, including the one that crosses
// it: for 100 and sizes 60, 30, 50 all three go. One call handles at most kEvictBodiesPerCall, so
// true means that something was freed, not that the need was met.
bool evict_bodies(db::Database& conn, int64_t need, int64_t bound) {
  bool full = false;
  std::vector<int64_t> ids;
  int64_t total = 0;
  for (const auto& b : body_candidates(conn, bound, kEvictBodiesPerCall, full)) {
    ids.push_back(b.rowid);
    total = sat_add(total, nonneg(b.size));
    if (total >= need) break;
  }
  return evict_body_rows(conn, ids);
}

// Bodies in the plan are evicted here, whereas files are only reserved. Reserved paths take
// precedence in the answer, even if bodies went in the same call; the caller must then settle each
// path with delete_reserved_rows or release_reserved.
EvictPlan plan_evict_batch(db::Database& conn, const std::optional<std::string>& excluded, const std::set<std::string>& skip,
                           int64_t ceiling, int64_t need, bool bodies_count) {
  bool files_full = false, bodies_full = false;
  const auto files = file_candidates(conn, excluded, skip, ceiling, files_full);
  const auto bodies = bodies_count ? body_candidates(conn, ceiling, kPlanBodies, bodies_full) : std::vector<Candidate>{};
  // One walk in the merged order of keep rank (a body before a file of the same rank) until the
  // need is met. A list that the limit cut ends the walk when it runs out: what follows it in
  // the table is not known to rank below the other list's next entry.
  std::vector<int64_t> body_ids;
  std::vector<std::string> paths;
  size_t i = 0, j = 0;
  int64_t total = 0;
  // The second test takes at least one candidate even when `need` is zero or negative.
  while ((total < need || (body_ids.empty() && paths.empty())) && (i < files.size() || j < bodies.size())) {
    // With bodies ranked 10 and 20 and files ranked 10 and 30, the order is body 10, file 10, body
    // 20, file 30.
    const bool take_body = j < bodies.size() && (i == files.size() || bodies[j].rank <= files[i].rank);
    const Candidate& c = take_body ? bodies[j++] : files[i++];
    if (take_body) {
      body_ids.push_back(c.rowid);
    } else {
      paths.push_back(c.path);
    }
    total = sat_add(total, nonneg(c.size));
    // If the file list was cut at rank 40 and the next body has rank 70, an unread file of rank 50
    // might come before it.
    if ((i == files.size() && files_full) || (j == bodies.size() && bodies_full)) break;
  }
  const bool evicted = evict_body_rows(conn, body_ids);
  auto reserved = reserve_paths(conn, std::move(paths));
  if (!reserved.empty()) return EvictPlan{EvictPlan::Reserved, std::move(reserved)};
  return evicted ? EvictPlan{EvictPlan::BodiesEvicted, {}} : EvictPlan{};
}

// Drops the rows of reserved files. A path in neither list of the result had its row deleted;
// `absent` holds those without a reserved row, and `failed` those of a chunk whose SQL failed.
DeletedRows delete_reserved_rows(db::Database& conn, const std::vector<std::string>& paths) {
  DeletedRows out;
  for (size_t from = 0; from < paths.size(); from += kInChunk) {
    const size_t n = std::min(kInChunk, paths.size() - from);
    const std::string in = placeholders(n);
    std::set<std::string> present;
    bool ok = false;
    // Read before the delete, because afterwards a deleted row could not be told from one that was
    // never there.
    if (auto sel = conn.prepare("SELECT DISTINCT path FROM attachments WHERE evicting = 1 AND path IN (" + in + ")");
        sel.ok() && bind_range(*sel, paths, from, n)) {
      ok = true;
      while (ok) {
        auto step = sel->step();
        ok = step.ok();
        if (!ok || *step == db::Step::Done) break;
        present.insert(sel->column_text(0));
      }
    }
    if (ok) {
      auto del = conn.prepare("DELETE FROM attachments WHERE evicting = 1 AND path IN (" + in + ")");
      ok = del.ok() && bind_range(*del, paths, from, n) && del->execute().ok();
    }
    for (size_t i = from; i < from + n; ++i) {
      // A chunk succeeds or fails as a whole, so one error puts up to kInChunk paths in `failed`.
      if (!ok) {
        out.failed.push_back(paths[i]);
      } else if (!present.contains(paths[i])) {
        out.absent.push_back(paths[i]);
      }
    }
  }
  return out;
}

// Gives up reservations and returns the bytes that become evictable again, which the trigger adds
// back to files_free. A path that fails is logged and left out of the sum, and the others still go
// on.
int64_t release_reserved(db::Database& conn, const std::vector<std::string>& paths) {
  auto sel = conn.prepare("SELECT size FROM attachments WHERE path = ?1");
  auto upd = conn.prepare("UPDATE attachments SET evicting = 0 WHERE path = ?1");
  if (!sel.ok() || !upd.ok()) {
    std::cerr << fmt::format("[mailcache] резерв вытеснения не снять: {}\n", sel.ok() ? upd.error().message : sel.error().message);
    return 0;
  }
  int64_t total = 0;
  for (const auto& p : paths) {
    sel->reset();
    upd->reset();
    int64_t bytes = 0;
    Status s = sel->bind(1, p);
    while (s.ok()) {
      auto step = sel->step();
      if (!step.ok()) {
        s = std::move(step).error();
        break;
      }
      if (*step == db::Step::Done) break;
      bytes = sat_add(bytes, nonneg(sel->column_int64(0)));
    }
    if (s.ok()) s = upd->bind(1, p);
    if (s.ok()) s = upd->execute();
    if (!s.ok()) {
      std::cerr << fmt::format("[mailcache] резерв вытеснения не снять: {}\n", s.error().message);
      continue;
    }
    total = sat_add(total, bytes);
  }
  return total;
}

// Compares the path text only: no link is resolved and the file need not exist. Only a direct
// child passes, so for "/x/att" both "/x/att/oversize/f.pdf" and "/x/att/../y/f.pdf" are refused.
// With no known directory nothing passes.
bool in_attach_dir(const std::optional<fs::path>& dir, const fs::path& file) {
  if (!dir || dir->empty()) return false;
  const fs::path f = file.lexically_normal();
  const fs::path name = f.filename();
  if (name.empty() || name == "." || name == "..") return false;
  fs::path d = dir->lexically_normal();
  // A trailing slash leaves an empty last component; without this step "/x/att/" would not equal
  // the parent "/x/att".
  if (d.filename().empty()) d = d.parent_path();
  return f.parent_path() == d;
}

// Guards a delete whose path comes from a database row. False means the file must be left on disk;
// `what` only labels the log line.
bool row_file_deletable(const std::optional<fs::path>& dir, const fs::path& file, std::string_view what) {
  if (in_attach_dir(dir, file)) return true;
  std::cerr << fmt::format("[mailcache] {}: файл вне каталога вложений не удаляю, забываю строку: {}\n", what,
                           file.string());
  return false;
}

}  // namespace mvx::mail
