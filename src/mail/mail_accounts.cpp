/*
 * Lists the accounts that own cached rows, and removes one account with its rows and attachment
 * files. A removal first marks the account in the cache so that late writers stand down, then
 * reads the attachment paths, deletes the files while holding no lane, and deletes the rows in a
 * second database turn. Paths whose files could not be deleted pass from the file step to the row
 * step, which spares their rows so that a later removal finds those files again.
 */
#include "mail/mail_accounts.h"

#include "mail/attach_files.h"

#include <fmt/format.h>

#include <set>

#include "mail/attach_files.h"
#include "mail/cap_bytes.h"
#include "mail/mail_db.h"
#include "platform/db/transaction.h"

namespace mvx::mail {

namespace fs = std::filesystem;

Result<std::vector<std::string>> cached_accounts(const Context& ctx, MailCache& cache, const fs::path& db_path) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  // UNION drops duplicates across the four tables, so an account with both messages and
  // folder_sync rows comes back once. The `<> ''` tests drop NULL ids too, since a comparison with
  // NULL does not count as true.
  auto st = MVX_TRY(conn->prepare(
      "SELECT account_id FROM messages WHERE account_id <> '' UNION SELECT account_id FROM attachments WHERE account_id <> '' "
      "UNION SELECT account_id FROM folder_coverage WHERE account_id <> '' UNION SELECT account_id FROM folder_sync "
      "WHERE account_id <> ''"));
  std::vector<std::string> ids;
  while (true) {
    auto step = st.step();
    if (!step.ok() || *step == db::Step::Done) break;
    // A blob would pass the SQL test, so the stored type is checked before the value is taken as
    // an id.
    if (st.column_type(0) != db::ColumnType::Text) continue;
    std::string id = st.column_text(0);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

namespace {

// Deletes the account's attachment rows except those of `kept`. With more kept paths than one
// statement may bind, the rows are deleted one by one after reading them.
Status delete_attachment_rows(db::Database& conn, const std::string& account_id, const std::vector<std::string>& kept) {
  if (kept.empty()) {
    auto st = MVX_TRY(conn.prepare("DELETE FROM attachments WHERE account_id = ?"));
    MVX_TRY(st.bind(1, account_id));
    return st.execute();
  }
  // The account id takes one placeholder: 399 kept paths make 400 bound values, just at the limit,
  // while 400 paths would make 401 and go row by row below.
  if (kept.size() < kMaxBoundIds) {
    std::string sql = "DELETE FROM attachments WHERE account_id = ? AND path NOT IN (";
    for (size_t i = 0; i < kept.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto st = MVX_TRY(conn.prepare(sql));
    MVX_TRY(st.bind(1, account_id));
    // Placeholders count from 1 and the account id has the first, so kept[0] binds to 2.
    for (size_t i = 0; i < kept.size(); ++i) MVX_TRY(st.bind(static_cast<int>(i + 2), kept[i]));
    return st.execute();
  }
  const std::set<std::string> keep(kept.begin(), kept.end());
  // Collected first, with the select closed by its block before any delete runs: SQLite does not
  // define whether a running select still meets rows changed under it.
  std::vector<std::string> doomed;
  {
    auto sel = MVX_TRY(conn.prepare("SELECT path FROM attachments WHERE account_id = ?"));
    MVX_TRY(sel.bind(1, account_id));
    while (MVX_TRY(sel.step()) == db::Step::Row) {
      std::string p = sel.column_text(0);
      if (!keep.contains(p)) doomed.push_back(std::move(p));
    }
  }
  auto del = MVX_TRY(conn.prepare("DELETE FROM attachments WHERE account_id = ? AND path = ?"));
  for (const auto& p : doomed) {
    // SQLite refuses new bindings on a statement that has run until it is reset.
    del.reset();
    MVX_TRY(del.bind(1, account_id));
    MVX_TRY(del.bind(2, p));
    MVX_TRY(del.execute());
  }
  return ok_status();
}

// `sql` must have the account id as its one placeholder.
Status exec_for_account(db::Database& conn, std::string_view sql, const std::string& account_id) {
  auto st = MVX_TRY(conn.prepare(sql));
  MVX_TRY(st.bind(1, account_id));
  return st.execute();
}

}  // namespace

Status remove_account(const Context& ctx, MailCache& cache, const std::string& account_id, const fs::path& db_path,
                      const fs::path& attach_dir) {
  // Must come before the first wait for a lane, so that a writer already queued finds the account
  // removed or its `gen` outdated when its turn comes.
  cache.mark_removed(account_id);
  std::vector<std::string> paths;
  {
    auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
    db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
    auto scope = conn->use_context(ctx);
    auto st = MVX_TRY(conn->prepare("SELECT path FROM attachments WHERE account_id = ?"));
    MVX_TRY(st.bind(1, account_id));
    while (MVX_TRY(st.step()) == db::Step::Row) {
      if (st.column_type(0) == db::ColumnType::Text) paths.push_back(st.column_text(0));
    }
  }
  std::vector<std::string> kept;
  const std::optional<fs::path> dir(attach_dir);
  for (const auto& p : paths) {
    if (!row_file_deletable(dir, p, "удаление ящика")) continue;  // the row goes, the file stays
    std::error_code ec;
    fs::remove(p, ec);
    // A file that is already gone counts as deleted. This lets a repeated removal succeed after
    // the row phase failed, when rows still name files the first run deleted.
    if (ec && ec != std::errc::no_such_file_or_directory) kept.push_back(p);
  }
  {
    auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
    db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
    // The four deletes take effect together at the commit, so an error in one of them does not
    // leave the account half removed.
    auto tx = MVX_TRY(db::Transaction::begin(ctx, *conn));
    MVX_TRY(delete_attachment_rows(*conn, account_id, kept));
    MVX_TRY(exec_for_account(*conn, "DELETE FROM messages WHERE account_id = ?", account_id));
    MVX_TRY(exec_for_account(*conn, "DELETE FROM folder_coverage WHERE account_id = ?", account_id));
    MVX_TRY(exec_for_account(*conn, "DELETE FROM folder_sync WHERE account_id = ?", account_id));
    MVX_TRY(tx.commit());
  }
  // Through a link in the attachment folder's place the purges would empty someone else's.
  const bool walkable = walkable_attach_dir(attach_dir);
  // A folder that is not walkable counts as purged and adds no error. Each result is stored before
  // it is tested, so the second purge runs even when the first fails.
  const bool oversize_gone = !walkable || purge_dir(attach_dir / "oversize");
  const bool tmp_gone = !walkable || purge_dir(attach_dir / "open-tmp");
  if (kept.empty() && oversize_gone && tmp_gone) return ok_status();
  // Three files left and both purges done gives "занято: 3"; no file left but a failed purge gives
  // "занято: 0, плюс временные копии".
  return make_error(fmt::format("письма удалены, но часть файлов вложений убрать не удалось (занято: {}{})", kept.size(),
                                oversize_gone && tmp_gone ? "" : ", плюс временные копии"));
}

}  // namespace mvx::mail
