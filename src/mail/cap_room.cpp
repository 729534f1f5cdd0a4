/*
 * Answers whether a new entry may be stored, and collects the cache statistics. room_check works
 * from the running totals and walks ranked entries only when those leave the answer open; it
 * changes nothing, so an admission reserves no space. Both database readers use the Read lane.
 */
#include "mail/cap_room.h"

#include <set>
#include <string>

#include "mail/cap_bytes.h"
#include "mail/mail_db.h"
#include "mail/mail_files.h"

namespace mvx::mail {

namespace fs = std::filesystem;

std::string_view room_verdict_text(RoomVerdict v) {
  switch (v) {
    case RoomVerdict::Admit: return "admit";
    case RoomVerdict::Deny: return "deny";
    case RoomVerdict::Hold: return "hold";
  }
  // Reached only by a value outside the enum.
  return "hold";
}

Result<RoomVerdict> room_check(const Context& ctx, MailCache& cache, const fs::path& db_path, const RoomAsk& ask) {
  if (ask.cap < 1) return RoomVerdict::Admit;
  const int64_t need = ask.need < 0 ? 0 : ask.need;
  const int64_t tenth = ask.cap / 10;
  // A cap below 10 makes tenth 0, so every request is denied here.
  if (need >= tenth * 9) return RoomVerdict::Deny;
  // The subtracted 1 keeps the total strictly under the mark. For a cap of 1000 and a need of 50,
  // t90 is 849 and t80 is 749. t80 can go negative when the need exceeds eight tenths.
  const int64_t t90 = tenth * 9 - need - 1;
  const int64_t t80 = sat_sub(sat_sub(tenth * 8, need), 1);

  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  if (MVX_TRY(bodies_pending(*conn))) return RoomVerdict::Hold;
  const int64_t used = MVX_TRY(used_bytes(*conn));
  if (used <= t80) return RoomVerdict::Admit;
  int64_t threshold = t80;
  // The higher mark applies only to a request that is no refill and has no evicted body ranked
  // above it.
  if (!ask.refill && !MVX_TRY(evicted_above(*conn, ask.score))) threshold = t90;
  if (used <= threshold) return RoomVerdict::Admit;
  std::set<std::string> stuck;
  for (const auto& p : cache.stuck_snapshot()) stuck.insert(p.string());
  // With 870 bytes used and a threshold of 849, cheaper entries must cover 21 bytes. A failed
  // query denies, whereas settle keeps its entry in that case.
  return covers_below(*conn, ask.score, used - threshold, stuck).value_or(false) ? RoomVerdict::Admit : RoomVerdict::Deny;
}

namespace {

// A count the statistics show as 0 when its query fails.
int64_t quiet_int(db::Database& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st.ok()) return 0;
  auto step = st->step();
  if (!step.ok() || *step != db::Step::Row) return 0;
  return st->column_int64(0);
}

}  // namespace

Result<CacheStatsOut> cache_stats(const Context& ctx, MailCache& cache, const fs::path& db_path) {
  CacheStatsOut out;
  out.bytes_db = db_disk_bytes(db_path);
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  out.bytes_bodies = MVX_TRY(bodies_bytes(*conn));
  out.bodies_pending = MVX_TRY(bodies_pending(*conn));
  // Reserved files are included. If this query fails, both fields keep their defaults and the call
  // still succeeds, unlike the body figures above.
  if (auto st = conn->prepare("SELECT COALESCE(SUM(size),0), COUNT(*) FROM attachments"); st.ok()) {
    if (auto step = st->step(); step.ok() && *step == db::Step::Row) {
      out.bytes_attachments = st->column_int64(0);
      out.attachments_count = st->column_int64(1);
    }
  }
  out.messages_count = quiet_int(*conn, "SELECT COUNT(*) FROM messages");
  out.bodies_count = quiet_int(*conn, "SELECT COUNT(*) FROM messages WHERE full_json IS NOT NULL");
  return out;
}

}  // namespace mvx::mail
