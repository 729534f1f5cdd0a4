/*
 * Brings the cached bytes down by alternating short database turns with file deletions made
 * outside the lane. A file passes through three states: its row is reserved under the Write lane,
 * the file is deleted with no lane held, and a later turn deletes the row or releases it. Bodies
 * need no such detour and are evicted inside the turn. enforce_cap and settle decide the limits
 * and whether bodies count, then hand the work to evict_until. Since the lane is given up between
 * phases, the epoch and the open database have to be checked again after each gap.
 */
#include "mail/cap_evict.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <iostream>
#include <set>
#include <vector>

#include "mail/cap_bytes.h"
#include "mail/mail_db.h"
#include "mail/mail_files.h"
#include "platform/db/transaction.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

// The loop runs one turn beyond this number; that last turn settles the rows of the files deleted
// before it and plans nothing new.
constexpr int kMaxPasses = 1000;
// At up to 200 bodies a batch, this covers at most 400,000 bodies before the upkeep falls back to
// files only.
constexpr int kMaxBackfillBatches = 2000;

// Deletes one reserved file. A path outside the attachment folder is never touched: its row
// goes, the file stays. False when the file is still there (failed or stale).
RemoveOutcome remove_reserved(MailCache& cache, const std::optional<fs::path>& attach_dir, const std::string& path,
                              uint64_t gen) {
  if (!in_attach_dir(attach_dir, path)) {
    // Checked before reporting Removed, because that outcome makes the caller delete the row, and
    // after a wipe the path may belong to newer content.
    if (cache.epoch() != gen) return RemoveOutcome::Stale;
    (void)row_file_deletable(attach_dir, path, "вытеснение");  // names the file it leaves
    return RemoveOutcome::Removed;
  }
  return remove_file_if_current(cache, path, [&] { return cache.epoch() != gen; });
}

// Compares the paths as text after normalising, so "a/./b" equals "a/b" but symbolic links are not
// resolved. An empty slot matches nothing.
bool same_file(const std::optional<OpenDb>& slot, const fs::path& db_path) {
  return slot && slot->path.lexically_normal() == db_path.lexically_normal();
}

}  // namespace

namespace {

// The files of one reserved batch after their deletion was tried.
struct DeletedBatch {
  std::vector<std::string> removed, kept;
  bool aborted = false;
};

// Puts each path in exactly one list. A failed deletion does not stop the batch, a stale one does:
// if the second of three paths is stale, the first is in removed, the other two in kept, and
// aborted is set.
DeletedBatch delete_reserved(MailCache& cache, const std::optional<fs::path>& attach_dir, std::vector<std::string> paths,
                             uint64_t gen) {
  DeletedBatch out;
  for (auto& p : paths) {
    if (out.aborted) {
      out.kept.push_back(std::move(p));
      continue;
    }
    switch (remove_reserved(cache, attach_dir, p, gen)) {
      case RemoveOutcome::Removed: out.removed.push_back(std::move(p)); break;
      case RemoveOutcome::Failed: out.kept.push_back(std::move(p)); break;
      case RemoveOutcome::Stale:
        out.aborted = true;
        out.kept.push_back(std::move(p));
        break;
    }
  }
  return out;
}

// Deletes the rows of the removed files and gives the kept ones back; both join the skip set
// (a removed path whose row was already gone, a kept path for the rest of the loop).
void finish_batch(db::Database& conn, DeletedBatch& batch, std::set<std::string>& skip, int64_t& failed_bytes) {
  // Row deletion comes first because paths whose statement failed must join the kept ones before
  // those are released; otherwise their rows would stay reserved.
  auto rows = delete_reserved_rows(conn, batch.removed);
  skip.insert(rows.absent.begin(), rows.absent.end());
  for (auto& p : rows.failed) batch.kept.push_back(std::move(p));
  if (!batch.kept.empty()) {
    // Released rows count as evictable again although their files could not go. Their sizes are
    // summed here so that evict_until can subtract them and does not evict other entries to make
    // up for them.
    failed_bytes = sat_add(failed_bytes, release_reserved(conn, batch.kept));
    skip.insert(batch.kept.begin(), batch.kept.end());
  }
}

}  // namespace

Result<bool> evict_until(const Context& ctx, MailCache& cache, const fs::path& db_path, int64_t bound, int64_t target,
                         int64_t score_limit, const std::optional<std::string>& keep_path, uint64_t gen, bool files_only) {
  std::set<std::string> skip;
  int64_t failed_bytes = 0;
  // The first measurement is held against bound, later ones against target. With a cap of 1000,
  // enforce_cap passes 1000 and 900: 1000 bytes are left alone, while 1001 bytes ask for 101 and
  // eviction goes on until 900 is reached.
  bool first = true;
  // The files deleted in the previous pass: their rows are settled in the next lane turn,
  // together with the next plan (one commit per pass).
  std::optional<DeletedBatch> done;
  for (int pass = 0; pass <= kMaxPasses; ++pass) {
    std::vector<std::string> reserved;
    std::optional<fs::path> attach_dir;
    {
      auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
      // An aborted batch counts as out of date even if this comparison would pass. Such a turn may
      // only settle what was already deleted, and only on a connection that is already open on the
      // same file.
      const bool current = !(done && done->aborted) && cache.epoch() == gen;
      db::Database* conn = nullptr;
      if (current) {
        conn = MVX_TRY(access.ensure(ctx, db_path));
      } else if (done && same_file(access.slot(), db_path)) {
        conn = &access.slot()->conn;  // the rows of what was deleted still go
      } else {
        return false;  // another database: the next open resets the reservations
      }
      auto scope = conn->use_context(ctx);
      // One transaction covers the settling of the previous batch and the next plan, so both are
      // committed together.
      auto tx = MVX_TRY(db::Transaction::begin(ctx, *conn));
      if (done) finish_batch(*conn, *done, skip, failed_bytes);
      done.reset();
      // The epoch is read again because it can move while the connection is being prepared. The
      // commit still happens, as the rows settled just above have to be stored.
      if (!current || cache.epoch() != gen || pass == kMaxPasses) {
        MVX_TRY(tx.commit(ctx));
        return false;
      }
      const int64_t evictable = evictable_used(*conn, failed_bytes, !files_only);
      if (evictable <= (first ? bound : target)) {
        MVX_TRY(tx.commit(ctx));
        return true;
      }
      first = false;
      EvictPlan plan = plan_evict_batch(*conn, keep_path, skip, score_limit, evictable - target, !files_only);
      // Committed before the plan is looked at: even a plan of Nothing may follow settled rows,
      // and reservations must be stored before the lane is released and their files are deleted.
      MVX_TRY(tx.commit(ctx));
      if (plan.kind == EvictPlan::Nothing) return false;
      // Bodies leave no files to delete, so the next turn simply measures again.
      if (plan.kind == EvictPlan::BodiesEvicted) continue;
      reserved = std::move(plan.paths);
      // Copied while the slot is still held, because another database may be open by the time the
      // files are deleted.
      attach_dir = access.slot()->attach_dir;
    }
    // No lane and no connection while the files are deleted.
    done = delete_reserved(cache, attach_dir, std::move(reserved), gen);
  }
  return false;
}

Result<bool> enforce_cap(const Context& ctx, MailCache& cache, const fs::path& db_path, int64_t cap_bytes, uint64_t gen,
                         const std::optional<std::string>& keep_path) {
  if (cap_bytes < 1) return true;
  bool files_only = false;
  if (!keep_path) {
    bool done = false;
    // Each batch takes the lane anew, letting other work in between. With 450 small pending bodies
    // and no new ones, the third batch reports that none is left.
    for (int batch = 0; batch < kMaxBackfillBatches && !done && !files_only; ++batch) {
      auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
      db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen));
      if (!conn) return false;
      // Files without mail_ord would rank by opened_at or 0 and leave too early, so they first get
      // the sort key of their message. The result is ignored: a failure leaves the ranks as they
      // were.
      auto scope = conn->use_context(ctx);
      (void)conn->exec(
          "UPDATE attachments INDEXED BY idx_attachments_noord SET mail_ord = (SELECT m.sort_key FROM messages m "
          "WHERE m.account_id = attachments.account_id AND m.id = attachments.mail_id) WHERE mail_ord IS NULL AND "
          "(SELECT m.sort_key FROM messages m WHERE m.account_id = attachments.account_id AND m.id = attachments.mail_id) "
          "IS NOT NULL");
      auto r = backfill_body_bytes_batch(*conn);
      if (!r.ok()) {
        std::cerr << fmt::format("[mailcache] дозаполнение размеров тел: {} — вытесняю только файлы\n", r.error().message);
        files_only = true;
      } else {
        done = *r;
      }
    }
    if (!done && !files_only) {
      // Bodies keep arriving faster than they are sized: the files still obey the cap.
      std::cerr << "[mailcache] размеры тел ещё не все известны — вытесняю только файлы\n";
      files_only = true;
    }
  } else {
    // This branch only asks whether bodies are pending, so the Read lane is enough; evict_until
    // takes the Write lane itself.
    auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
    db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen));
    if (!conn) return false;
    auto scope = conn->use_context(ctx);
    auto pending = bodies_pending(*conn);
    if (!pending.ok()) {
      std::cerr << fmt::format("[mailcache] учёт тел не проверить: {} — вытесняю только файлы\n", pending.error().message);
      files_only = true;
    } else if (*pending) {
      files_only = true;  // the body figures are incomplete; the files are not
    }
  }
  return evict_until(ctx, cache, db_path, cap_bytes, cap_target(cap_bytes), kNoRankCeiling, keep_path, gen, files_only);
}

namespace {

// SQLite evaluates the right-hand sides against the old row, so evicted_bytes receives the size
// although body_bytes is cleared in the same statement. The opened_at condition makes it change
// nothing for a body the user has opened.
constexpr std::string_view kEvictOneBody =
    "UPDATE messages SET full_json = NULL, fetched_full = 0, evicted_bytes = body_bytes, body_bytes = NULL, "
    "opened_at = NULL WHERE account_id = ?1 AND id = ?2 AND full_json IS NOT NULL AND opened_at IS NULL";

// Gives the keep rank, or nothing when the body is not cached or the file is missing or already
// reserved. A sort key of 500 with opened_at 700 ranks at 700.
Result<std::optional<int64_t>> entry_rank(db::Database& conn, const SettleEntry& e) {
  auto st = MVX_TRY(conn.prepare(
      e.is_file ? "SELECT MAX(COALESCE(mail_ord,0),COALESCE(opened_at,0)) FROM attachments WHERE path = ?1 AND evicting = 0 "
                  "LIMIT 1"
                : "SELECT MAX(COALESCE(sort_key,0),COALESCE(opened_at,0)) FROM messages WHERE account_id = ?1 AND id = ?2 "
                  "AND full_json IS NOT NULL"));
  if (e.is_file) {
    MVX_TRY(st.bind(1, e.path));
  } else {
    MVX_TRY(st.bind(1, e.account_id));
    MVX_TRY(st.bind(2, e.id));
  }
  if (MVX_TRY(st.step()) != db::Step::Row) return std::optional<int64_t>{};
  return std::optional<int64_t>(st.column_int64(0));
}

std::set<std::string> stuck_paths(const MailCache& cache) {
  std::set<std::string> out;
  for (const auto& p : cache.stuck_snapshot()) out.insert(p.string());
  return out;
}

}  // namespace

// Decides under one Write lane turn, leaves the result in next, and acts on it after that lane is
// released, since evict_until takes its own.
Result<SettleOutcome> settle(const Context& ctx, MailCache& cache, const fs::path& db_path, const SettleEntry& entry,
                             int64_t cap_bytes, uint64_t gen) {
  if (cap_bytes < 1) return SettleOutcome::Kept;
  const int64_t target = cap_target(cap_bytes);
  enum { Trim, Pending, FileReserved } next = Trim;
  int64_t rank = 0;
  std::optional<fs::path> attach_dir;
  {
    auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
    db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen));
    if (!conn) return SettleOutcome::Stale;
    auto scope = conn->use_context(ctx);
    // Asked before any sum is used: with unsized bodies the excess would come out too small.
    if (MVX_TRY(bodies_pending(*conn))) {
      next = Pending;
    } else {
      auto r = MVX_TRY(entry_rank(*conn, entry));
      if (!r) return SettleOutcome::Absent;
      rank = *r;
      const int64_t excess = sat_sub(MVX_TRY(used_bytes(*conn)), cap_bytes);
      // With 1050 bytes used and a cap of 1000, entries ranked below this one must cover 50 bytes.
      // If that query fails, the entry is treated as having room and is not dropped.
      const bool room = excess < 1 || covers_below(*conn, rank, excess, stuck_paths(cache)).value_or(true);
      if (!room && !entry.is_file) {
        auto st = MVX_TRY(conn->prepare(kEvictOneBody));
        MVX_TRY(st.bind(1, entry.account_id));
        MVX_TRY(st.bind(2, entry.id));
        MVX_TRY(st.execute());
        if (conn->changes() > 0) return SettleOutcome::Dropped;
        // Opened in the meantime: it stays, cheaper entries go.
      } else if (!room) {
        // Only a reservation is made here. When no row changes, because the file was opened or
        // reserved meanwhile, next stays Trim and cheaper entries go instead.
        auto st = MVX_TRY(conn->prepare(
            "UPDATE attachments SET evicting = 1 WHERE path = ?1 AND evicting = 0 AND opened_at IS NULL"));
        MVX_TRY(st.bind(1, entry.path));
        MVX_TRY(st.execute());
        if (conn->changes() > 0) {
          next = FileReserved;
          attach_dir = access.slot()->attach_dir;
        }
      }
    }
  }
  if (next == Pending) {
    // The body figures are incomplete: hold the files to the cap, this one protected.
    std::optional<std::string> keep;
    if (entry.is_file) keep = entry.path;
    MVX_TRY(evict_until(ctx, cache, db_path, cap_bytes, target, kNoRankCeiling, keep, gen, true));
    return SettleOutcome::Kept;
  }
  if (next == Trim) {
    // The target serves as bound too, so trimming starts above nine tenths: at a cap of 1000, 950
    // bytes are cut towards 900. The limit is strict, so the entry's own rank protects it without
    // a keep path.
    MVX_TRY(evict_until(ctx, cache, db_path, target, target, rank, std::nullopt, gen, false));
    return SettleOutcome::Kept;
  }
  const bool removed = remove_reserved(cache, attach_dir, entry.path, gen) == RemoveOutcome::Removed;
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  // The epoch is not compared here, since the reserved row must be settled whatever happened to
  // it; only a different open database prevents that.
  if (!same_file(access.slot(), db_path)) return SettleOutcome::Stale;
  db::Database& conn = access.slot()->conn;
  auto scope = conn.use_context(ctx);
  if (removed) {
    // Requiring evicting = 1 spares a row that is no longer reserved.
    auto del = conn.prepare("DELETE FROM attachments WHERE path = ?1 AND evicting = 1");
    if (del.ok() && del->bind(1, entry.path).ok() && del->execute().ok() && conn.changes() > 0)
      return SettleOutcome::Dropped;
  }
  (void)release_reserved(conn, {entry.path});
  return SettleOutcome::Kept;
}

}  // namespace mvx::mail
