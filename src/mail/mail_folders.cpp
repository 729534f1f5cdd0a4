/*
 * Keeps, per account and folder, how far a walk got, whether the folder is covered and when it was
 * last trimmed, and finds or erases the folder's cached rows. Each operation first takes a
 * database lane, Read for queries and Write for changes, then opens the connection; the writers
 * that take `gen` give up when no current connection comes back. Walk patches and the erase meet
 * in folder_sync: the erase stamps `trimmed_at`, and a later patch compares its start time with
 * that stamp. The erase also checks for freshly synced rows twice, because it lets go of the Write
 * lane while deleting files.
 */
#include "mail/mail_folders.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <iostream>

#include "mail/cap_bytes.h"
#include "mail/mail_db.h"
#include "mail/mail_rows.h"
#include "platform/db/transaction.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

// INSERT OR IGNORE + UPDATE of a (account, folder) row of `table`, setting `columns` from the
// values bound after account and folder.
Status upsert_pair(db::Database& conn, std::string_view insert_sql, std::string_view update_sql,
                   const std::string& account, const std::string& folder, int64_t now) {
  // Both statements must number their parameters alike: ?1 account, ?2 folder, ?3 the time. The
  // SQL may use ?3 for several columns, as the erase does for `updated_at` and `trimmed_at`.
  auto ins = MVX_TRY(conn.prepare(insert_sql));
  MVX_TRY(ins.bind(1, account));
  MVX_TRY(ins.bind(2, folder));
  MVX_TRY(ins.bind(3, now));
  MVX_TRY(ins.execute());
  // changes() speaks of the statement just run, so it is read before anything else executes. 0
  // means the row was there already and the insert was ignored; only then is the update needed.
  if (conn.changes() > 0) return ok_status();
  auto upd = MVX_TRY(conn.prepare(update_sql));
  MVX_TRY(upd.bind(1, account));
  MVX_TRY(upd.bind(2, folder));
  MVX_TRY(upd.bind(3, now));
  return upd.execute();
}

Status cover(db::Database& conn, const std::string& account, const std::string& folder, int64_t now) {
  return upsert_pair(conn, "INSERT OR IGNORE INTO folder_coverage (account_id, folder, covered_at) VALUES (?1,?2,?3)",
                     "UPDATE folder_coverage SET covered_at = ?3 WHERE account_id = ?1 AND folder = ?2", account, folder,
                     now);
}

}  // namespace

Result<int64_t> fresh_rows_in_folder(db::Database& conn, const std::string& account_id, const std::string& folder,
                                     int64_t since) {
  // The bound is inclusive: with `since` 1000 a row synced at 1000 counts and one at 999 does not.
  // A row without `synced_at` is not counted as fresh, so it does not hold up an erase.
  auto st = MVX_TRY(conn.prepare(
      "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND folder = ?2 AND synced_at IS NOT NULL AND synced_at >= ?3"));
  MVX_TRY(st.bind(1, account_id));
  MVX_TRY(st.bind(2, folder));
  MVX_TRY(st.bind(3, since));
  MVX_TRY(st.step());
  return st.column_int64(0);
}

// Applies a partial patch: the flags w, a, t, c and r record which fields it really carries, and
// columns without a flag keep their value. A patch that carries nothing usable returns false
// before the lane is taken.
Result<bool> set_folder_sync(const Context& ctx, MailCache& cache, const fs::path& db_path, const std::string& account_id,
                             const std::string& folder, const FolderSyncPatch& patch, uint64_t gen) {
  if (account_id.empty() || folder.empty() || cache.is_removed(account_id)) return false;
  bool w = patch.walked.has_value();
  bool a = patch.walked_at_least.has_value();
  // A negative total counts as not given, so it neither overwrites the stored total nor reopens
  // the folder.
  const bool t = patch.total && *patch.total >= 0;
  bool c = patch.complete.value_or(false);
  const bool r = patch.reopen.value_or(false);
  if (!w && !a && !t && !c && !r) return false;
  // An exact `walked` wins over `walked_at_least` when both are given, and a negative count
  // becomes 0.
  const int64_t p = std::max<int64_t>(0, w ? *patch.walked : a ? *patch.walked_at_least : 0);
  const std::optional<int64_t> total = t ? patch.total : std::nullopt;
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen, &account_id));
  if (!conn) return false;
  auto scope = conn->use_context(ctx);
  const int64_t now = now_ms();
  bool answer = true;
  if (patch.started_at) {
    // A start time in the future is pulled back to now. With now 3000, a start of 5000 becomes
    // 3000, so a trim stamped 3000 still outdates the walk while one stamped 2000 does not.
    const int64_t s = std::min(*patch.started_at, now);
    auto st = MVX_TRY(conn->prepare("SELECT trimmed_at FROM folder_sync WHERE account_id = ?1 AND folder = ?2"));
    MVX_TRY(st.bind(1, account_id));
    MVX_TRY(st.bind(2, folder));
    // A trim in the same millisecond as the start counts as later, since the order of the two
    // cannot be told from the stamps. No row or a null `trimmed_at` means there is no trim to
    // compare with.
    if (MVX_TRY(st.step()) == db::Step::Row && !st.column_is_null(0) && st.column_int64(0) >= std::max<int64_t>(s, 0)) {
      // The walk began before the folder's last trim: its progress is not the folder's.
      if (!t && !r) return false;
      // The total and the reopen request do not depend on the walk's progress, so they are still
      // written; the false answer tells the caller that the progress was dropped.
      w = a = c = false;
      answer = false;
    }
  }
  auto tx = MVX_TRY(db::Transaction::begin(*conn));
  // A new row takes its values straight from the patch, with walked 0 if no progress counts.
  // `reopen` needs no part here: without `complete` the row starts incomplete anyway.
  auto ins = MVX_TRY(conn->prepare(
      "INSERT OR IGNORE INTO folder_sync (account_id, folder, walked, total, complete, updated_at) VALUES (?1,?2,?3,?4,?5,?6)"));
  MVX_TRY(ins.bind(1, account_id));
  MVX_TRY(ins.bind(2, folder));
  MVX_TRY(ins.bind(3, w || a ? p : 0));
  MVX_TRY(ins.bind(4, total));
  MVX_TRY(ins.bind(5, c ? 1 : 0));
  MVX_TRY(ins.bind(6, now));
  MVX_TRY(ins.execute());
  if (conn->changes() == 0) {
    // SQLite evaluates every right-hand side against the old row, so `complete` compares the new
    // total with the stored one. A complete folder with total 100 reopens on a new total of 120
    // but stays complete on 90; with no stored total, `walked` is compared instead. An explicit
    // `complete` wins over `reopen`, and both win over this comparison. `walked_at_least` can only
    // raise the count: stored 50 with 30 stays 50.
    auto upd = MVX_TRY(conn->prepare(
        "UPDATE folder_sync SET "
        "walked = CASE WHEN ?3 THEN ?4 WHEN ?5 THEN MAX(walked, ?4) ELSE walked END, "
        "complete = CASE WHEN ?6 THEN 1 WHEN ?7 THEN 0 "
        "WHEN ?8 AND ?9 > COALESCE(total, walked) THEN 0 ELSE complete END, "
        "total = CASE WHEN ?8 THEN ?9 ELSE total END, "
        "updated_at = ?10 WHERE account_id = ?1 AND folder = ?2"));
    MVX_TRY(upd.bind(1, account_id));
    MVX_TRY(upd.bind(2, folder));
    MVX_TRY(upd.bind(3, w ? 1 : 0));
    MVX_TRY(upd.bind(4, p));
    MVX_TRY(upd.bind(5, a ? 1 : 0));
    MVX_TRY(upd.bind(6, c ? 1 : 0));
    MVX_TRY(upd.bind(7, r ? 1 : 0));
    MVX_TRY(upd.bind(8, t ? 1 : 0));
    MVX_TRY(upd.bind(9, total));
    MVX_TRY(upd.bind(10, now));
    MVX_TRY(upd.execute());
  }
  MVX_TRY(tx.commit());
  return answer;
}

Result<std::map<std::string, FolderSyncOut>> get_folder_sync_many(const Context& ctx, MailCache& cache,
                                                                  const fs::path& db_path, const std::string& folder,
                                                                  const std::vector<std::string>& account_ids,
                                                                  bool with_min_ord) {
  if (folder.empty()) return make_error("состояние папки: пустая папка");
  std::map<std::string, FolderSyncOut> out;
  // Each requested account gets an entry up front, so one without any rows is answered with
  // defaults instead of being absent. The map also folds duplicate ids, and `ids` is then built
  // from its keys.
  for (const auto& id : account_ids) out.emplace(id, FolderSyncOut{});
  if (out.empty()) return out;
  std::vector<std::string> ids;
  for (const auto& [id, _] : out) ids.push_back(id);
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  // One read transaction spans all the queries and chunks, so the sync state, the coverage and the
  // row checks describe the same moment even if a writer commits in between.
  auto tx = MVX_TRY(db::Transaction::begin(*conn, db::TxMode::Deferred));
  const int64_t floor = hidden_heal_floor();
  for (const auto& chunk : chunk_ids(ids)) {
    const std::string in = placeholders(chunk.size());
    // The placeholders are positional, so the SQL passed in must name them in this order: folder,
    // then the floor if `with_floor`, then the ids. Column 0 must be the account id, as it picks
    // the entry that `on_row` fills.
    auto run = [&](const std::string& sql, bool with_floor, auto&& on_row) -> Status {
      auto st = MVX_TRY(conn->prepare(sql));
      int i = 1;
      MVX_TRY(st.bind(i++, folder));
      if (with_floor) MVX_TRY(st.bind(i++, floor));
      for (const auto& id : chunk) MVX_TRY(st.bind(i++, id));
      while (MVX_TRY(st.step()) == db::Step::Row) {
        auto it = out.find(st.column_text(0));
        if (it != out.end()) on_row(st, it->second);
      }
      return ok_status();
    };
    MVX_TRY(run(fmt::format("SELECT account_id, walked, total, complete FROM folder_sync WHERE folder = ? AND account_id IN ({})", in),
                false, [](const db::Statement& st, FolderSyncOut& o) {
                  o.walked = st.column_is_null(1) ? 0 : std::max<int64_t>(0, st.column_int64(1));
                  o.total = st.column_is_null(2) ? std::nullopt : std::optional<int64_t>(st.column_int64(2));
                  o.complete = !st.column_is_null(3) && st.column_int64(3) != 0;
                }));
    MVX_TRY(run(fmt::format("SELECT account_id FROM folder_coverage WHERE folder = ? AND account_id IN ({})", in), false,
                [](const db::Statement&, FolderSyncOut& o) { o.covered = true; }));
    // A row hidden before `floor` counts as present again; one hidden at or after it does not. The
    // minimum query below uses the same condition, so the two agree on which rows exist.
    MVX_TRY(run(fmt::format("SELECT DISTINCT account_id FROM messages WHERE folder = ? AND (hidden_at IS NULL OR hidden_at < ?) "
                            "AND account_id IN ({})",
                            in),
                true, [](const db::Statement&, FolderSyncOut& o) { o.has_rows = true; }));
    // Rows without a sort key are filtered out, so a group holds at least one key and MIN is never
    // null. An account with no such row yields no group and keeps its default `min_ord`.
    if (with_min_ord) {
      MVX_TRY(run(fmt::format("SELECT account_id, MIN(sort_key) FROM messages WHERE folder = ? AND (hidden_at IS NULL OR "
                              "hidden_at < ?) AND account_id IN ({}) AND sort_key IS NOT NULL GROUP BY account_id",
                              in),
                  true, [](const db::Statement& st, FolderSyncOut& o) { o.min_ord = st.column_int64(1); }));
    }
  }
  MVX_TRY(tx.commit());
  return out;
}

Result<bool> mark_folder_covered(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                 const std::string& account_id, const std::string& folder, uint64_t gen) {
  if (cache.is_removed(account_id)) return false;
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen, &account_id));
  if (!conn) return false;
  // A repeated mark only moves `covered_at` forward to the present time; the row itself stays.
  MVX_TRY(cover(*conn, account_id, folder, now_ms()));
  return true;
}

Result<bool> folder_covered(const Context& ctx, MailCache& cache, const fs::path& db_path, const std::string& account_id,
                            const std::string& folder) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  // Only an open failure is an error; a failed query counts as no mark.
  auto st = conn->prepare("SELECT 1 FROM folder_coverage WHERE account_id = ?1 AND folder = ?2");
  if (!st.ok() || !st->bind(1, account_id).ok() || !st->bind(2, folder).ok()) return false;
  auto step = st->step();
  return step.ok() && *step == db::Step::Row;
}

// Erases in two phases. The first, under the Write lane, refuses if fresh rows exist and collects
// the attachment paths; the files are then deleted with no lane held; the second retakes the lane,
// checks again and removes the rows in one transaction. A refusal carries the number of fresh
// rows.
Result<EraseFolderOut> erase_folder(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                    const std::string& account_id, const std::string& folder, int64_t started_at,
                                    uint64_t gen) {
  if (account_id.empty() || folder.empty() || cache.is_removed(account_id)) return EraseFolderOut{};
  std::vector<std::string> paths;
  std::optional<fs::path> attach_dir;
  {
    auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
    db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen, &account_id));
    if (!conn) return EraseFolderOut{};
    // Copied out because the paths are checked against it after `access` has gone at the end of
    // this block.
    attach_dir = access.slot()->attach_dir;
    auto scope = conn->use_context(ctx);
    const int64_t fresh = MVX_TRY(fresh_rows_in_folder(*conn, account_id, folder, started_at));
    if (fresh > 0) return EraseFolderOut{false, 0, fresh};
    auto st = MVX_TRY(conn->prepare(
        "SELECT a.path FROM attachments a JOIN messages m ON m.account_id = a.account_id AND m.id = a.mail_id "
        "WHERE m.account_id = ?1 AND m.folder = ?2"));
    MVX_TRY(st.bind(1, account_id));
    MVX_TRY(st.bind(2, folder));
    while (MVX_TRY(st.step()) == db::Step::Row) paths.push_back(st.column_text(0));
  }
  // Rows naming a file outside the attachment folder lose the row; the file is not ours.
  std::vector<std::string> gone, foreign;
  for (auto& p : paths) {
    if (!row_file_deletable(attach_dir, p, "стирание папки")) {
      foreign.push_back(std::move(p));
      continue;
    }
    std::error_code ec;
    fs::remove(p, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      // Only paths whose file is really gone are collected. A file that could not be deleted stays
      // out of `gone`, so the delete by path below leaves its attachment row as the record of it.
      gone.push_back(p);
    } else {
      std::cerr << "[mailcache] стирание папки: файл вложения не удалён: " << ec.message() << "\n";
    }
  }
  // The lane was free during the deletions, so the account or `gen` may have changed since; both
  // are checked anew before any row is touched.
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen, &account_id));
  if (!conn) return EraseFolderOut{};
  auto scope = conn->use_context(ctx);
  auto tx = MVX_TRY(db::Transaction::begin(*conn));
  // Rows may also have been synced into the folder meanwhile. In that case the messages stay, but
  // the attachment rows of the files already deleted still go, as they would name nothing.
  const int64_t fresh = MVX_TRY(fresh_rows_in_folder(*conn, account_id, folder, started_at));
  if (fresh == 0) {
    // A file written again at a gone path since the deletion belongs to whoever wrote it,
    // unless a row of this folder still names it.
    std::vector<std::string> listed;
    auto still = MVX_TRY(conn->prepare(
        "SELECT EXISTS(SELECT 1 FROM attachments a JOIN messages m ON m.account_id = a.account_id AND m.id = a.mail_id "
        "WHERE a.account_id = ?1 AND a.path = ?2 AND m.folder = ?3)"));
    for (const auto& p : gone) {
      std::error_code ec;
      if (!fs::exists(p, ec)) {
        listed.push_back(p);
        continue;
      }
      // The statement is reused for each path, and SQLite refuses new bindings on a statement that
      // has been stepped until it is reset.
      still.reset();
      MVX_TRY(still.bind(1, account_id));
      MVX_TRY(still.bind(2, p));
      MVX_TRY(still.bind(3, folder));
      MVX_TRY(still.step());
      // No message of this folder names the path any more, so both the new file and its row are
      // left alone.
      if (still.column_int64(0) == 0) continue;
      fs::remove(p, ec);
      if (!ec || ec == std::errc::no_such_file_or_directory) {
        listed.push_back(p);
      } else {
        std::cerr << "[mailcache] стирание папки: перезаписанный файл вложения не удалён: " << ec.message() << "\n";
      }
    }
    gone = std::move(listed);
    // Foreign rows join only when the erase goes ahead; a refused erase leaves them in place.
    gone.insert(gone.end(), foreign.begin(), foreign.end());
  }
  for (const auto& chunk : chunk_ids(gone)) {
    auto del = MVX_TRY(conn->prepare(
        fmt::format("DELETE FROM attachments WHERE account_id = ? AND path IN ({})", placeholders(chunk.size()))));
    int i = 1;
    MVX_TRY(del.bind(i++, account_id));
    for (const auto& p : chunk) MVX_TRY(del.bind(i++, p));
    MVX_TRY(del.execute());
  }
  if (fresh > 0) {
    MVX_TRY(tx.commit());
    return EraseFolderOut{false, 0, fresh};
  }
  auto del = MVX_TRY(conn->prepare("DELETE FROM messages WHERE account_id = ?1 AND folder = ?2"));
  MVX_TRY(del.bind(1, account_id));
  MVX_TRY(del.bind(2, folder));
  MVX_TRY(del.execute());
  // Read at once: the upserts below run their own statements and would replace the count.
  const int64_t erased = conn->changes();
  const int64_t now = now_ms();
  MVX_TRY(cover(*conn, account_id, folder, now));
  // An emptied folder is recorded as fully walked with a total of 0. If a later patch reports a
  // total of 5, then 5 > 0 clears `complete` in set_folder_sync and the folder is open to walking
  // again.
  MVX_TRY(upsert_pair(*conn,
                      "INSERT OR IGNORE INTO folder_sync (account_id, folder, walked, total, complete, updated_at, trimmed_at) "
                      "VALUES (?1,?2,0,0,1,?3,?3)",
                      "UPDATE folder_sync SET walked = 0, total = 0, complete = 1, updated_at = ?3, trimmed_at = ?3 "
                      "WHERE account_id = ?1 AND folder = ?2",
                      account_id, folder, now));
  MVX_TRY(tx.commit());
  return EraseFolderOut{true, erased, 0};
}

}  // namespace mvx::mail

namespace mvx::mail {

// Loads `seen` into a temporary table and selects the folder's rows that are not in it. It only
// names candidates and deletes no message itself, yet takes the Write lane because it fills that
// table.
Result<std::vector<std::string>> reconcile_candidates(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                                      const std::string& account_id, const std::string& folder,
                                                      const std::vector<std::string>& seen, int64_t floor_ord,
                                                      int64_t limit, bool include_below) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  auto tx = MVX_TRY(db::Transaction::begin(*conn));
  // A temporary table lives as long as its connection, so it may already exist from an earlier
  // call; it is emptied first so that old ids cannot hide a candidate.
  MVX_TRY(conn->exec("CREATE TEMP TABLE IF NOT EXISTS _recon_keep (id TEXT PRIMARY KEY); DELETE FROM _recon_keep;"));
  for (const auto& chunk : chunk_ids(seen)) {
    // One "(?)" group per id: a chunk of three gives "(?),(?),(?)". Chunks bound the number of
    // parameters per statement, and OR IGNORE lets `seen` hold duplicates.
    std::string values;
    for (size_t i = 0; i < chunk.size(); ++i) values += i ? ",(?)" : "(?)";
    auto ins = MVX_TRY(conn->prepare("INSERT OR IGNORE INTO _recon_keep (id) VALUES " + values));
    for (size_t i = 0; i < chunk.size(); ++i) MVX_TRY(ins.bind(static_cast<int>(i + 1), chunk[i]));
    MVX_TRY(ins.execute());
  }
  std::vector<std::string> out;
  {
    // A row with a null sort key fails `sort_key > ?3`, so it is returned only with
    // `include_below`. There is no ORDER BY, so when the limit cuts the result, which rows remain
    // is not defined.
    auto st = MVX_TRY(conn->prepare(
        "SELECT id FROM messages WHERE account_id = ?1 AND folder = ?2 AND (?5 OR sort_key > ?3) "
        "AND id NOT IN (SELECT id FROM _recon_keep) LIMIT ?4"));
    MVX_TRY(st.bind(1, account_id));
    MVX_TRY(st.bind(2, folder));
    MVX_TRY(st.bind(3, floor_ord));
    // A `limit` of 5000 is lowered to 2000, while one of 100 stays.
    MVX_TRY(st.bind(4, std::min<int64_t>(limit, kReconcileMax)));
    MVX_TRY(st.bind(5, include_below ? 1 : 0));
    while (MVX_TRY(st.step()) == db::Step::Row) out.push_back(st.column_text(0));
  }
  MVX_TRY(conn->exec("DELETE FROM _recon_keep"));
  MVX_TRY(tx.commit());
  return out;
}

}  // namespace mvx::mail
