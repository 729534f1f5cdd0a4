#include "mail/mail_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <unordered_set>

#include "mail/mail_accounts.h"
#include "mail/mail_db.h"
#include "platform/db/transaction.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRowColumns =
    "id, account_id, conversation_id, subject, from_name, from_email, preview, ts, is_read, flagged, has_attachments";

std::optional<int64_t> int_or_none(const db::Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return st.column_int64(col);
}

std::string_view type_name(db::ColumnType t) {
  switch (t) {
    case db::ColumnType::Integer: return "Integer";
    case db::ColumnType::Float: return "Float";
    case db::ColumnType::Text: return "Text";
    case db::ColumnType::Blob: return "Blob";
    case db::ColumnType::Null: return "Null";
  }
  return "?";
}

// A column read with its stored type checked: the engine would convert any value silently,
// and a row of the wrong shape must fail the read rather than answer made-up values.
Status expect_type(const db::Statement& st, int col, db::ColumnType want, bool nullable) {
  const db::ColumnType got = st.column_type(col);
  if (got == want || (nullable && got == db::ColumnType::Null)) return ok_status();
  return Error(ErrorKind::Db, fmt::format("invalid column type {} at column {} ({}), expected {}", type_name(got), col,
                                          st.column_name(col), type_name(want)));
}

Result<std::optional<std::string>> opt_text(const db::Statement& st, int col) {
  MVX_TRY(expect_type(st, col, db::ColumnType::Text, true));
  if (st.column_is_null(col)) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(col));
}

Result<std::string> text_or_empty(const db::Statement& st, int col) {
  return MVX_TRY(opt_text(st, col)).value_or(std::string());
}

Result<std::optional<int64_t>> opt_int(const db::Statement& st, int col) {
  MVX_TRY(expect_type(st, col, db::ColumnType::Integer, true));
  return int_or_none(st, col);
}

Result<bool> flag(const db::Statement& st, int col) { return MVX_TRY(opt_int(st, col)).value_or(0) != 0; }

struct PrevState {
  std::optional<int64_t> max_ord;
  int64_t moved = 0;
  bool known = true;
  // The page's rows the cache holds already, by account (meaningful while `known`).
  std::map<std::string, std::unordered_set<std::string>, std::less<>> cached;
};

constexpr std::string_view kPrevHead =
    "SELECT id, sort_key, folder IS NOT NULL AND folder <> ? FROM messages WHERE account_id = ? AND id IN (";

// What the cache held for the page's messages before this write.
PrevState previous_state(OpenDb& open, const std::string& folder,
                         const std::map<std::string, std::vector<std::string>>& by_account) {
  PrevState prev;
  // A full chunk's query is kept with the connection; a shorter one is prepared for its use.
  const std::string full_sql = fmt::format("{}{})", kPrevHead, placeholders(kMaxBoundIds));
  for (const auto& [account, ids] : by_account) {
    for (size_t from = 0; from < ids.size(); from += kMaxBoundIds) {
      const size_t n = std::min(ids.size() - from, kMaxBoundIds);
      auto run = [&]() -> Status {
        // The rows themselves: the largest sort key and the rows listed in another folder
        // before, and which rows are cached at all (a new row is inserted straight away).
        std::optional<KeptStatement> kept;
        std::optional<db::Statement> own;
        if (n == kMaxBoundIds) {
          kept.emplace(MVX_TRY(kept_statement(open, full_sql)));
        } else {
          own.emplace(MVX_TRY(open.conn.prepare(fmt::format("{}{})", kPrevHead, placeholders(n)))));
        }
        db::Statement& st = kept ? **kept : *own;
        MVX_TRY(st.bind_text_unowned(1, folder));
        MVX_TRY(st.bind_text_unowned(2, account));
        for (size_t i = 0; i < n; ++i) MVX_TRY(st.bind_text_unowned(static_cast<int>(i + 3), ids[from + i]));
        auto& cached = prev.cached[account];
        while (MVX_TRY(st.step()) == db::Step::Row) {
          cached.insert(st.column_text(0));
          if (auto m = int_or_none(st, 1)) prev.max_ord = prev.max_ord ? std::max(*prev.max_ord, *m) : *m;
          prev.moved += st.column_int64(2);
        }
        return ok_status();
      };
      if (auto s = run(); !s.ok()) {
        std::cerr << "[mailcache] prev_max_ord: " << s.error().message << "\n";
        return PrevState{std::nullopt, 0, false, {}};
      }
    }
  }
  return prev;
}

constexpr std::string_view kInsertRow =
    "INSERT OR IGNORE INTO messages (account_id, id, folder, conversation_id, subject, from_name, from_email, preview, "
    "ts, is_read, flagged, has_attachments, sort_key, synced_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";
// On an existing row every list column is replaced; a hide younger than the heal floor stays.
// Only a row that this changes is written: most rows of a listed page are as cached, and
// rewriting one puts it again into each of the table's indexes on those columns.
constexpr std::string_view kUpdateRow =
    "UPDATE messages SET folder = ?3, conversation_id = ?4, subject = ?5, from_name = ?6, from_email = ?7, "
    "preview = ?8, ts = ?9, is_read = ?10, flagged = ?11, has_attachments = ?12, sort_key = ?13, synced_at = ?14, "
    "hidden_at = CASE WHEN hidden_at > ?15 THEN hidden_at ELSE NULL END WHERE account_id = ?1 AND id = ?2 AND ("
    "folder IS NOT ?3 OR conversation_id IS NOT ?4 OR subject IS NOT ?5 OR from_name IS NOT ?6 OR "
    "from_email IS NOT ?7 OR preview IS NOT ?8 OR ts IS NOT ?9 OR is_read IS NOT ?10 OR flagged IS NOT ?11 OR "
    "has_attachments IS NOT ?12 OR sort_key IS NOT ?13 OR hidden_at <= ?15)";
// A row the update left as it was: only its sync time moves (no index holds it).
constexpr std::string_view kTouchRow = "UPDATE messages SET synced_at = ?3 WHERE account_id = ?1 AND id = ?2";

Status bind_opt_text(db::Statement& st, int index, const std::optional<std::string>& v) {
  return v ? st.bind_text_unowned(index, *v) : st.bind_null(index);
}

std::string_view text_or_empty(const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

// The row's texts are bound without a copy: the page's records and the accounts outlive the
// step, and a kept statement drops its bindings when its use ends. The row's parameters start
// after `base` (a statement of several rows has 14 for each).
Status bind_row(db::Statement& st, int base, const std::string& account, const std::string& folder, const ListItemIn& it,
                int64_t now, bool with_floor) {
  MVX_TRY(st.bind_text_unowned(base + 1, account));
  MVX_TRY(st.bind_text_unowned(base + 2, it.id));
  MVX_TRY(st.bind_text_unowned(base + 3, folder));
  MVX_TRY(bind_opt_text(st, base + 4, it.conversation_id));
  MVX_TRY(st.bind_text_unowned(base + 5, text_or_empty(it.subject)));
  MVX_TRY(st.bind_text_unowned(base + 6, it.from ? text_or_empty(it.from->name) : std::string_view()));
  MVX_TRY(st.bind_text_unowned(base + 7, it.from ? text_or_empty(it.from->email) : std::string_view()));
  MVX_TRY(st.bind_text_unowned(base + 8, text_or_empty(it.preview)));
  MVX_TRY(bind_opt_text(st, base + 9, it.ts));
  MVX_TRY(st.bind_int64(base + 10, it.is_read ? 1 : 0));
  MVX_TRY(st.bind_int64(base + 11, it.flagged ? 1 : 0));
  MVX_TRY(st.bind_int64(base + 12, it.has_attachments ? 1 : 0));
  MVX_TRY(st.bind(base + 13, it.sort_key));
  MVX_TRY(st.bind_int64(base + 14, now));
  if (with_floor) MVX_TRY(st.bind_int64(base + 15, now - kHideHoldMs));
  return ok_status();
}

// New rows go in groups: one statement of kInsertGroup rows writes them in page order as that
// many single inserts would (each row its own conflict check and its triggers), with the
// statement's start and end and the triggers' frames paid once per group. 64 rows of 14
// parameters stay under the engine's limit of 999.
constexpr size_t kInsertGroup = 64;
constexpr int kRowParams = 14;

std::string insert_group_sql() {
  std::string sql(kInsertRow.substr(0, kInsertRow.find("VALUES") + 7));
  const std::string row = "(" + placeholders(kRowParams) + ")";
  for (size_t i = 0; i < kInsertGroup; ++i) sql += (i ? "," : "") + row;
  return sql;
}

struct NewRow {
  const ListItemIn* item;
  std::string account;
};

std::string effective_account(const ListItemIn& it, const std::string& account_id) {
  return it.account_id && !it.account_id->empty() ? *it.account_id : account_id;
}

// sort_key descending with NULL last, then account and id: the order of the feed's query.
bool feed_before(const MailRowOut& a, const MailRowOut& b) {
  if (a.sort_key != b.sort_key) {
    if (!a.sort_key) return false;
    if (!b.sort_key) return true;
    return *a.sort_key > *b.sort_key;
  }
  const std::string aa = a.account_id.value_or(""), ba = b.account_id.value_or("");
  if (aa != ba) return aa < ba;
  return a.id < b.id;
}

}  // namespace

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::vector<std::vector<std::string>> chunk_ids(const std::vector<std::string>& ids) {
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < ids.size(); i += kMaxBoundIds)
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kMaxBoundIds)));
  return out;
}

Result<MailRowOut> read_row(const db::Statement& st, int folder_col) {
  MailRowOut r;
  MVX_TRY(expect_type(st, 0, db::ColumnType::Text, false));
  r.id = st.column_text(0);
  r.account_id = MVX_TRY(opt_text(st, 1));
  r.conversation_id = MVX_TRY(opt_text(st, 2));
  r.subject = MVX_TRY(opt_text(st, 3));
  r.from.name = MVX_TRY(text_or_empty(st, 4));
  r.from.email = MVX_TRY(text_or_empty(st, 5));
  r.preview = MVX_TRY(opt_text(st, 6));
  r.ts = MVX_TRY(opt_text(st, 7));
  r.is_read = MVX_TRY(flag(st, 8));
  r.flagged = MVX_TRY(flag(st, 9));
  r.has_attachments = MVX_TRY(flag(st, 10));
  if (folder_col >= 0) {
    r.folder = MVX_TRY(opt_text(st, folder_col));
    r.sort_key = MVX_TRY(opt_int(st, folder_col + 1));
  }
  return r;
}

Result<UpsertListOut> upsert_list(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                  const std::string& account_id, uint64_t gen, std::string_view items_json) {
  const UpsertListPayload page = MVX_TRY(read_upsert_list_payload(items_json));
  if (page.items.empty()) return not_saved(UpsertReason::Empty);
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen));
  if (!conn) return not_saved(UpsertReason::Stale);
  auto scope = conn->use_context(ctx);
  const int64_t now = now_ms();
  auto tx = MVX_TRY(db::Transaction::begin(*conn));
  std::map<std::string, std::vector<std::string>> by_account;
  for (const auto& it : page.items) by_account[effective_account(it, account_id)].push_back(it.id);
  OpenDb& open = *access.slot();
  PrevState prev = previous_state(open, page.folder, by_account);
  auto insert = MVX_TRY(kept_statement(open, kInsertRow));
  auto update = MVX_TRY(kept_statement(open, kUpdateRow));
  auto touch = MVX_TRY(kept_statement(open, kTouchRow));
  std::optional<KeptStatement> group;
  std::vector<NewRow> pending;
  pending.reserve(kInsertGroup);
  // Writes the new rows held back so far, in page order.
  auto flush = [&]() -> Status {
    if (pending.size() == kInsertGroup) {
      if (!group) group.emplace(MVX_TRY(kept_statement(open, insert_group_sql())));
      (*group)->reset();
      for (size_t i = 0; i < pending.size(); ++i)
        MVX_TRY(bind_row(**group, static_cast<int>(i) * kRowParams, pending[i].account, page.folder, *pending[i].item,
                         now, false));
      MVX_TRY((*group)->execute());
    } else {
      for (const auto& row : pending) {
        insert->reset();
        MVX_TRY(bind_row(*insert, 0, row.account, page.folder, *row.item, now, false));
        MVX_TRY(insert->execute());
      }
    }
    pending.clear();
    return ok_status();
  };
  int64_t written = 0;
  for (const auto& it : page.items) {
    std::string account = effective_account(it, account_id);
    if (cache.is_removed(account)) continue;
    // A row the cache does not hold is inserted (and counts as held for a later row of the
    // page with the same id, which then takes the update below, after the insert).
    if (prev.known) {
      auto& cached = prev.cached[account];
      if (!cached.contains(it.id)) {
        cached.insert(it.id);
        pending.push_back(NewRow{&it, std::move(account)});
        ++written;
        if (pending.size() == kInsertGroup) MVX_TRY(flush());
        continue;
      }
    }
    MVX_TRY(flush());
    // Most rows of a page are cached already (the walker lists pages again): update first.
    update->reset();
    MVX_TRY(bind_row(*update, 0, account, page.folder, it, now, true));
    MVX_TRY(update->execute());
    if (conn->changes() == 0) {
      touch->reset();
      MVX_TRY(touch->bind_text_unowned(1, account));
      MVX_TRY(touch->bind_text_unowned(2, it.id));
      MVX_TRY(touch->bind_int64(3, now));
      MVX_TRY(touch->execute());
    }
    if (conn->changes() == 0) {
      insert->reset();
      MVX_TRY(bind_row(*insert, 0, account, page.folder, it, now, false));
      MVX_TRY(insert->execute());
    }
    ++written;
  }
  MVX_TRY(flush());
  MVX_TRY(tx.commit());
  if (written == 0) return not_saved(UpsertReason::Removed);
  return UpsertListOut{.saved = true,
                       .reason = UpsertReason::Ok,
                       .prev_max_ord = prev.known ? prev.max_ord : std::nullopt,
                       .prev_known = prev.known,
                       .moved = !prev.known || prev.moved > 0};
}

Result<std::vector<MailRowOut>> get_list(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                         const std::string& account_id, const std::string& folder, int64_t limit,
                                         int64_t offset) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  auto st = MVX_TRY(conn->prepare(fmt::format(
      "SELECT {} FROM messages WHERE folder = ? AND (hidden_at IS NULL OR hidden_at < ?){} "
      "ORDER BY (sort_key IS NULL), sort_key DESC, ts DESC LIMIT ? OFFSET ?",
      kRowColumns, account_id.empty() ? "" : " AND account_id = ?")));
  int i = 1;
  MVX_TRY(st.bind(i++, folder));
  MVX_TRY(st.bind(i++, hidden_heal_floor()));
  if (!account_id.empty()) MVX_TRY(st.bind(i++, account_id));
  MVX_TRY(st.bind(i++, limit));
  MVX_TRY(st.bind(i++, offset));
  std::vector<MailRowOut> rows;
  while (MVX_TRY(st.step()) == db::Step::Row) rows.push_back(MVX_TRY(read_row(st)));
  return rows;
}

Result<std::vector<MailRowOut>> get_feed_window(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                                const std::string& folder, const std::vector<std::string>& account_ids,
                                                int64_t limit, const std::function<bool()>& still_in_scope) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  if (!still_in_scope()) return make_error("окно ленты: область сменилась за время ожидания");
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  const int64_t floor = hidden_heal_floor();
  std::vector<MailRowOut> rows;
  const auto chunks = chunk_ids(account_ids);
  for (const auto& chunk : chunks) {
    auto st = MVX_TRY(conn->prepare(fmt::format(
        "SELECT {}, folder, sort_key FROM messages WHERE folder = ? AND (hidden_at IS NULL OR hidden_at < ?) "
        "AND account_id IN ({}) ORDER BY sort_key DESC, account_id, id LIMIT ?",
        kRowColumns, placeholders(chunk.size()))));
    int i = 1;
    MVX_TRY(st.bind(i++, folder));
    MVX_TRY(st.bind(i++, floor));
    for (const auto& a : chunk) MVX_TRY(st.bind(i++, a));
    MVX_TRY(st.bind(i++, limit));
    while (MVX_TRY(st.step()) == db::Step::Row) rows.push_back(MVX_TRY(read_row(st, 11)));
  }
  if (chunks.size() > 1) {
    // Several queries: merge them into the one order and keep the newest `limit`.
    std::stable_sort(rows.begin(), rows.end(), feed_before);
    if (static_cast<int64_t>(rows.size()) > limit) rows.resize(static_cast<size_t>(limit));
  }
  if (!still_in_scope()) return make_error("окно ленты: область сменилась за время чтения");
  return rows;
}

Result<std::vector<std::string>> known_ids(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                           const std::string& account_id, const std::string& folder, int64_t offset,
                                           int64_t n) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  auto st = MVX_TRY(conn->prepare(
      "SELECT id FROM messages WHERE account_id = ?1 AND folder = ?2 ORDER BY sort_key DESC, account_id, id LIMIT ?3 OFFSET ?4"));
  MVX_TRY(st.bind(1, account_id));
  MVX_TRY(st.bind(2, folder));
  MVX_TRY(st.bind(3, std::min(n, kKnownIdsMax)));
  MVX_TRY(st.bind(4, std::max<int64_t>(offset, 0)));
  std::vector<std::string> ids;
  while (MVX_TRY(st.step()) == db::Step::Row) ids.push_back(st.column_text(0));
  return ids;
}

Result<std::vector<MailRowOut>> get_thread(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                           const std::string& account_id, const std::string& conversation_id) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  auto st = MVX_TRY(conn->prepare(fmt::format(
      "SELECT {}, folder, sort_key FROM messages WHERE account_id = ? AND conversation_id = ? "
      "AND folder IN ('inbox', 'sent') AND (hidden_at IS NULL OR hidden_at < ?) "
      "ORDER BY (sort_key IS NULL), sort_key ASC, ts ASC",
      kRowColumns)));
  MVX_TRY(st.bind(1, account_id));
  MVX_TRY(st.bind(2, conversation_id));
  MVX_TRY(st.bind(3, hidden_heal_floor()));
  std::vector<MailRowOut> rows;
  while (MVX_TRY(st.step()) == db::Step::Row) rows.push_back(MVX_TRY(read_row(st, 11)));
  return rows;
}

}  // namespace mvx::mail
