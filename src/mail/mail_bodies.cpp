/*
 * Stores and reads full message bodies in the messages table. A store updates the existing row and
 * inserts a new one only when none matched; a read returns the body and, in the foreground, stamps
 * the row as opened.
 */
#include "mail/mail_bodies.h"

#include "mail/mail_db.h"

namespace mvx::mail {

namespace fs = std::filesystem;

Status upsert_full(const Context& ctx, MailCache& cache, const fs::path& db_path, const std::string& account_id,
                   const std::string& id, uint64_t gen, const std::string& full_json, bool background) {
  // A quick way out before waiting for the lane. ensure_current gets `gen` and the account after
  // the wait, and its null connection ends the store as a success with nothing written.
  if (cache.is_removed(account_id)) return ok_status();
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen, &account_id));
  if (!conn) return ok_status();
  auto scope = conn->use_context(ctx);
  const int64_t now = now_ms();
  // The opened time: none in the background (prefetch).
  auto bind_opened = [&](db::Statement& st, int index) { return background ? st.bind_null(index) : st.bind(index, now); };
  // COALESCE keeps the earlier opened_at when a background store binds NULL. The cast to BLOB
  // makes length() count bytes, not characters: "é" counts 2, not 1. Writing a body also clears
  // evicted_bytes.
  auto upd = MVX_TRY(conn->prepare(
      "UPDATE messages SET full_json = ?1, fetched_full = 1, opened_at = COALESCE(?2, opened_at), "
      "body_bytes = length(CAST(?1 AS BLOB)), evicted_bytes = NULL WHERE account_id = ?3 AND id = ?4"));
  MVX_TRY(upd.bind(1, full_json));
  MVX_TRY(bind_opened(upd, 2));
  MVX_TRY(upd.bind(3, account_id));
  MVX_TRY(upd.bind(4, id));
  MVX_TRY(upd.execute());
  // SQLite counts matched rows even if their values stay the same, so zero means the message has
  // no row yet.
  if (conn->changes() > 0) return ok_status();
  auto ins = MVX_TRY(conn->prepare(
      "INSERT OR IGNORE INTO messages (account_id, id, full_json, fetched_full, synced_at, body_bytes, opened_at) "
      "VALUES (?1,?2,?3,1,?4,length(CAST(?3 AS BLOB)),?5)"));
  MVX_TRY(ins.bind(1, account_id));
  MVX_TRY(ins.bind(2, id));
  MVX_TRY(ins.bind(3, full_json));
  MVX_TRY(ins.bind(4, now));
  MVX_TRY(bind_opened(ins, 5));
  return ins.execute();
}

// Answers an empty optional when the row is absent, its body was not fetched, or the body is NULL.
Result<std::optional<std::string>> get_full(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                            const std::string& account_id, const std::string& id, bool background) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  auto st = MVX_TRY(conn->prepare("SELECT full_json FROM messages WHERE account_id = ?1 AND id = ?2 AND fetched_full = 1"));
  MVX_TRY(st.bind(1, account_id));
  MVX_TRY(st.bind(2, id));
  if (MVX_TRY(st.step()) != db::Step::Row || st.column_is_null(0)) return std::optional<std::string>{};
  std::string body = st.column_text(0);
  // Ends the select before the update on the same connection; the body has been copied by then.
  st.reset();
  if (!background) {
    // The stamp is best effort: if it fails, the body is still returned. Writing under a Read
    // permit is possible because only one permit exists at a time.
    if (auto stamp = conn->prepare("UPDATE messages SET opened_at = ?1 WHERE account_id = ?2 AND id = ?3"); stamp.ok()) {
      if (stamp->bind(1, now_ms()).ok() && stamp->bind(2, account_id).ok() && stamp->bind(3, id).ok())
        (void)stamp->execute();
    }
  }
  return std::optional<std::string>(std::move(body));
}

}  // namespace mvx::mail
