/*
 * Changes or deletes message rows picked by id. Both writers drop repeated ids, take a lane
 * through DbAccess, get the connection for `gen`, and run their chunks of ids in one transaction;
 * a null connection ends the call with nothing written. patch_rows also reports the folder its
 * rows share, through folder_of_rows. remove_local collects the folders it deletes from and then
 * clears the coverage of those left empty.
 */
#include "mail/mail_patch.h"

#include <fmt/format.h>

#include <set>

#include "mail/mail_db.h"
#include "mail/mail_rows.h"
#include "platform/db/transaction.h"

namespace mvx::mail {

namespace fs = std::filesystem;

std::vector<std::string> unique_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// An error here is not passed on: it becomes "*", so a failed look-up does not stop the patch that
// asked. An id with no row adds nothing: with one id in "A" and one not found, the answer is "A".
std::string folder_of_rows(db::Database& conn, const std::string& account_id, const std::vector<std::string>& ids) {
  std::set<std::string> folders;
  for (const auto& chunk : chunk_ids(ids)) {
    // Neither DISTINCT nor a condition on folder: either leads the planner to the folder index
    // and a scan of the whole account instead of one key look-up per id.
    auto st = conn.prepare(
        fmt::format("SELECT folder FROM messages WHERE account_id = ? AND id IN ({})", placeholders(chunk.size())));
    if (!st.ok() || !st->bind(1, account_id).ok()) return "*";
    // Parameter 1 is the account, so the first id is parameter 2.
    for (size_t i = 0; i < chunk.size(); ++i)
      if (!st->bind(static_cast<int>(i + 2), chunk[i]).ok()) return "*";
    while (true) {
      auto step = st->step();
      if (!step.ok()) return "*";
      if (*step == db::Step::Done) break;
      // Rows without a folder (NULL or "") name none.
      if (st->column_type(0) == db::ColumnType::Null) continue;
      if (st->column_type(0) != db::ColumnType::Text) return "*";
      if (std::string folder = st->column_text(0); !folder.empty()) folders.insert(std::move(folder));
    }
    // A second folder settles the answer, so the remaining chunks are not queried.
    if (folders.size() > 1) return "*";
  }
  return folders.size() == 1 ? *folders.begin() : "*";
}

Result<PatchRowsOut> patch_rows(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                const std::string& account_id, const std::vector<std::string>& given_ids,
                                const RowPatch& patch, uint64_t gen) {
  const std::vector<std::string> ids = unique_ids(given_ids);
  if (ids.empty() || cache.is_removed(account_id)) return PatchRowsOut{};
  // Checked after the empty list: a move with neither ids nor a folder returns the empty result,
  // not this error.
  if (patch.kind == RowPatch::Kind::Move && patch.folder.empty()) return make_error(std::string(kMoveWithoutFolder));
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Ui));
  db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen, &account_id));
  if (!conn) return PatchRowsOut{};
  auto scope = conn->use_context(ctx);
  PatchRowsOut out;
  // A move gets "*" without a look-up, as it touches the folders the rows leave and the one they
  // enter.
  out.folder = patch.kind == RowPatch::Kind::Move ? "*" : folder_of_rows(*conn, account_id, ids);
  // Read once, so the rows of every chunk carry the same time.
  const int64_t now = now_ms();
  std::string columns;
  // Only fixed text goes into the SQL. The number of "?" in each case must match the binds of the
  // same case in the loop below.
  switch (patch.kind) {
    case RowPatch::Kind::Read: columns = "is_read = ?"; break;
    case RowPatch::Kind::Flagged: columns = "flagged = ?"; break;
    case RowPatch::Kind::Hide: columns = "hidden_at = ?, synced_at = ?"; break;
    case RowPatch::Kind::Unhide: columns = "hidden_at = NULL"; break;
    case RowPatch::Kind::Move: columns = "folder = ?, hidden_at = NULL, synced_at = ?"; break;
  }
  auto tx = MVX_TRY(db::Transaction::begin(*conn));
  for (const auto& chunk : chunk_ids(ids)) {
    auto st = MVX_TRY(conn->prepare(
        fmt::format("UPDATE messages SET {} WHERE account_id = ? AND id IN ({})", columns, placeholders(chunk.size()))));
    // Numbers follow the "?" from left to right: the SET values, the account, then the ids. Hide
    // binds the time as 1 and 2, the account as 3 and the ids from 4; Unhide has no values, so its
    // account is 1.
    int i = 1;
    switch (patch.kind) {
      case RowPatch::Kind::Read:
      case RowPatch::Kind::Flagged: MVX_TRY(st.bind(i++, patch.value ? 1 : 0)); break;
      case RowPatch::Kind::Hide:
        MVX_TRY(st.bind(i++, now));
        MVX_TRY(st.bind(i++, now));
        break;
      case RowPatch::Kind::Unhide: break;
      case RowPatch::Kind::Move:
        MVX_TRY(st.bind(i++, patch.folder));
        MVX_TRY(st.bind(i++, now));
        break;
    }
    MVX_TRY(st.bind(i++, account_id));
    for (const auto& id : chunk) MVX_TRY(st.bind(i++, id));
    MVX_TRY(st.execute());
    // The count covers the latest statement only, so it is added up chunk by chunk.
    out.affected += conn->changes();
  }
  MVX_TRY(tx.commit());
  // Set only once the commit has succeeded.
  out.applied = true;
  return out;
}

Result<bool> remove_local(const Context& ctx, MailCache& cache, const fs::path& db_path, const std::string& account_id,
                          std::string_view ids_json, const std::optional<std::string>& folder,
                          const std::optional<std::string>& except_folder, uint64_t gen) {
  const std::vector<std::string> ids = unique_ids(MVX_TRY(read_id_list(ids_json)));
  if (ids.empty()) return true;
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen));
  if (!conn) return false;
  auto scope = conn->use_context(ctx);
  std::string suffix;
  // "+folder": the key look-up per id, not a scan of the folder index (see folder_of_rows).
  if (folder) suffix += " AND +folder = ?";
  // The NULL test is needed: in SQL a comparison of NULL with <> is not true, so rows without a
  // folder would otherwise be left in place.
  if (except_folder) suffix += " AND (folder IS NULL OR folder <> ?)";
  auto tx = MVX_TRY(db::Transaction::begin(*conn));
  std::set<std::string> touched;
  for (const auto& chunk : chunk_ids(ids)) {
    // Used for both the SELECT and the DELETE, so they pick the same rows. The order must follow
    // the WHERE text and then `suffix`: with two ids and both filters, the account is 1, the ids 2
    // and 3, `folder` 4 and `except_folder` 5.
    auto bind_all = [&](db::Statement& st) -> Status {
      int i = 1;
      MVX_TRY(st.bind(i++, account_id));
      for (const auto& id : chunk) MVX_TRY(st.bind(i++, id));
      if (folder) MVX_TRY(st.bind(i++, *folder));
      if (except_folder) MVX_TRY(st.bind(i++, *except_folder));
      return ok_status();
    };
    const std::string where = fmt::format("WHERE account_id = ? AND id IN ({}){}", placeholders(chunk.size()), suffix);
    // Must run before the DELETE: afterwards the rows can no longer tell which folders they were
    // in.
    auto sel = MVX_TRY(conn->prepare("SELECT folder FROM messages " + where));
    MVX_TRY(bind_all(sel));
    while (MVX_TRY(sel.step()) == db::Step::Row)
      if (!sel.column_is_null(0)) touched.insert(sel.column_text(0));
    auto del = MVX_TRY(conn->prepare("DELETE FROM messages " + where));
    MVX_TRY(bind_all(del));
    MVX_TRY(del.execute());
  }
  // Run after the last chunk, so the counts see the whole removal and a folder met in several
  // chunks is counted once.
  auto count = MVX_TRY(conn->prepare("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND folder = ?2"));
  auto uncover = MVX_TRY(conn->prepare("DELETE FROM folder_coverage WHERE account_id = ?1 AND folder = ?2"));
  for (const auto& f : touched) {
    // A statement that has been stepped must be reset before it takes new binds.
    count.reset();
    MVX_TRY(count.bind(1, account_id));
    MVX_TRY(count.bind(2, f));
    if (MVX_TRY(count.step()) == db::Step::Row && count.column_int64(0) == 0) {
      uncover.reset();
      MVX_TRY(uncover.bind(1, account_id));
      MVX_TRY(uncover.bind(2, f));
      MVX_TRY(uncover.execute());
    }
  }
  // The deleted rows and the dropped coverage become visible together.
  MVX_TRY(tx.commit());
  return true;
}

}  // namespace mvx::mail
