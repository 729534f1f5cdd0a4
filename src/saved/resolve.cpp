/*
 * Works out which room is the user's saved-messages room and keeps two records of the answer: the
 * in-process memo, keyed by session nonce, and the account-data pointer on the homeserver.
 * ensure_saved_room puts the deadline around ensure_saved_room_inner, which builds one Resolution
 * and hands it to the helpers. Control falls from cheap sources to dearer ones; a source answers,
 * fails or lets the next one run. In create mode doubt becomes an error, because going on could
 * make a second room, while the read path often answers none. The session can be replaced during a
 * request, so the nonce is checked again before the pointer is written or a room is created.
 */
#include "saved/resolve.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/room_actions.h"
#include "platform/runtime/task.h"
#include "saved/verdict.h"
#include "session/account_data.h"
#include "session/client_access.h"
#include "sync/client_sync.h"

namespace mvx::saved {

namespace {

using namespace std::chrono_literals;
using RoomStorePtr = std::shared_ptr<matrix::sync::RoomStore>;

// Covers the wait for the session's flight as well as the requests, since both run under the same
// bounded context.
constexpr auto kCommandLimit = 110s;
constexpr auto kRetryBase = 1500ms;
// Shared by the whole scan: the local pass, the /joined_rooms request and the verdicts each get
// only what is left of it.
constexpr auto kScanBudget = 20s;
// Applies only when the create path must look up a denied pointer room; the scan's own
// /joined_rooms request uses the scan budget.
constexpr auto kJoinedRoomsBudget = 20s;
constexpr size_t kVerdictsAtOnce = 8;
constexpr auto kStoreWait = 8s;
constexpr auto kStorePoll = 100ms;
constexpr std::string_view kTimedOut = "Избранное недоступно: превышено время ожидания";

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The message text itself is the signal, as is_stale compares it whole. It must reach the caller
// without a prefix.
Error stale() { return make_error(std::string(session::kStaleSession)); }
bool is_stale(const Error& e) { return e.message == session::kStaleSession; }
// A stale-session error passes through unchanged, because adding the prefix would stop is_stale
// from recognising it.
Error unavailable(const Error& e) {
  return is_stale(e) ? e : make_error(fmt::format("Избранное недоступно: {}", e.message));
}

bool valid_room_id(std::string_view id) { return matrix::RoomId::parse(id).ok(); }

// mu guards the map only. The async mutexes in it are held across requests through their
// shared_ptr, after mu has been released.
struct Flights {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<rt::AsyncMutex<>>> entries;
};
// Allocated once and never freed, so a thread still running at process exit cannot find it
// destroyed.
Flights& flights() {
  static Flights* f = new Flights();
  return *f;
}

// Everything one resolution works with.
struct Resolution {
  // ctx and state are references, so a Resolution must not outlive the call that built it.
  const Context& ctx;
  app::AppState& state;
  std::shared_ptr<matrix::Client> client;
  RoomStorePtr rooms;  // may be null when the local store cannot be read
  uint64_t nonce = 0;
  std::string me;
  bool create = false;

  // Passes op the memo of this resolution's nonce and returns what op returns. The callbacks given
  // to it here are short bookkeeping steps: none makes a request or starts another memo call.
  template <class F>
  decltype(auto) memo(F&& op) {
    return with_saved_memo(nonce, std::forward<F>(op));
  }
  // False once the session behind this nonce has been replaced; client and me then belong to the
  // old session.
  bool current() { return saved_session_current(state, nonce); }
};

// Runs op up to `attempts` times while it fails with a text; sleeps 1.5 s × attempt between.
template <class F>
auto saved_retry_transient(Resolution& r, std::string_view label, int attempts, F&& op) -> decltype(op()) {
  // With attempts = 3, op runs at most three times, with pauses of 1.5 s and 3 s. With attempts =
  // 1 it runs once, with no pause and no session check.
  for (int attempt = 1;; ++attempt) {
    auto out = op();
    if (out.ok() || attempt >= attempts) return out;
    log_line(fmt::format("[saved] {}: сбой ({}) — повтор {}/{}", label, out.error().message, attempt + 1, attempts));
    // A pause cut short by the context returns the context's error, not the last error of op.
    if (auto s = r.ctx.sleep_for(kRetryBase * attempt); !s.ok()) return s.error();
    // The session may have changed during the pause, and another attempt would use the old client.
    if (!r.current()) return stale();
  }
}

// Keeps failure and absence apart: an error stops the resolution, while an empty optional lets it
// go on to the memo room and the scan. Treating an unread pointer as absent could end in a second
// room.
Result<std::optional<std::string>> read_saved_room_ptr(Resolution& r) {
  auto uid = r.client->user_id();
  if (!uid) return make_error("личность сессии неизвестна");
  auto got = matrix::get_account_data(r.ctx, *r.client, kSavedRoomPointerType);
  if (!got.ok()) return make_error(fmt::format("указатель не прочитан: {}", got.error().message));
  if (!got->has_value()) {
    // None on the server (404): what the last sync left locally, if anything.
    if (!r.rooms) return std::optional<std::string>();
    return saved_room_pointer_from_store(*r.rooms);
  }
  // A pointer without a string room_id counts as no pointer.
  return matrix::string_member(**got, "room_id");
}

// Best effort: a failed write is logged and not returned. The room is still answered, and a later
// resolution can find it through the memo or the marker scan.
void write_saved_room_ptr(Resolution& r, const std::string& room) {
  if (!r.client->user_id()) return;
  auto s = matrix::set_account_data(r.ctx, *r.client, kSavedRoomPointerType, matrix::Json{{"room_id", room}});
  if (s.ok()) {
    session::account_data_absent_reset();
  } else {
    log_line(fmt::format("[saved] указатель saved_room не записан: {}", s.error().message));
  }
}

Result<std::set<std::string>> fetch_server_joined_rooms(Resolution& r, Millis budget) {
  // With no time left, no request is sent.
  if (budget <= Millis::zero()) return make_error("/joined_rooms не прочитан: дедлайн");
  const Context bounded = r.ctx.with_timeout(budget);
  auto got = matrix::joined_rooms(bounded, *r.client);
  if (!got.ok()) {
    // Tells this request's own budget running out from the caller's context ending; only the first
    // is reported as a deadline.
    if (bounded.expired() && !r.ctx.expired()) return make_error("/joined_rooms не прочитан: дедлайн");
    return make_error(fmt::format("/joined_rooms не прочитан: {}", got.error().message));
  }
  std::set<std::string> out;
  for (const auto& id : *got) out.insert(id.str());
  return out;
}

// Callers set the memo before waiting here, so after the "try again" error a repeated call starts
// from the known room and does not create another. An id that does not parse is not waited for.
Status saved_await_room_in_store(Resolution& r, const std::string& room) {
  if (!valid_room_id(room)) return {};
  const auto until = Clock::now() + kStoreWait;
  for (;;) {
    // The look comes before the deadline check, so the store is read at least once and once more
    // after the last pause. Without a local store the wait runs its full time and ends in the
    // error.
    if (r.rooms && r.rooms->room(room)) return {};
    if (Clock::now() >= until) break;
    if (auto s = r.ctx.sleep_for(kStorePoll); !s.ok()) return s;
  }
  log_line(fmt::format("[saved] {} за 8s в стор не пришла — просим повторить", room));
  return make_error("Избранное ещё не подгрузилось — повторите через несколько секунд");
}

// Never negative: with a 20 s budget, 12.5 s elapsed leaves 7500 ms, and 21 s elapsed leaves 0. A
// remainder under one millisecond also becomes 0.
Millis left_of(Clock::time_point start, Clock::duration budget) {
  const auto left = budget - (Clock::now() - start);
  return left <= Clock::duration::zero() ? Millis::zero() : std::chrono::duration_cast<Millis>(left);
}

// Gathers candidates from the local store and then from the server's joined list, asks the
// homeserver for a verdict on each, and reduces the verdicts to one outcome. `joined` is filled
// when the pointer step has already fetched the list, which saves a second request. Anything left
// unchecked sets `incomplete`, and that rules out the Nothing outcome that creation depends on.
ScanOutcome scan_for_saved_room(Resolution& r, std::optional<std::set<std::string>> joined) {
  const auto start = Clock::now();
  bool incomplete = false;
  std::set<std::string> seen;
  std::vector<std::pair<std::string, bool>> candidates;  // (room, server_only)

  if (r.rooms) {
    for (const auto& room : r.rooms->joined_rooms()) {
      // Recorded before the filters, so a space or a rejected room does not come back below as a
      // server-only candidate.
      seen.insert(room.id());
      if (room.info().is_space()) continue;
      // These cheap tests admit a room without reading its marker. A shared room under another
      // name must show the marker in the store first.
      if (room.info().explicit_name() == kSavedRoomName || room.info().active_members_count() < 2) {
        candidates.emplace_back(room.id(), false);
        continue;
      }
      // Past the budget the marker is no longer read, so a skipped room makes the scan incomplete.
      // The loop still goes on, because later rooms may pass the cheap tests.
      if (left_of(start, kScanBudget) == Millis::zero()) {
        incomplete = true;
        continue;
      }
      // Only a definite NotMine is dropped. A store that cannot tell leaves the question to the
      // homeserver's verdict.
      if (saved_marker_from_store(room, r.me) != StoreMarker::NotMine) candidates.emplace_back(room.id(), false);
    }
  }

  // If the list cannot be read, rooms the local store lacks stay unseen. The local candidates are
  // still checked, but the scan can no longer report Nothing.
  if (!joined) {
    auto fetched = fetch_server_joined_rooms(r, left_of(start, kScanBudget));
    if (fetched.ok()) {
      joined = std::move(*fetched);
    } else {
      log_line(fmt::format("[saved] {} — скан неполный", fetched.error().message));
      incomplete = true;
    }
  }
  if (joined)
    for (const auto& id : *joined)
      if (!seen.contains(id)) candidates.emplace_back(id, true);

  const auto now = MonoClock::now();
  // Rooms recently judged not the user's are skipped without a request and do not make the scan
  // incomplete.
  std::erase_if(candidates, [&](const auto& c) {
    return r.memo([&](SavedRoomMemo& m) { return saved_is_not(m, c.first, now); });
  });

  // Verdicts, up to eight at once, handled in the order they complete.
  const Context bounded = r.ctx.with_timeout(left_of(start, kScanBudget));
  // While the workers run, it guards mine, not_mine, first_outsider, handled and incomplete.
  std::mutex mu;
  std::vector<MineEntry> mine;
  std::vector<std::string> not_mine;
  std::optional<std::string> first_outsider;
  size_t handled = 0;
  std::atomic<size_t> next{0};
  auto worker = [&](const Context& wctx) {
    for (;;) {
      // The atomic counter gives each index to one worker. With 20 candidates the eight workers
      // take 0 to 7, and the first to finish takes 8.
      const size_t i = next.fetch_add(1);
      if (i >= candidates.size() || wctx.done()) return;
      const auto& [id, server_only] = candidates[i];
      auto v = saved_room_verdict(wctx, *r.client, id, r.me, r.nonce, server_only);
      // Taken only after the request, so verdicts overlap and just the bookkeeping is serialised.
      std::lock_guard lock(mu);
      // Leaves before `handled` is raised, so the dropped answer shows up below as an incomplete
      // scan.
      if (bounded.expired()) return;  // past the budget: the answer is dropped
      ++handled;
      if (!v.ok()) {
        log_line(fmt::format("[saved] кандидат не проверен: {}", v.error().message));
        incomplete = true;
      } else if (v->kind == SavedVerdict::Outsider) {
        // Not added to not_mine: the other members may leave, and the room must then be able to
        // qualify again.
        log_line(fmt::format("[saved] {}: маркер мой, но в составе посторонний — кандидат не годится, не запоминаем", id));
        if (!first_outsider) first_outsider = id;
      } else if (v->kind == SavedVerdict::NotMine) {
        not_mine.push_back(id);
      } else {
        // latest_ts stays 0 here and is filled from the local store after the workers have
        // finished.
        mine.push_back({id, v->created_ts, 0});
      }
    }
  };
  // With no candidates no worker starts, and 0 handled of 0 still counts as complete.
  const size_t workers = std::min(kVerdictsAtOnce, candidates.size());
  std::vector<rt::Task<void>> tasks;
  for (size_t w = 0; w < workers; ++w) tasks.push_back(rt::spawn(worker, bounded));
  // Each verdict is bounded by `bounded`; the workers refer to this frame, so wait for them.
  for (auto& t : tasks) (void)t.join(Context::background());
  // Catches candidates nobody claimed and answers that were dropped: 9 handled out of 12 means
  // incomplete.
  if (handled < candidates.size()) incomplete = true;
  {
    // Written even when the scan is incomplete, so the next scan has fewer rooms to ask about.
    const auto marked = MonoClock::now();
    r.memo([&](SavedRoomMemo& m) {
      for (auto& id : not_mine) saved_mark_not(m, id, marked);
    });
  }

  if (!mine.empty()) {
    for (auto& e : mine) {
      auto room = r.rooms ? r.rooms->room(e.room) : std::nullopt;
      auto ts = room ? room->info().latest_event_ts() : std::nullopt;
      // A room missing from the store, or without a positive timestamp, gets 0 and ranks behind
      // rooms with known activity.
      e.latest_ts = ts && *ts > 0 ? static_cast<uint64_t>(*ts) : 0;
    }
    // A confirmed room wins even if the scan was incomplete; the rooms left unchecked matter only
    // when nothing was found.
    return {ScanOutcome::Found, pick_saved_room(mine)};
  }
  // Tested before the outsider case, because an unchecked room might still be the user's solo
  // room.
  if (incomplete) {
    log_line("[saved] скан по маркеру неполный — комната не создаётся");
    return {ScanOutcome::Incomplete, {}};
  }
  if (first_outsider) return {ScanOutcome::Outsider, *first_outsider};
  // Reached only by a complete scan with no outsider. While this note is fresh, the read path
  // answers none without scanning.
  r.memo([now = MonoClock::now()](SavedRoomMemo& m) { memo_empty_scan(m, now); });
  return {ScanOutcome::Nothing, {}};
}

std::string not_solo(Resolution& r, std::string_view room) { return saved_not_solo_msg(r.rooms.get(), room); }

Result<std::optional<std::string>> answer_room(Resolution& r, const std::string& room, bool wait_for_store) {
  // Set before the wait, so the room is remembered even if the wait fails.
  r.memo([&, now = MonoClock::now()](SavedRoomMemo& m) { saved_memo_set_room(m, room, now); });
  if (wait_for_store) MVX_TRY(saved_await_room_in_store(r, room));
  return std::optional<std::string>(room);
}

// Each exit leaves the memo telling the next call whether to try again, wait or reuse a room. The
// "started" mark goes in before the request, so an attempt whose answer is lost still holds back a
// second one.
Result<std::optional<std::string>> create_saved_room(Resolution& r) {
  if (!r.current()) return stale();
  const bool busy = r.memo([now = MonoClock::now()](SavedRoomMemo& m) {
    if (memo_create_in_progress(m, now)) return true;
    memo_create_started(m, now);
    return false;
  });
  if (busy) return make_error("Избранное создаётся — повторите через минуту");
  matrix::CreateRoomOptions opt;
  opt.name = std::string(kSavedRoomName);
  opt.preset = matrix::RoomPreset::PrivateChat;
  // The scan recognises the room by this marker. It sits in the creation event, which Matrix does
  // not let anyone change later, so renaming the room does not hide it.
  opt.creation_content = matrix::Json{{std::string(kSavedMarkerKey), true}};
  auto created = matrix::create_room(r.ctx, *r.client, opt);
  if (!created.ok()) {
    // A definite refusal means no room was made, so the mark is cleared and the next call may try
    // at once. After a timeout, say, the room may exist, so the mark stays.
    if (is_definite_refusal(created.error())) {
      r.memo([](SavedRoomMemo& m) { memo_create_failed(m); });
      return make_error(fmt::format("Избранное: комната не создана: {}", created.error().message));
    }
    return make_error(fmt::format(
        "Избранное: не удалось подтвердить создание комнаты ({}) — повторите через несколько секунд",
        created.error().message));
  }
  const std::string room = created->str();
  // Recorded as soon as the id is known, before the session check and the pointer write, so that
  // neither can lose the new room.
  r.memo([&, now = MonoClock::now()](SavedRoomMemo& m) { memo_remember_created(m, room, now); });
  if (!r.current()) {
    log_line(fmt::format("[saved] сессия сменилась после создания {} — указатель не пишем", room));
    return stale();
  }
  write_saved_room_ptr(r, room);
  r.memo([&, now = MonoClock::now()](SavedRoomMemo& m) { saved_memo_set_room(m, room, now); });
  log_line(fmt::format("[saved] создана комната Избранное: {}", room));
  MVX_TRY(saved_await_room_in_store(r, room));
  return std::optional<std::string>(room);
}

// A candidate's verdict in the raw form (the memo room's verdict never says Denied).
Result<SavedRawVerdict> candidate_verdict(Resolution& r, const std::string& room, bool from_pointer) {
  // Saving can afford to wait out a passing failure; the read path asks once and answers quickly.
  const int attempts = r.create ? 3 : 1;
  // Only the pointer's room uses the raw verdict, since the caller handles Denied separately.
  if (from_pointer)
    return saved_retry_transient(r, "вердикт указателя", attempts,
                                 [&] { return saved_room_verdict_raw(r.ctx, *r.client, room, r.me); });
  auto v = saved_retry_transient(r, "вердикт мемо", attempts,
                                 [&] { return saved_room_verdict(r.ctx, *r.client, room, r.me, r.nonce, false); });
  if (!v.ok()) return std::move(v).error();
  switch (v->kind) {
    case SavedVerdict::Mine: return SavedRawVerdict{SavedRawVerdict::Mine, v->created_ts};
    case SavedVerdict::Outsider: return SavedRawVerdict{SavedRawVerdict::Outsider};
    case SavedVerdict::NotMine: break;
  }
  return SavedRawVerdict{SavedRawVerdict::NotMine};
}

}  // namespace

// `entries` must not be empty, as the first one is the starting best. The scan fills the list in
// completion order, so the comparison ends in the unique room id and the same rooms give the same
// winner. For (latest, created) of (500, 1), (900, 20) and (900, 10), the second beats the first
// on activity and the third then wins as older.
std::string pick_saved_room(const std::vector<MineEntry>& entries) {
  const MineEntry* best = &entries.front();
  for (const auto& e : entries) {
    if (e.latest_ts != best->latest_ts) {
      if (e.latest_ts > best->latest_ts) best = &e;
      continue;
    }
    if (e.created_ts != best->created_ts) {
      if (e.created_ts < best->created_ts) best = &e;
      continue;
    }
    if (e.room < best->room) best = &e;
  }
  return best->room;
}

std::shared_ptr<rt::AsyncMutex<>> saved_room_flight(uint64_t nonce) {
  auto& f = flights();
  std::lock_guard lock(f.mu);
  // A use count of 1 means only the map holds the mutex. New copies are taken from the map under
  // f.mu, so the count cannot rise during this test. Removing a held flight would let a second
  // resolution of that nonce run beside the first.
  std::erase_if(f.entries, [&](const auto& e) { return e.first < nonce && e.second.use_count() == 1; });
  auto& slot = f.entries[nonce];
  if (!slot) slot = std::make_shared<rt::AsyncMutex<>>();
  return slot;
}

size_t saved_room_flight_count() {
  auto& f = flights();
  std::lock_guard lock(f.mu);
  return f.entries.size();
}

Result<std::optional<std::string>> ensure_saved_room_inner(const Context& ctx, app::AppState& state, bool create,
                                                           const std::optional<std::string>& session) {
  // 0. The client, its nonce and the user.
  auto [nonce, client] = MVX_TRY(session::client_for_session_with_nonce(state, session));
  auto uid = client->user_id();
  if (!uid) return make_error("Избранное недоступно: личность сессии неизвестна");
  auto rooms = sync::rooms_for(ctx, client);
  // An unreadable local store is not fatal: rooms becomes null and the homeserver's answers
  // decide.
  Resolution r{ctx, state, client, rooms.ok() ? *rooms : nullptr, nonce, uid->str(), create};

  // 1. Read path: a remembered room the local store still shows solo is answered at once.
  if (!create) {
    // Done before taking the flight, so a read need not wait behind a resolution that is creating
    // a room.
    if (auto memo = memo_room(nonce); memo && saved_read_trust(r.rooms.get(), nonce, *memo))
      return std::optional<std::string>(*memo);
  }

  // 2. One resolution per session from here on.
  auto flight = saved_room_flight(nonce);
  // `held` keeps the flight until the function returns, through every request below.
  auto held = MVX_TRY(flight->lock(ctx));
  // The wait for the flight may have been long enough for the session to change.
  if (!r.current()) return stale();
  // Read again under the flight, as the previous holder may have found or created the room.
  const std::optional<std::string> memo = memo_room(nonce);

  // 3. Read path: check the remembered room again.
  if (!create && memo) {
    if (saved_read_trust(r.rooms.get(), nonce, *memo)) return memo;
    // An id that does not parse keeps this NotMine and is dropped below without a request.
    Result<SavedVerdict> v = SavedVerdict{SavedVerdict::NotMine};
    if (valid_room_id(*memo)) v = saved_room_verdict(ctx, *client, *memo, r.me, nonce, false);
    // The memo is left alone, so a passing network failure does not forget a good room.
    if (!v.ok()) {
      log_line(fmt::format("[saved] перепроверка мемо не удалась ({}) — read-путь отвечает «нет»", v.error().message));
      return std::optional<std::string>();
    }
    if (v->kind == SavedVerdict::Mine) return answer_room(r, *memo, false);
    // Dropped from the memo but not marked as not the user's, so a later resolution can accept it
    // once the others have left.
    if (v->kind == SavedVerdict::Outsider) {
      log_line(fmt::format("[saved] мемо {}: в составе посторонний — read-путь отвечает «нет»", *memo));
      r.memo([&](SavedRoomMemo& m) { saved_memo_drop_room(m, *memo); });
      return std::optional<std::string>();
    }
    log_line(fmt::format("[saved] мемо {} больше не моё Избранное — полный резолв", *memo));
    // The mark also makes the candidate loop and the scan skip this room for the rest of the call.
    r.memo([&, now = MonoClock::now()](SavedRoomMemo& m) {
      saved_memo_drop_room(m, *memo);
      saved_mark_not(m, *memo, now);
    });
  }

  // 4. The pointer.
  auto pointer = saved_retry_transient(r, "указатель", create ? 2 : 1, [&] { return read_saved_room_ptr(r); });
  // Ends the read path with an error too, because without the pointer a "none" would be a guess.
  if (!pointer.ok()) return unavailable(pointer.error());

  // 5. Candidates: the pointer's room, then (create path) the memo's room.
  std::vector<std::pair<std::string, bool>> candidates;
  if (*pointer) candidates.emplace_back(**pointer, true);
  // When both name the same room it is checked once, as the pointer's. The read path has already
  // dealt with its memo room in step 3.
  if (create && memo && (!*pointer || **pointer != *memo)) candidates.emplace_back(*memo, false);
  std::optional<std::set<std::string>> joined;
  for (const auto& [room, from_pointer] : candidates) {
    const auto now = MonoClock::now();
    if (r.memo([&](SavedRoomMemo& m) { return saved_is_not(m, room, now); })) continue;
    if (!valid_room_id(room)) {
      r.memo([&](SavedRoomMemo& m) { saved_mark_not(m, room, now); });
      continue;
    }
    auto v = candidate_verdict(r, room, from_pointer);
    // Stops instead of trying the next candidate: this room may well be the right one, and going
    // on could create another beside it.
    if (!v.ok()) return unavailable(v.error());
    SavedRawVerdict::Kind kind = v->kind;
    if (kind == SavedRawVerdict::Denied) {
      if (!create) return std::optional<std::string>();
      // A denial alone does not tell a room the user has left from a server lagging behind. The
      // joined list separates the two, and it is kept so the scan need not ask again.
      auto set = fetch_server_joined_rooms(r, kJoinedRoomsBudget);
      if (!set.ok()) return unavailable(set.error());
      joined = std::move(*set);
      const bool listed = joined->contains(room);
      // A listed room yields the "try again" error until the memo's note on repeated denials
      // returns true; from then on it counts as not the user's. An unlisted room counts so at
      // once.
      if (listed && !r.memo([&, at = MonoClock::now()](SavedRoomMemo& m) {
            return saved_note_server_known_denial(m, room, at);
          })) {
        log_line(fmt::format(
            "[saved] {} из указателя числится в /joined_rooms, но состояние не отдаётся (403/404) — ждём реплику", room));
        return make_error("Избранное ещё недоступно — повторите через несколько секунд");
      }
      kind = SavedRawVerdict::NotMine;
    }
    if (kind == SavedRawVerdict::NotMine) {
      r.memo([&, at = MonoClock::now()](SavedRoomMemo& m) {
        saved_memo_drop_room(m, room);
        saved_mark_not(m, room, at);
      });
      log_line(fmt::format("[saved] {} ({}) не моё Избранное — дальше", room, from_pointer ? "указатель" : "мемо"));
      continue;
    }
    // The search ends here, and saving is refused with an explanation instead of falling through
    // to a new room.
    if (kind == SavedRawVerdict::Outsider) {
      r.memo([&](SavedRoomMemo& m) { saved_memo_drop_room(m, room); });
      log_line(fmt::format("[saved] {}: в составе посторонний — новую не создаём", room));
      if (create) return make_error(not_solo(r, room));
      return std::optional<std::string>();
    }
    // Mine.
    if (from_pointer) {
      if (memo && *memo != room)
        log_line(fmt::format("[saved] указатель с сервера ведёт в {}, мемо держало другую — берём указатель", room));
    } else {
      // The memo's room is right but the pointer names another room or none, so the pointer is
      // rewritten to match.
      if (!r.current()) return stale();
      write_saved_room_ptr(r, room);
    }
    return answer_room(r, room, create);
  }

  // 6. The marker scan.
  if (!create && r.memo([now = MonoClock::now()](SavedRoomMemo& m) { return memo_empty_scan_fresh(m, now); }))
    return std::optional<std::string>();
  const ScanOutcome scan = scan_for_saved_room(r, std::move(joined));

  // 7. Its outcome.
  switch (scan.kind) {
    case ScanOutcome::Found:
      if (!r.current()) return stale();
      // Lets later resolutions stop at the pointer instead of scanning again.
      write_saved_room_ptr(r, scan.room);
      r.memo([&, now = MonoClock::now()](SavedRoomMemo& m) { saved_memo_set_room(m, scan.room, now); });
      log_line(fmt::format("[saved] комната найдена по маркеру: {}", scan.room));
      return answer_room(r, scan.room, create);
    case ScanOutcome::Outsider:
      if (create) return make_error(not_solo(r, scan.room));
      return std::optional<std::string>();
    // An unchecked room may be the one wanted, so create mode fails here and makes nothing.
    case ScanOutcome::Incomplete:
      if (create) return make_error("Избранное недоступно: проверка комнат не завершилась");
      return std::optional<std::string>();
    // The only way to creation: create mode after a complete scan that met neither a marked solo
    // room nor an outsider.
    case ScanOutcome::Nothing:
      if (!create) return std::optional<std::string>();
      break;
  }

  // 8. Creation.
  return create_saved_room(r);
}

Result<std::optional<std::string>> ensure_saved_room(const Context& ctx, app::AppState& state, bool create,
                                                     const std::optional<std::string>& session) {
  const Context bounded = ctx.with_timeout(kCommandLimit);
  auto out = ensure_saved_room_inner(bounded, state, create, session);
  // Whatever error the expired limit caused is replaced by one timeout text. If the caller's own
  // context has ended, the original error stays; a success is returned even when it comes late.
  if (!out.ok() && bounded.expired() && !ctx.done()) return make_error(std::string(kTimedOut));
  return out;
}

}  // namespace mvx::saved
