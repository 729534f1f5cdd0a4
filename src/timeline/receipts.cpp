/*
 * Works out how far room members and the user have read, and sends the user's own receipts. A
 * receipt names an event, and its position is that event's origin time, taken from a time cache,
 * from local copies or by a lookup through the client. The room query answers at once from the
 * first two and hands unknown events to a detached task, whose findings serve later calls; the
 * query for the user's own receipts waits for its lookups within a budget. Confirmed positions are
 * kept as floors per room and user, tied to the client generation. The process-wide maps have
 * their own mutexes.
 */
#include "timeline/receipts.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "platform/matrix/receipts_actions.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/timeline/event_cache.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "platform/runtime/task.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/event_reading.h"
#include "timeline/active_timeline.h"
#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace {

int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A newer generation empties the map, while an older one leaves it untouched, so callers must
// still test for that case. With the map at 5, a call for 6 starts afresh and a call for 4 must be
// turned away.
void move_generation(ReceiptFloorMap& map, uint64_t generation) {
  if (map.generation < generation) {
    map.entries.clear();
    map.generation = generation;
    map.counter = 0;
  }
}

// Allocated once and not destroyed, so a detached task can still lock it while the process shuts
// down.
std::mutex& flights_mu() {
  static auto* m = new std::mutex();
  return *m;
}
// Ids of the rooms with a resolve under way. Hold `flights_mu()` to touch it.
std::set<std::string>& RECEIPT_RESOLVE_FLIGHTS() {
  static auto* s = new std::set<std::string>();
  return *s;
}

// Frees the room on every way out of the task, early returns included; a room left in the set
// could not be resolved again.
struct ReceiptResolveFlightGuard {
  std::string room_id;
  ~ReceiptResolveFlightGuard() {
    std::lock_guard g(flights_mu());
    RECEIPT_RESOLVE_FLIGHTS().erase(room_id);
  }
};

// True only while the client installed under this generation is still in the slot; a logout or a
// new login makes it false.
bool slot_holds(app::AppState& state, uint64_t nonce) {
  auto slot = state.client_slot.lock();
  return slot->has_value() && (*slot)->generation == nonce;
}

// The origin time of the event a receipt names. A lookup records its own outcome (a time, or
// that there is none) unless its bound cuts it: `settled` is false then, whether or not the
// bound shows as passed yet.
struct ReceiptLookup {
  std::optional<uint64_t> ts;
  bool settled = false;
};
ReceiptLookup look_up_receipt_ts(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                 const std::string& event_id) {
  auto ts = sync::receipt_event_origin_ts(ctx, client, room, event_id);
  // No time but a cache entry means the lookup ended and recorded that there is none. No time and
  // no entry is how a cut lookup shows.
  const bool settled = ts.has_value() || sync::receipt_ts_entry(event_id).has_value();
  return {ts, settled};
}

}  // namespace

// The floor functions below do not lock; the caller holds this mutex around them.
std::mutex& receipt_floors_mu() {
  static auto* m = new std::mutex();
  return *m;
}

ReceiptFloorMap& RECEIPT_CONFIRMED_FLOORS() {
  static auto* m = new ReceiptFloorMap();
  return *m;
}

// Not a pure read: a newer generation clears the map first. A caller from an older generation gets
// nothing, so one session's floors do not reach another.
std::optional<uint64_t> receipt_floor_get(ReceiptFloorMap& map, uint64_t generation, const std::string& room_id,
                                          const std::string& user_id) {
  move_generation(map, generation);
  if (map.generation > generation) return std::nullopt;
  auto it = map.entries.find({room_id, user_id});
  if (it == map.entries.end()) return std::nullopt;
  return it->second.first;
}

// A floor only goes up, and the value in force is returned: raising 100 to 80 gives 100, raising
// it to 120 gives 120.
std::optional<uint64_t> receipt_floor_raise(ReceiptFloorMap& map, uint64_t generation, const std::string& room_id,
                                            const std::string& user_id, uint64_t t) {
  move_generation(map, generation);
  if (map.generation > generation) return std::nullopt;
  const auto key = std::make_pair(room_id, user_id);
  auto it = map.entries.find(key);
  // Only a new key in a full map evicts. Entries last touched before the median are dropped, about
  // half of them, so the sort is not repeated for each insert. With sequence numbers 1 to 4 the
  // median taken is 3, and 1 and 2 go.
  if (map.entries.size() >= kReceiptFloorLimit && it == map.entries.end()) {
    std::vector<uint64_t> seqs;
    seqs.reserve(map.entries.size());
    for (const auto& [k, v] : map.entries) seqs.push_back(v.second);
    std::sort(seqs.begin(), seqs.end());
    const uint64_t m = seqs[seqs.size() / 2];
    std::erase_if(map.entries, [m](const auto& kv) { return kv.second.second < m; });
  }
  ++map.counter;
  auto [pos, inserted] = map.entries.try_emplace(key, t, map.counter);
  if (!inserted) {
    pos->second.first = std::max(pos->second.first, t);
    // The sequence number is renewed even if the time did not rise, so floors in use outlive idle
    // ones.
    pos->second.second = map.counter;
  }
  return pos->second.first;
}

// `times` holds the events whose origin time is known. A receipt missing from it can contribute
// only its own timestamp, and the flags tell the reader how exact the result is.
std::optional<ReceiptPosition> pick_receipt_position(const std::vector<StoredReceipt>& receipts,
                                                     const std::map<std::string, uint64_t>& times,
                                                     std::optional<uint64_t> floor) {
  const StoredReceipt* best = nullptr;
  uint64_t best_e = 0;
  std::optional<uint64_t> unresolved_own;
  for (const auto& r : receipts) {
    auto it = times.find(r.event_id);
    if (it != times.end()) {
      // On equal event times the later receipt in the list wins.
      if (!best || it->second >= best_e) {
        best = &r;
        best_e = it->second;
      }
    } else if (r.ts) {
      unresolved_own = std::max(unresolved_own.value_or(0), *r.ts);
    }
  }
  ReceiptPosition p;
  if (!best) {
    if (!unresolved_own) {
      if (!floor) return std::nullopt;
      // Only the floor is known, so it serves as both times and both flags are set.
      return ReceiptPosition{floor, *floor, true, true};
    }
    // No event time was found, so the newest receipt timestamp is shown and the floor, if there is
    // one, stands in for the event time.
    p.event_ts = floor;
    p.ts = *unresolved_own;
    p.event_ts_is_floor = floor.has_value();
    p.ts_from_event = false;
    return p;
  }
  const uint64_t shown = best->ts ? *best->ts : best_e;
  const bool floor_higher = floor && *floor > best_e;
  p.event_ts = floor_higher ? *floor : best_e;
  // Take an event time of 100 from a receipt sent at 150. An unresolved receipt sent at 140
  // changes nothing: 150 is shown with event time 100. One sent at 200 is newer and may name a
  // later event, so 200 is shown and 100 is marked as a floor. A stored floor of 120 would replace
  // the 100 in both cases.
  if (!unresolved_own || *unresolved_own <= shown) {
    p.ts = shown;
    p.event_ts_is_floor = floor_higher;
    p.ts_from_event = !best->ts.has_value();
  } else {
    p.ts = *unresolved_own;
    p.event_ts_is_floor = true;
    p.ts_from_event = false;
  }
  return p;
}

OJson receipt_dto_json(const std::string& user_id, const ReceiptPosition& pos,
                       const std::optional<std::string>& display_name, const std::optional<std::string>& avatar_url) {
  // Absent values are written as null, so the keys are the same in each row.
  OJson j = OJson::object();
  j["user_id"] = user_id;
  j["ts"] = pos.ts;
  j["event_ts"] = pos.event_ts ? OJson(*pos.event_ts) : OJson(nullptr);
  j["event_ts_is_floor"] = pos.event_ts_is_floor;
  j["ts_from_event"] = pos.ts_from_event;
  j["display_name"] = display_name ? OJson(*display_name) : OJson(nullptr);
  j["avatar_url"] = avatar_url ? OJson(*avatar_url) : OJson(nullptr);
  return j;
}

// ---- event times ----------------------------------------------------------------------------------

CachedTsAnswer receipt_event_ts_cached(std::string_view event_id) {
  auto entry = sync::receipt_ts_entry(event_id);
  if (!entry) return {};
  if (const auto* k = std::get_if<sync::ReceiptTsKnown>(&*entry)) return {CachedTs::Known, k->origin_server_ts};
  // An expired "no time" entry is answered as if there were none, which lets the event be looked
  // up again. With expiry at 5000 it suppresses at 4999 but no longer at 5000.
  if (unix_now_ms() >= std::get<sync::ReceiptTsMissing>(*entry).expires_at_ms) return {};
  return {CachedTs::Suppressed, 0};
}

// Tries the event cache, then the open timeline if it shows this room. Having no client is not an
// error here, it just skips the first source.
std::optional<uint64_t> receipt_event_ts_local(const Context& ctx, app::AppState& state,
                                               const matrix::sync::Room& room, std::string_view event_id) {
  auto client = session::client_from(state);
  if (auto client_sync = client.ok() ? sync::existing_client_sync(client->get()) : nullptr) {
    if (auto cache = matrix::timeline::EventCache::existing(client_sync->rooms.get())) {
      // Negative times are refused because the cast to unsigned would turn them into huge ones.
      if (auto ev = cache->find(room.id(), event_id); ev && ev->origin_server_ts && *ev->origin_server_ts >= 0)
        return static_cast<uint64_t>(*ev->origin_server_ts);
    }
  }
  std::shared_ptr<matrix::timeline::LiveTimeline> tl;
  // The wait is short, and failing to get the lock counts as "not found". The timeline pointer is
  // copied out so that the search runs after the slot is released.
  if (auto slot = state.active_timeline.lock(ctx.with_timeout(std::chrono::seconds(2)))) {
    const auto& active = **slot;
    if (active && active->room_id == room.id()) tl = active->timeline;
  }
  if (!tl) return std::nullopt;
  auto item = tl->item_by_event_id(event_id);
  if (!item || item->ts < 0) return std::nullopt;
  return static_cast<uint64_t>(item->ts);
}

std::mutex& receipt_attempt_mu() {
  static auto* m = new std::mutex();
  return *m;
}

// Event id to the time of its last background lookup, guarded by `receipt_attempt_mu()`. It
// decides who goes first in the next resolve.
std::map<std::string, int64_t>& RECEIPT_ATTEMPT_AT() {
  static auto* m = new std::map<std::string, int64_t>();
  return *m;
}

bool receipt_resolve_running(const std::string& room_id) {
  std::lock_guard g(flights_mu());
  return RECEIPT_RESOLVE_FLIGHTS().count(room_id) > 0;
}

void receipt_abort_backfill(const std::vector<std::string>& event_ids, int64_t now_ms) {
  sync::receipt_ts_store_absent(event_ids, sync::ReceiptTsMissing{now_ms + kAbortNegativeMs});
}

// Returns at once. If the room already has a resolve running, the new ids are dropped, not queued;
// a later read of the room collects them again. `state` is captured as a plain pointer and must
// outlive the task.
void spawn_receipt_resolve(app::AppState& state, uint64_t nonce, std::shared_ptr<matrix::Client> client,
                           matrix::sync::Room room, const std::string& room_id, std::vector<std::string> event_ids) {
  {
    std::lock_guard g(flights_mu());
    // The room is claimed before the task is spawned, so two calls in quick succession cannot both
    // start one.
    if (!RECEIPT_RESOLVE_FLIGHTS().insert(room_id).second) return;
  }
  app::AppState* st = &state;
  auto ids = std::make_shared<const std::vector<std::string>>(std::move(event_ids));
  // Detached: bounded by its own 6 s.
  (void)rt::spawn([st, nonce, client = std::move(client), room = std::move(room), room_id, ids](const Context&) {
    ReceiptResolveFlightGuard guard{room_id};
    // Based on the background context, so the end of the request that started the work does not
    // stop it.
    const Context run = Context::background().with_timeout(kResolveBudget);
    auto rid = matrix::RoomId::parse(room.id());
    if (!rid) return;
    // Whether the 6 s ran out is decided once, under `mu`, after every lane has stopped: from
    // how many lookups finished inside the bound and whether the bound stopped one, so a lane
    // ending at the moment the bound passes cannot make the decision miss it.
    std::atomic<size_t> next{0};
    std::mutex mu;
    size_t finished = 0;      // lookups that ended before the bound
    bool bound_hit = false;   // the bound stopped a lookup or kept one from starting
    auto worker = [&] {
      for (;;) {
        // Each lane claims a different index, so no position in the list is looked up twice; the
        // list itself is constant and needs no lock.
        const size_t i = next.fetch_add(1);
        if (i >= ids->size()) break;
        if (run.done()) {
          std::lock_guard g(mu);
          bound_hit = true;
          break;
        }
        // A logout or a new client ends the work: its store may be gone.
        if (!slot_holds(*st, nonce)) break;
        const std::string& id = (*ids)[i];
        {
          std::lock_guard g(receipt_attempt_mu());
          auto& at = RECEIPT_ATTEMPT_AT();
          // Clearing costs only the ordering; forgotten events count as never tried.
          if (at.size() >= kReceiptAttemptLimit) at.clear();
          // Noted before the lookup, so an event whose lookup is cut also moves behind the untried
          // ones next time.
          at[id] = unix_now_ms();
        }
        const bool settled = look_up_receipt_ts(run, *client, *rid, id).settled;
        std::lock_guard g(mu);
        // A lookup that ends after the bound is not counted as finished, even if it found a time.
        if (run.done() || !settled) {
          bound_hit = true;
        } else {
          ++finished;
        }
      }
    };
    // The lookups honour the bound themselves, so the lanes end soon after it.
    std::vector<std::thread> lanes;
    for (size_t k = 0, n = std::min(kResolveInFlight, ids->size()); k < n; ++k) lanes.emplace_back(worker);
    // The lanes use the locals above by reference, so they must be joined before this scope ends.
    for (auto& t : lanes) t.join();
    bool cut = false;
    {
      std::lock_guard g(mu);
      cut = bound_hit && finished < ids->size();
    }
    if (cut) {
      // The lookups the bound stopped are given up: whatever they had not recorded gets the
      // short negative entry, so those positions come back within a minute.
      std::cerr << "[receipts] " << room_id
                << ": фоновый резолв позиций не уложился в потолок — остаток в короткий негатив-кэш\n";
      receipt_abort_backfill(*ids, unix_now_ms());
    }
  });
}

// ---- commands ---------------------------------------------------------------------------------------

Result<OJson> room_read_receipts(const Context& ctx, app::AppState& state, const std::string& room_id) {
  // The generation and client are taken together, so the floors and the background task belong to
  // this client.
  auto [gen, client] = MVX_TRY(session::client_from_with_nonce(state));
  const std::string own = own_user_id(*client);
  auto rid = MVX_TRY(matrix::RoomId::parse(room_id));
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  auto room = rooms->room(rid.str());
  if (!room) return make_error("комната не найдена");
  auto members = MVX_TRY(room->joined_members(ctx.with_timeout(kRequestTimeout)));
  const auto& info = room->info();

  struct Member {
    // Points into `members`, which is left unchanged until the answer is built.
    const matrix::sync::RoomMember* m;
    std::vector<StoredReceipt> receipts;
  };
  std::vector<Member> others;
  std::vector<std::string> ids;
  for (const auto& m : members) {
    if (m.user_id == own) continue;
    Member mm{&m, {}};
    // A user may have an unthreaded and a main-thread receipt; both are kept and the position is
    // picked once their event times are known.
    for (auto thread : {matrix::sync::kUnthreadedReceipt, matrix::sync::kMainThreadReceipt}) {
      if (auto r = info.receipt("m.read", thread, m.user_id)) {
        std::optional<uint64_t> ts;
        if (r->ts && *r->ts >= 0) ts = static_cast<uint64_t>(*r->ts);
        mm.receipts.push_back({r->event_id, ts});
        ids.push_back(r->event_id);
      }
    }
    if (!mm.receipts.empty()) others.push_back(std::move(mm));
  }
  // Many members often stop at the same event, so each id is looked up once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::map<std::string, uint64_t> times;
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    auto c = receipt_event_ts_cached(id);
    if (c.kind == CachedTs::Known) {
      times[id] = c.ts;
      continue;
    }
    // A recent failure is neither searched locally nor sent to the task; its receipt goes on as
    // unresolved.
    if (c.kind == CachedTs::Suppressed) continue;
    if (auto t = receipt_event_ts_local(ctx, state, *room, id)) {
      // Stored so that the next call finds it in the cache.
      sync::receipt_ts_store(id, sync::ReceiptTsKnown{*t});
      times[id] = *t;
    } else {
      missing.push_back(id);
    }
  }
  if (!missing.empty()) {
    {
      std::lock_guard g(receipt_attempt_mu());
      const auto& at = RECEIPT_ATTEMPT_AT();
      auto when = [&](const std::string& id) -> uint64_t {
        auto it = at.find(id);
        return it == at.end() ? 0 : static_cast<uint64_t>(it->second);
      };
      // Never tried events go first, then the oldest attempts, with the id breaking ties. With a
      // tried at 500, c at 200 and b never, the order is b, c, a, so events that the bound keeps
      // cutting off still get their turn. The lock is held because the comparison reads the
      // attempt map.
      std::sort(missing.begin(), missing.end(), [&](const std::string& a, const std::string& b) {
        return std::make_pair(when(a), std::string_view(a)) < std::make_pair(when(b), std::string_view(b));
      });
    }
    spawn_receipt_resolve(state, gen, client, *room, room_id, std::move(missing));
  }

  OJson out = OJson::array();
  for (const auto& mm : others) {
    std::optional<uint64_t> floor;
    {
      std::lock_guard g(receipt_floors_mu());
      floor = receipt_floor_get(RECEIPT_CONFIRMED_FLOORS(), gen, room_id, mm.m->user_id);
    }
    auto pos = pick_receipt_position(mm.receipts, times, floor);
    // Nothing is known about this member, neither an event time nor a receipt time nor a floor, so
    // no row is given.
    if (!pos) continue;
    // Saved for later calls, where the event's time may no longer be available. Raising takes the
    // maximum, so another call that raised the floor in between is not undone.
    if (pos->event_ts) {
      std::lock_guard g(receipt_floors_mu());
      (void)receipt_floor_raise(RECEIPT_CONFIRMED_FLOORS(), gen, room_id, mm.m->user_id, *pos->event_ts);
    }
    out.push_back(receipt_dto_json(mm.m->user_id, *pos, mm.m->display_name, mm.m->avatar_url));
  }
  return out;
}

Result<OJson> my_read_receipts(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto me = client->user_id();
  if (!me) return make_error("нет user_id");
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  // Bounded: the rooms with unread messages, at most a couple of hundred, within 10 s. A room
  // the bound cuts is left out of the answer (and out of the time cache: a cut lookup records
  // nothing), and the log line says how many were.
  const Context budget = ctx.with_timeout(kMyReceiptsBudget);
  OJson out = OJson::array();
  size_t visited = 0;
  size_t dropped = 0;
  for (const auto& room : rooms->joined_rooms()) {
    if (room.info().unread_messages == 0) continue;
    // Only rooms with unread messages count toward the limit. The loop goes on after it is reached
    // so that the log can say how many were left out.
    if (++visited > kMyReceiptsMaxRooms || budget.done()) {
      ++dropped;
      continue;
    }
    std::vector<std::string> ids;
    // Public and private receipts both tell how far the user has read, so the latest event among
    // the four decides. Duplicates are skipped to save lookups.
    for (auto [type, thread] : {std::pair{"m.read", matrix::sync::kUnthreadedReceipt},
                                std::pair{"m.read", matrix::sync::kMainThreadReceipt},
                                std::pair{"m.read.private", matrix::sync::kUnthreadedReceipt},
                                std::pair{"m.read.private", matrix::sync::kMainThreadReceipt}}) {
      if (auto r = room.info().receipt(type, thread, me->str()))
        if (std::find(ids.begin(), ids.end(), r->event_id) == ids.end()) ids.push_back(r->event_id);
    }
    auto rid = matrix::RoomId::parse(room.id());
    if (!rid) continue;
    uint64_t best = 0;
    bool cut = false;
    for (const auto& id : ids) {
      const ReceiptLookup found = look_up_receipt_ts(budget, *client, *rid, id);
      if (found.ts) best = std::max(best, *found.ts);
      // One cut lookup spoils the room's answer, because the missing time could be the greatest.
      cut |= !found.settled;
    }
    if (cut || budget.done()) {
      // Some of its lookups were cut: the greatest time found so far may not be the room's.
      ++dropped;
      continue;
    }
    // No receipt, or none with a known time. Such a room is left out but not counted as dropped,
    // since its lookups did finish.
    if (best == 0) continue;
    OJson row = OJson::object();
    row["room_id"] = room.id();
    row["ts"] = best;
    out.push_back(std::move(row));
  }
  if (dropped > 0)
    std::cerr << "[receipts] my_read_receipts: комнат с непрочитанным без ответа: " << dropped << " (предел "
              << kMyReceiptsMaxRooms << " комнат, " << kMyReceiptsBudget.count() << " с)\n";
  return out;
}

// With an event id the outcome of the send is returned. Without one the newest event is looked up
// and marked, and a failed send is then not reported.
Status mark_read(const Context& ctx, app::AppState& state, const std::string& room_id,
                 const std::optional<std::string>& event_id, bool private_receipt) {
  const auto type = private_receipt ? matrix::ReceiptType::ReadPrivate : matrix::ReceiptType::Read;
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(state));
  auto rid = MVX_TRY(matrix::RoomId::parse(room_id));
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  if (!rooms->room(rid.str())) return make_error("комната не найдена");
  const Context rc = ctx.with_timeout(kRequestTimeout);
  if (event_id) {
    auto eid = MVX_TRY(matrix::EventId::parse(*event_id));
    // Keeps a receipt from going out after the session it was requested for has been replaced.
    MVX_TRY(still_installed(state, nonce));
    return matrix::send_receipt(rc, *client, rid, eid, type);
  }
  matrix::MessagesOptions opts;
  // Reading backwards with no start point begins at the newest event, so a limit of 1 returns just
  // that one.
  opts.dir = matrix::Direction::Backward;
  opts.limit = 1;
  auto page = MVX_TRY(matrix::get_messages(rc, *client, rid, opts));
  // With no event to name there is nothing to mark, which counts as success.
  if (page.chunk.empty()) return ok_status();
  auto id = matrix::string_member(page.chunk.front().event.json(), "event_id");
  if (!id) return ok_status();
  auto eid = matrix::EventId::parse(*id);
  if (!eid) return ok_status();
  // The history read may have outlasted the account: nothing is sent for another one.
  MVX_TRY(still_installed(state, nonce));
  (void)matrix::send_receipt(rc, *client, rid, *eid, type);
  return ok_status();
}

}  // namespace mvx::timeline
