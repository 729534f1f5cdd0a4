/*
 * Keeps a map from room to lifetime in one account data item and redacts the user's own messages
 * that have outlived a given time. Changing an entry is a read, edit and write of the whole item
 * under its write lock. The sweep does not consult that map: its caller passes the time. It turns
 * the time into a cutoff, pages backward through the room collecting matching event ids, and only
 * then redacts them one by one.
 */
#include "notify/autodelete.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "notify/notify_common.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/room_actions.h"
#include "session/account_data.h"
#include "session/client_access.h"
#include "sync/client_sync.h"

namespace mvx::notify {

namespace {

using OJson = nlohmann::ordered_json;

// The counter keeps ids apart when several are made in the same millisecond. A Matrix server takes
// a repeated transaction id for a resend, so a second redaction under the same id would not be
// carried out.
std::string sweep_txn_id() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("mvxsweep{}-{}", now_ms(), counter.fetch_add(1));
}

Result<OJson> read_autodelete_map(const Context& ctx, matrix::Client& client, bool prefer_server) {
  auto content = MVX_TRY(session::read_global_account_data_prefer(ctx, client, kAutodeleteType, prefer_server));
  return autodelete_map_from(content);
}

}  // namespace

OJson autodelete_map_from(const std::optional<std::string>& content) {
  if (!content) return OJson::object();
  auto j = OJson::parse(*content, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return OJson::object();
  auto it = j.find("ttls");
  if (it == j.end() || !it->is_object()) return OJson::object();
  return *it;
}

uint64_t sweep_cutoff(uint64_t now, uint64_t ttl_secs) {
  // Checked before multiplying, since the product in milliseconds could wrap to a small span and
  // make recent messages look expired. For a normal case, now 1700000000000 and a ttl of 86400
  // give a cutoff of 1699913600000.
  if (ttl_secs > std::numeric_limits<uint64_t>::max() / 1000) return 0;
  const uint64_t span = ttl_secs * 1000;
  return span > now ? 0 : now - span;
}

bool sweep_collects(const nlohmann::json& event, std::string_view own, uint64_t cutoff) {
  if (!event.is_object()) return false;
  auto type = matrix::string_member(event, "type");
  if (type != "m.room.message" && type != "m.room.encrypted" && type != "m.sticker") return false;
  if (matrix::string_member(event, "sender") != own) return false;
  // The sweep dereferences the event id of whatever passes here, so an event without one must be
  // refused.
  if (!matrix::string_member(event, "event_id")) return false;
  auto ts = event.find("origin_server_ts");
  if (ts == event.end() || !ts->is_number_integer()) return false;
  const int64_t t = ts->get<int64_t>();
  // A message stamped exactly at the cutoff stays.
  if (t <= 0 || static_cast<uint64_t>(t) >= cutoff) return false;
  // A redacted event keeps its type, sender and time, so without this test each sweep would redact
  // it again.
  if (const auto* u = matrix::object_member(event, "unsigned"); u && u->contains("redacted_because")) return false;
  return true;
}

Result<OJson> get_autodelete_ttls(const Context& outer, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  return read_autodelete_map(outer.with_timeout(kRequestDeadline), *client, false);
}

Result<OJson> set_autodelete_ttl(const Context& outer, app::AppState& state, std::string_view room_id,
                                 uint64_t ttl_secs) {
  auto client = MVX_TRY(session::client_from(state));
  auto lock = session::account_data_write_lock(*client, kAutodeleteType);
  auto guard = MVX_TRY(lock->lock(outer.with_timeout(kRequestDeadline)));
  const Context ctx = outer.with_timeout(kRequestDeadline);
  // Read under the lock and preferring the server's copy, because the write below replaces the
  // whole map: starting from an outdated one would drop other rooms' entries.
  auto map = MVX_TRY(read_autodelete_map(ctx, *client, true));
  if (ttl_secs > 0) {
    map[std::string(room_id)] = ttl_secs;
  } else {
    map.erase(std::string(room_id));
  }
  MVX_TRY(matrix::set_account_data(ctx, *client, kAutodeleteType, nlohmann::json{{"ttls", nlohmann::json(map)}}));
  session::account_data_absent_reset();
  return map;
}

Result<uint64_t> autodelete_sweep(const Context& ctx, app::AppState& state, std::string_view room_id,
                                  uint64_t ttl_secs) {
  auto client = MVX_TRY(session::client_from(state));
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto cs = MVX_TRY(sync::client_sync_for(ctx, client));
  // An unknown room is an error even with a time of 0, as this check comes before the early
  // returns.
  if (!cs->rooms->room(id.str())) return make_error("комната не найдена");
  const std::string own = MVX_TRY(own_user_id(*client));
  if (ttl_secs == 0) return uint64_t{0};
  const uint64_t cutoff = sweep_cutoff(now_ms(), ttl_secs);
  if (cutoff == 0) return uint64_t{0};

  std::vector<std::string> collected;
  std::optional<std::string> from;
  // One call looks at no more than 60 pages of up to 100 events, 6000 in all, counting everyone's
  // events and not just the user's.
  for (int page = 0; page < kSweepMaxPages; ++page) {
    matrix::MessagesOptions opt;
    opt.dir = matrix::Direction::Backward;
    opt.from = from;
    opt.limit = kSweepPageSize;
    auto res = MVX_TRY(matrix::get_messages(ctx.with_timeout(kRequestDeadline), *client, id, opt));
    if (res.chunk.empty()) break;
    for (const auto& te : res.chunk) {
      const auto& ev = te.effective();
      if (sweep_collects(ev.json(), own, cutoff)) collected.push_back(*ev.event_id());
    }
    if (!res.end) break;
    from = res.end;
  }
  uint64_t redacted = 0;
  for (const auto& eid : collected) {
    auto event = matrix::EventId::parse(eid);
    // A bad id or a failed redaction is skipped and left out of the count, and the rest are still
    // tried.
    if (!event.ok()) continue;
    if (matrix::redact_event(ctx.with_timeout(kRequestDeadline), *client, id, *event, sweep_txn_id()).ok()) ++redacted;
  }
  return redacted;
}

}  // namespace mvx::notify
