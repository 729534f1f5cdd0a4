/*
 * Picks what to fetch next for one folder of an account, in up to two scans over one connection.
 * The first lists messages whose full body is not stored. The second walks a window of messages
 * with a stored body, compares the attachment list in its JSON with the indexes in the attachments
 * table, and keeps those that still lack an eligible one. Each scan runs only when its limit is at
 * least 1, and `att_end` tells whether the second reached the end of the rows.
 */
#include "mail/mail_prefetch.h"

#include <charconv>
#include <limits>
#include <set>

#include "mail/mail_db.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

// Reads the comma-separated indexes made by group_concat. A piece that is not wholly an integer is
// dropped: "0, 2,x" gives {0, 2}, and empty text gives an empty set.
std::set<int64_t> parse_cached(const std::string& text) {
  std::set<int64_t> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string_view piece(text.data() + pos, comma - pos);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // from_chars stops at the first character it cannot use, so "12a" reads as 12; the check on
    // `end` refuses it.
    if (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty()) out.insert(v);
    pos = comma + 1;
  }
  return out;
}

// The unsigned case comes first because is_number_integer is also true for unsigned values; one
// above the signed range would turn negative in the cast. Fractions give nullopt.
std::optional<int64_t> as_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Whether the attachment at `pos` is worth downloading.
bool eligible(const Json& att, size_t pos, int64_t max_bytes, const std::set<int64_t>& cached) {
  if (!att.is_object()) return false;
  if (auto e = att.find("embedded"); e != att.end() && e->is_boolean() && e->get<bool>()) return false;
  auto size_it = att.find("size");
  if (size_it == att.end()) return false;
  auto size = as_int64(*size_it);
  // The limit itself passes: with 1000, a size of 1000 is accepted and 1001 is not. A missing or
  // unreadable size refuses the attachment.
  if (!size || *size < 0 || (max_bytes >= 1 && *size > max_bytes)) return false;
  // The place in the list stands in when "index" is missing or not a signed 64-bit integer.
  int64_t index = static_cast<int64_t>(pos);
  if (auto i = att.find("index"); i != att.end())
    if (auto v = as_int64(*i)) index = *v;
  return !cached.contains(index);
}

}  // namespace

PrefetchCandidates empty_prefetch() {
  PrefetchCandidates out;
  out.att_end = true;
  return out;
}

Result<PrefetchCandidates> list_prefetch_candidates(const Context& ctx, MailCache& cache, const fs::path& db_path,
                                                    const PrefetchQuery& q) {
  if (q.account_id.empty() || q.folder.empty()) return empty_prefetch();
  auto access = MVX_TRY(DbAccess::take(ctx, cache, Lane::Read));
  db::Database* conn = MVX_TRY(access.ensure(ctx, db_path));
  auto scope = conn->use_context(ctx);
  // `att_end` starts as true and stays so when the attachment scan is not asked for.
  PrefetchCandidates out = empty_prefetch();
  if (q.body_limit >= 1) {
    // An unset ?4 turns the lower bound off. When it is set, rows without a sort key drop out,
    // since their comparison is NULL; otherwise they come last.
    auto st = MVX_TRY(conn->prepare(
        "SELECT id, sort_key, evicted_bytes FROM messages WHERE account_id = ?1 AND folder = ?2 "
        "AND COALESCE(fetched_full,0) = 0 AND (?4 IS NULL OR sort_key >= ?4) "
        "ORDER BY (sort_key IS NULL), sort_key DESC, ts DESC LIMIT ?3"));
    MVX_TRY(st.bind(1, q.account_id));
    MVX_TRY(st.bind(2, q.folder));
    MVX_TRY(st.bind(3, q.body_limit));
    MVX_TRY(st.bind(4, q.body_min_ord));
    while (MVX_TRY(st.step()) == db::Step::Row) {
      BodyCandidate b;
      b.id = st.column_text(0);
      if (!st.column_is_null(1)) b.sort_key = st.column_int64(1);
      if (!st.column_is_null(2)) b.known_bytes = st.column_int64(2);
      out.bodies.push_back(std::move(b));
    }
  }
  if (q.att_limit >= 1) {
    // Four rows are scanned per wanted message, as some yield no candidate: a limit of 10 looks at
    // 40. A limit too large to multiply takes the maximum instead of overflowing.
    const int64_t window =
        q.att_limit > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max() : q.att_limit * 4;
    out.att_window = window;
    // Messages with the fewest cached attachments come first, then the higher sort keys.
    auto st = MVX_TRY(conn->prepare(
        "SELECT m.id, m.full_json, m.sort_key, "
        "(SELECT COUNT(*) FROM attachments a WHERE a.account_id = m.account_id AND a.mail_id = m.id) AS cached, "
        "(SELECT group_concat(a.idx) FROM attachments a WHERE a.account_id = m.account_id AND a.mail_id = m.id) AS cached_idx "
        "FROM messages m WHERE m.account_id = ?1 AND m.folder = ?2 AND m.has_attachments = 1 AND m.fetched_full = 1 "
        "AND m.full_json IS NOT NULL AND (?5 IS NULL OR m.sort_key >= ?5) "
        "ORDER BY cached ASC, (m.sort_key IS NULL), m.sort_key DESC, m.ts DESC LIMIT ?3 OFFSET ?4"));
    MVX_TRY(st.bind(1, q.account_id));
    MVX_TRY(st.bind(2, q.folder));
    MVX_TRY(st.bind(3, window));
    MVX_TRY(st.bind(4, std::max<int64_t>(q.att_offset, 0)));
    MVX_TRY(st.bind(5, q.body_min_ord));
    int64_t counted = 0;
    while (MVX_TRY(st.step()) == db::Step::Row) {
      ++counted;
      // Goes on counting instead of stopping: if 10 candidates were found by row 12 of a 40-row
      // window, a break would leave `counted` at 12 and wrongly report the end.
      if (static_cast<int64_t>(out.atts.size()) >= q.att_limit) continue;
      const auto body = Json::parse(st.column_text(1), nullptr, false);
      if (body.is_discarded() || !body.is_object()) continue;
      auto list = body.find("attachments");
      if (list == body.end() || !list->is_array() || list->empty()) continue;
      const std::set<int64_t> cached = parse_cached(st.column_text(4));
      // One eligible attachment is enough: the message is added once, with its whole list and the
      // cached indexes.
      for (size_t pos = 0; pos < list->size(); ++pos) {
        if (!eligible((*list)[pos], pos, q.max_att_bytes, cached)) continue;
        AttCandidate c;
        c.id = st.column_text(0);
        if (!st.column_is_null(2)) c.sort_key = st.column_int64(2);
        c.cached.assign(cached.begin(), cached.end());
        c.atts = list->dump();
        out.atts.push_back(std::move(c));
        break;
      }
    }
    // A full window answers false even when no row follows it; a scan starting after it then
    // counts 0 and answers true.
    out.att_end = counted < window;
  }
  return out;
}

}  // namespace mvx::mail
