/*
 * Replaces and reads back the calendar rows of one user's mail cache. A replace parses the whole
 * list before taking any lock, then deletes the old rows and inserts the new ones in one
 * transaction on the write lane. A load works on the read lane and leaves the ordering to SQL.
 */
#include "mail/mail_calendar.h"

#include <map>

#include "mail/mail_db.h"
#include "mail/mail_records.h"
#include "platform/db/transaction.h"

namespace mvx::mail {

namespace fs = std::filesystem;

Result<size_t> calendar_replace(const Context& ctx, MailCache& cache, const fs::path& db_path, uint64_t gen,
                                std::string_view events_json) {
  Json events;
  try {
    events = Json::parse(events_json.begin(), events_json.end());
  } catch (const Json::exception& e) {
    return Error(ErrorKind::Parse, e.what());
  }
  // Bad JSON or a non-array returns before the lane is taken, so the stored events stay as they
  // were.
  if (!events.is_array()) return Error(ErrorKind::Parse, "invalid type: expected a sequence of events");
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Write));
  db::Database* conn = MVX_TRY(access.ensure_current(ctx, db_path, gen));
  // Null means that `gen` is no longer the cache's epoch, which is an ordinary outcome and not an
  // error.
  if (!conn) return size_t{0};
  auto scope = conn->use_context(ctx);
  const int64_t now = now_ms();
  // The delete and the inserts share one transaction, so a failed insert does not leave the
  // calendar empty or half filled.
  auto tx = MVX_TRY(db::Transaction::begin(*conn));
  MVX_TRY(conn->exec("DELETE FROM calendar_events"));
  auto ins = MVX_TRY(conn->prepare("INSERT OR REPLACE INTO calendar_events (id, start, json, synced_at) VALUES (?1,?2,?3,?4)"));
  std::map<std::string, size_t> stored;  // id -> bytes of the event kept for it
  size_t total = 0;
  // The cap counts array elements, not accepted events: with 600 elements of which 20 in the first
  // 500 lack an id, at most 480 are stored.
  const size_t n = std::min(events.size(), kCalendarMaxEvents);
  for (size_t i = 0; i < n; ++i) {
    const Json& ev = events[i];
    if (!ev.is_object()) continue;
    auto id_it = ev.find("id");
    if (id_it == ev.end() || !id_it->is_string() || id_it->get<std::string>().empty()) continue;
    const std::string id = id_it->get<std::string>();
    std::optional<std::string> start;
    // A missing, non-string or empty start is bound as NULL, which the load sorts last.
    if (auto s = ev.find("start"); s != ev.end() && s->is_string() && !s->get<std::string>().empty())
      start = s->get<std::string>();
    const std::string text = ev.dump();
    // An oversized event is skipped alone, while passing the total limit below ends the loop and
    // keeps what was inserted so far.
    if (text.size() > kCalendarMaxEventBytes) continue;
    const size_t replaced = stored.contains(id) ? stored[id] : 0;
    // A repeated id gives back the bytes of its earlier text first. With total 2,090,000, replaced
    // 60,000 and a new text of 65,000, the result is 2,095,000 and fits under 2,097,152; without
    // the subtraction it would be 2,155,000 and stop the loop.
    if (total - replaced + text.size() > kCalendarMaxTotalBytes) break;
    // SQLite refuses new bindings on a statement that has run until it is reset.
    ins.reset();
    MVX_TRY(ins.bind(1, id));
    MVX_TRY(ins.bind(2, start));
    MVX_TRY(ins.bind(3, text));
    MVX_TRY(ins.bind(4, now));
    MVX_TRY(ins.execute());
    total = total - replaced + text.size();
    stored[id] = text.size();
  }
  MVX_TRY(tx.commit());
  return stored.size();
}

Result<std::vector<std::string>> calendar_load(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                               int64_t limit) {
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  // julianday() reads ISO 8601 starts with their zone ("Z", "+03:00"), so starts in different
  // zones or precisions come out in time order; a start it cannot read sorts by its text after them.
  auto st = MVX_TRY(conn->prepare(
      "SELECT json FROM calendar_events ORDER BY (start IS NULL), (julianday(start) IS NULL), julianday(start), start "
      "LIMIT ?1"));
  // SQLite reads a negative LIMIT as no limit.
  MVX_TRY(st.bind(1, limit));
  std::vector<std::string> out;
  while (true) {
    auto step = st.step();
    if (!step.ok() || *step == db::Step::Done) break;
    if (st.column_type(0) == db::ColumnType::Text) out.push_back(st.column_text(0));
  }
  return out;
}

}  // namespace mvx::mail
