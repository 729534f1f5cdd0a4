/*
 * Ends the own membership in a room's call by putting an empty JSON object as its state content.
 * The hang-up first changes the shared call book (debounce, hang-up count, published records)
 * under a short book lock, then waits for the room's lock and sends. A failed send either returns
 * an error or starts a background task that repeats it with pauses. The stale clean-up reads the
 * server's copy first and writes only if this process has published nothing in the room. The order
 * is book, then room lock, then a second check, because a join or a session change can happen
 * during the wait.
 */
#include "calls/hangup.h"

#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "calls/call_member_book.h"
#include "calls/call_state.h"
#include "calls/membership.h"
#include "platform/matrix/client.h"
#include "platform/runtime/task.h"
#include "rooms/direct_http.h"
#include "rooms/room_state.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "session/neighbours.h"

namespace mvx::calls {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Allocated once and never destroyed, so a retry task still running while the process exits cannot
// touch a dead mutex; the pause list below is kept the same way.
std::mutex& pauses_mu() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<milliseconds>& pauses_storage() {
  static auto* p = new std::vector<milliseconds>{milliseconds(5000), milliseconds(15000), milliseconds(45000)};
  return *p;
}
// Returns a copy taken under the mutex, so a retry already under way keeps its own list when the
// pauses are replaced.
std::vector<milliseconds> retry_pauses() {
  std::lock_guard g(pauses_mu());
  return pauses_storage();
}

uint64_t call_member_gen() { return session::neighbours::CALL_MEMBER_GEN.load(std::memory_order_acquire); }

// The book for a short section that must run even when the caller's context has ended.
Context book_ctx() { return Context::background().with_timeout(std::chrono::seconds(5)); }

struct Ids {
  std::shared_ptr<matrix::Client> client;
  std::string user;
  std::string device;
};
// Fails when there is no client, user id or device id; both ids are needed to build the state key.
Result<Ids> own_ids(app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto user = client->user_id();
  if (!user) return make_error(std::string(rooms::kNoSession));
  auto device = client->device_id();
  if (!device) return make_error("нет device_id");
  return Ids{client, user->str(), *device};
}

}  // namespace

void set_clear_retry_pauses(std::vector<milliseconds> pauses) {
  std::lock_guard g(pauses_mu());
  pauses_storage() = std::move(pauses);
}

Status clear_call_member(const Context& ctx, app::AppHandle& app, const std::string& room_id,
                         const std::optional<std::string>& call_id, bool strict) {
  app::AppState& state = app.state();
  auto ids = MVX_TRY(own_ids(state));
  // Without a token no write, and no retry, can succeed: say so before anything changes.
  if (!ids.client->access_token()) return make_error(std::string(rooms::kNoToken));

  // A hang-up without a call id gets the key "room|", so it is debounced apart from hang-ups that
  // name a call.
  const std::string key = member_key(room_id, call_id.value_or(""));
  const uint64_t now = rooms::now_unix_ms();
  {
    auto book = MVX_TRY(state.call_members.lock(ctx));
    // Yields 0 when the clock has stepped back, since the unsigned difference would otherwise wrap
    // to a huge age.
    auto age = [now](uint64_t then) { return now > then ? now - then : 0; };
    // With a first hang-up at 100000, one at 120000 has age 20000 and returns ok without a write;
    // one at 130000 has age 30000 and goes through.
    if (auto it = book->debounce.find(key); it != book->debounce.end() && age(it->second) < kHangupDebounceMs)
      return ok_status();
    // Expired entries are dropped here, which keeps the map down to the hang-ups of the last 30 s.
    std::erase_if(book->debounce, [&](const auto& kv) { return age(kv.second) >= kHangupDebounceMs; });
    book->debounce[key] = now;
    // Counted before the room lock is awaited: a publish compares this count once it holds that
    // lock, and would otherwise restore the membership just left.
    book->hangups[room_id] += 1;
    if (call_id) {
      book->published.erase(key);
    } else {
      // No call id means leaving whatever call the room has, so the records of the whole room go,
      // found by their key prefix.
      std::erase_if(book->published, [&](const auto& kv) { return kv.first.starts_with(room_id + "|"); });
    }
  }

  const std::string state_key = own_state_key(ids.user, ids.device);
  const uint64_t gen = call_member_gen();
  RoomLock lock = MVX_TRY(member_room_lock(ctx, state, room_id));
  PutOutcome outcome;
  {
    auto room_guard = MVX_TRY(lock->lock(ctx));
    // The session may have changed during the wait for the lock; the ids read above would then
    // belong to the old one.
    if (call_member_gen() != gen) return ok_status();
    outcome = put_call_member(ctx, *ids.client, room_id, state_key, json::object());
  }
  if (outcome.ok) return ok_status();

  // Lifts the debounce, so that pressing hang-up again after a failure sends at once instead of
  // reporting ok for 30 s.
  if (auto book = state.call_members.lock(book_ctx())) book.value()->debounce.erase(key);
  if (outcome.no_token) return make_error(std::string(rooms::kNoToken));
  // A strict caller gets the error and no retry is started; otherwise the caller sees ok while the
  // retry works in the background.
  if (strict) {
    std::cerr << fmt::format("[call] {}: строгий отбой не прошёл ({}): {}\n", room_id, outcome.status, outcome.body);
    return make_error(fmt::format("отбой не прошёл: HTTP {}", outcome.status));
  }
  std::cerr << fmt::format("[call] {}: отбой не прошёл ({}) — повторим: {}\n", room_id, outcome.status, outcome.body);
  spawn_clear_retry(app, room_id, gen);
  return ok_status();
}

// The task holds app by reference, so app must outlive it. Each pause comes before its attempt:
// with 5, 15 and 45 s the attempts start about 5, 20 and 65 s after the failure, plus the time the
// attempts take.
void spawn_clear_retry(app::AppHandle& app, const std::string& room_id, uint64_t gen) {
  auto pauses = retry_pauses();
  (void)rt::spawn([&app, room_id, gen, pauses](const Context& ctx) {
    app::AppState& state = app.state();
    auto published_here = [&]() {
      auto book = state.call_members.lock(book_ctx());
      // A book that cannot be locked counts as published: ending the retry is better than wiping
      // the membership of a call just joined.
      return !book.ok() || book.value()->room_has_published(room_id);
    };
    for (auto pause : pauses) {
      if (!ctx.sleep_for(pause).ok()) return;
      if (call_member_gen() != gen) return;
      if (published_here()) return;
      auto ids = own_ids(state);
      if (!ids.ok()) return;
      if (!ids->client->access_token()) return;  // nothing can be sent any more
      // The 20 s cover both the wait for the room lock and the request, so one stuck attempt
      // cannot hold up the next.
      const Context attempt = ctx.with_timeout(std::chrono::seconds(20));
      auto lock = member_room_lock(attempt, state, room_id);
      if (!lock.ok()) return;
      PutOutcome outcome;
      {
        auto room_guard = (*lock)->lock(attempt);
        if (!room_guard.ok()) continue;
        // Asked again under the room lock, because a join may have published while this attempt
        // was waiting for it.
        if (call_member_gen() != gen || published_here()) return;
        outcome = put_call_member(attempt, *ids->client, room_id, own_state_key(ids->user, ids->device),
                                  json::object());
      }
      if (outcome.ok) {
        std::cerr << fmt::format("[call] {}: отбой доставлен повтором\n", room_id);
        return;
      }
    }
    std::cerr << fmt::format("[call] {}: отбой так и не прошёл — членство снимется по сроку\n", room_id);
  });
}

// Looks for an own published record three times: before the read, after it, and under the room
// lock. Only the last is decisive; the first two spare a request or a wait.
Status clear_stale_call_member(const Context& ctx, app::AppHandle& app, const std::string& room_id) {
  app::AppState& state = app.state();
  auto ids = MVX_TRY(own_ids(state));
  auto published_here = [&]() -> Result<bool> {
    auto book = MVX_TRY(state.call_members.lock(ctx));
    return book->room_has_published(room_id);
  };
  if (MVX_TRY(published_here())) return ok_status();
  const std::string state_key = own_state_key(ids.user, ids.device);
  auto token = ids.client->access_token();
  if (!token) return make_error(std::string(rooms::kNoToken));

  auto req = rooms::direct_request("GET", MVX_TRY(rooms::direct_url({"rooms", room_id, "state", kCallMemberType, state_key})),
                                   *token);
  req.timeout = rooms::kDirectRequestTimeout;
  auto resp = rooms::direct_send(ctx, rooms::membership_http(), std::move(req));
  if (!resp.ok()) return std::move(resp).error();
  // A refusal, such as 404 for a state never written, means there is nothing to remove and is no
  // error.
  if (!rooms::direct_ok(*resp)) return ok_status();
  json content = json::parse(resp->body, nullptr, false);
  if (content.is_discarded()) return ok_status();
  // An empty object is what a hang-up leaves behind, so content without a non-empty string call_id
  // counts as already cleared.
  auto cid = content.is_object() ? content.find("call_id") : content.end();
  if (!content.is_object() || cid == content.end() || !cid->is_string() || cid->get_ref<const std::string&>().empty())
    return ok_status();
  if (MVX_TRY(published_here())) return ok_status();

  std::cerr << fmt::format("[call] {}: убираем своё протухшее членство (наследство прошлого запуска)\n", room_id);
  RoomLock lock = MVX_TRY(member_room_lock(ctx, state, room_id));
  auto room_guard = MVX_TRY(lock->lock(ctx));
  if (MVX_TRY(published_here())) return ok_status();
  PutOutcome outcome = put_call_member(ctx, *ids.client, room_id, state_key, json::object());
  if (outcome.ok) return ok_status();
  if (outcome.no_token) return make_error(std::string(rooms::kNoToken));
  return make_error(describe_call_member_error(outcome.status, outcome.body));
}

}  // namespace mvx::calls
