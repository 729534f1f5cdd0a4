/*
 * Decides invitations addressed to the signed-in user and carries each decision out by joining or
 * leaving the room. Two paths lead to the same ignore-list and policy checks: the handler from
 * register_invite_handler reacts to a live member event, and resolve_pending_invites walks the
 * rooms that are still invited, called again and again by invite_sweep_loop. Both paths read the
 * account data afresh for a decision, and a failed read leaves the invitation as it is. Passes
 * exclude each other through PENDING_INVITES_SCAN, keyed by the client nonce; live decisions do
 * not take that claim and keep their own set of rooms in progress.
 */
#include "sync/invites.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/client.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/room_store.h"
#include "sync/client_sync.h"
#include "sync/engine.h"
#include "sync/people.h"

namespace mvx::sync {

namespace ms = matrix::sync;

namespace {

// Each request of a decision is bounded.
constexpr std::chrono::seconds kRequestDeadline{30};

void log_line(const std::string& line) { std::cerr << line << '\n'; }

// Absent content and text that does not parse both give nullopt: the `false` argument turns parse
// exceptions off, so bad JSON comes back as a discarded value. Valid JSON of any type passes, so
// callers still have to check for an object.
std::optional<nlohmann::json> parse_content(const session::AccountDataContent& content) {
  if (!content) return std::nullopt;
  auto j = nlohmann::json::parse(*content, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The own member event of an invited room says "is_direct": true, or "m.direct" lists it.
bool invited_room_is_direct(const ms::RoomStore& rooms, const ms::Room& room, const std::string& own) {
  if (const auto* ev = room.info().state_event("m.room.member", own)) {
    auto it = ev->content().find("is_direct");
    // Only a boolean true counts here; a missing flag, false, or a text such as "true" falls
    // through to the "m.direct" lookup.
    if (it != ev->content().end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return !rooms.direct_targets(room.id()).empty();
}

Status join(const Context& ctx, matrix::Client& client, const std::string& room_id) {
  auto r = matrix::join_room(ctx.with_timeout(kRequestDeadline), client, room_id);
  if (!r) return std::move(r).error();
  return ok_status();
}

Status leave(const Context& ctx, matrix::Client& client, const std::string& room_id) {
  // A malformed room id returns its error here, before any request is made.
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  return matrix::leave_room(ctx.with_timeout(kRequestDeadline), client, id);
}

}  // namespace

std::string parse_group_invite_policy(const session::AccountDataContent& content) {
  auto j = parse_content(content);
  if (!j || !j->is_object()) return "everybody";
  auto mode = matrix::string_member(*j, "mode");
  // A missing mode is an empty optional, which is unequal to both words. The comparison is exact,
  // so "Nobody" falls through to "everybody" as well.
  if (mode == "nobody" || mode == "contacts") return *mode;
  return "everybody";
}

std::vector<std::string> parse_ignored_users(const session::AccountDataContent& content) {
  auto j = parse_content(content);
  if (!j || !j->is_object()) return {};
  auto it = j->find("ignored_users");
  if (it == j->end()) return {};
  return session::json_object_keys(*it);
}

Result<std::string> read_group_invite_policy(const Context& ctx, matrix::Client& client) {
  auto content = MVX_TRY(session::read_global_account_data(ctx.with_timeout(kRequestDeadline), client,
                                                           kGroupInvitePolicyType));
  return parse_group_invite_policy(content);
}

Result<std::vector<std::string>> read_ignored_users(const Context& ctx, matrix::Client& client) {
  auto content =
      MVX_TRY(session::read_global_account_data(ctx.with_timeout(kRequestDeadline), client, kIgnoredUsersType));
  return parse_ignored_users(content);
}

// The order of the checks is the rule: the ignore list is judged before the policy's error is
// looked at. With ignored = {"@a:x"} and a failed policy read, inviter "@a:x" gets a definite
// false, while "@b:x" gets the policy's error and stays undecided.
Result<bool> decide_group_invite(const Result<std::vector<std::string>>& ignored, const Result<std::string>& policy,
                                 std::string_view inviter, const std::function<bool()>& shares_room) {
  if (!ignored) return ignored.error();
  if (contains(*ignored, inviter)) return false;
  if (!policy) return policy.error();
  if (*policy == "nobody") return false;
  // The callback runs in this branch alone, so the walk over the joined rooms is not made for the
  // other modes.
  if (*policy == "contacts") return shares_room();
  return true;
}

Result<bool> group_invite_allowed(const Context& ctx, matrix::Client& client, const ms::RoomStore& rooms,
                                  std::string_view inviter) {
  auto ignored = read_ignored_users(ctx, client);
  if (!ignored) return ignored.error();
  // decide_group_invite would give the same answer, but checking here saves the policy read for an
  // ignored inviter.
  if (contains(*ignored, inviter)) return false;
  auto policy = read_group_invite_policy(ctx, client);
  return decide_group_invite(ignored, policy, inviter, [&] { return inviter_shares_room(rooms, inviter); });
}

// Works from the local room store without a request, and stops at the first room that matches.
bool inviter_shares_room(const ms::RoomStore& rooms, std::string_view inviter) {
  for (const auto& room : rooms.joined_rooms()) {
    if (room.info().is_space()) continue;
    if (room_source(room)) continue;
    if (room.info().member(inviter)) return true;
  }
  return false;
}

bool pending_invites_session_current(app::AppState& state, uint64_t nonce) {
  // Nonce 0 is not tied to a session, so the client slot is not consulted for it.
  if (nonce == 0) return true;
  return slot_holds_nonce(state, nonce);
}

namespace {

// Releases the pass's claim, unless a newer pass took it over.
struct ScanClaim {
  // Must equal the value this pass stored in PENDING_INVITES_SCAN, as the destructor recognises
  // its own claim by it.
  uint64_t nonce;
  ~ScanClaim() {
    uint64_t expected = nonce;
    // Writes 0 only while the claim still holds this pass's nonce. If pass 7 was displaced by pass
    // 9, the exchange compares 7 with 9, fails, and leaves the newer claim in place.
    PENDING_INVITES_SCAN.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
};

}  // namespace

// Claims the scan, then decides the invited rooms one after another. A direct invitation is
// checked against the ignore list alone, a group invitation goes through group_invite_allowed. A
// problem with one room is logged and the pass moves on to the next; only cancellation or a
// changed session ends it early.
void resolve_pending_invites(const Context& ctx, app::AppHandle& app, const std::shared_ptr<matrix::Client>& client,
                             std::string_view reason, uint64_t nonce) {
  auto& state = app.state();
  if (!pending_invites_session_current(state, nonce)) {
    log_line(fmt::format("[autoJoin] {}: сессия уже не наша — разбор приглашений не начат", reason));
    return;
  }
  uint64_t previous = PENDING_INVITES_SCAN.load(std::memory_order_acquire);
  // The weak exchange may fail spuriously or because another pass changed the claim. Either way it
  // reloads `previous`, so the check for a pass of the same session is made again before the next
  // try. A claim of a different session is overwritten. Nonce 0 is exempt from the skip, because 0
  // also means that no pass is running.
  while (true) {
    if (previous == nonce && nonce != 0) {
      log_line(fmt::format("[autoJoin] {}: предыдущий разбор приглашений ещё идёт — такт пропущен", reason));
      return;
    }
    if (PENDING_INVITES_SCAN.compare_exchange_weak(previous, nonce, std::memory_order_acq_rel,
                                                   std::memory_order_acquire))
      break;
  }
  // Created only after the exchange succeeded, so that a skipped pass cannot release a claim it
  // never took. From here on every return gives the claim back through the destructor.
  ScanClaim claim{nonce};
  if (previous != 0)
    log_line(fmt::format("[autoJoin] {}: разбор прошлой сессии ({}) вытеснен — сессия сменилась", reason, previous));

  if (!client) return;
  auto cs = client_sync_for(ctx.with_timeout(kRequestDeadline), client);
  if (!cs) return;
  const auto& rooms = *(*cs)->rooms;
  const std::string own = client->user_id() ? client->user_id()->str() : std::string();

  for (const auto& room : rooms.invited_rooms()) {
    if (ctx.done()) return;
    // Asked again for each room, since the requests for the previous one may have taken long
    // enough for the user to sign out or switch accounts.
    if (!pending_invites_session_current(state, nonce)) {
      log_line(fmt::format("[autoJoin] {}: сессия сменилась — разбор приглашений прерван", reason));
      return;
    }
    const std::string& room_id = room.id();
    auto inviter = room.info().inviter(own);
    if (invited_room_is_direct(rooms, room, own)) {
      // A direct invitation is the inviter's own claim: it does not bypass the ignore list.
      if (inviter) {
        auto ignored = read_ignored_users(ctx, *client);
        if (!ignored) {
          log_line(fmt::format("[autoJoin] {}: список игнорируемых не прочитан ({}) — приглашение в {} оставлено "
                               "нерешённым",
                               reason, ignored.error().message, room_id));
          continue;
        }
        if (contains(*ignored, *inviter)) {
          // In Matrix an invitation is declined by leaving the room. Whether or not the request
          // succeeds, the `continue` below keeps an ignored inviter's room from reaching the join.
          Status left = leave(ctx, *client, room_id);
          if (left)
            log_line(fmt::format("[autoJoin] {}: rejected direct invite to {} from {} (ignored user)", reason, room_id,
                                 *inviter));
          else
            log_line(fmt::format("[autoJoin] {}: reject leave({}) failed: {}", reason, room_id, left.error().message));
          continue;
        }
      }
    } else {
      // The group policy is judged against the inviter, so without one there is nothing to decide
      // on and the room is neither joined nor left.
      if (!inviter) {
        log_line(fmt::format("[autoJoin] {}: инвайтер комнаты {} не прочитан ({}) — приглашение оставлено нерешённым",
                             reason, room_id, "нет приглашения для своего пользователя"));
        continue;
      }
      auto allowed = group_invite_allowed(ctx, *client, rooms, *inviter);
      if (!allowed) {
        log_line(fmt::format("[autoJoin] {}: политика приглашений не прочитана ({}) — приглашение в {} оставлено "
                             "нерешённым",
                             reason, allowed.error().message, room_id));
        continue;
      }
      if (!*allowed) {
        Status left = leave(ctx, *client, room_id);
        if (left)
          log_line(fmt::format("[autoJoin] {}: rejected group invite to {} from {} (privacy policy)", reason, room_id,
                               *inviter));
        else
          log_line(fmt::format("[autoJoin] {}: reject leave({}) failed: {}", reason, room_id, left.error().message));
        continue;
      }
    }
    // Both branches arrive here only when nothing refused the invitation. A failed join is logged
    // and does not stop the remaining rooms.
    Status joined = join(ctx, *client, room_id);
    if (joined)
      log_line(fmt::format("[autoJoin] {}: accepted invite to {}", reason, room_id));
    else
      log_line(fmt::format("[autoJoin] {}: join({}) failed: {}", reason, room_id, joined.error().message));
  }
}

void invite_sweep_loop(const Context& ctx, app::AppHandle& app, uint64_t nonce,
                       const std::function<bool()>& still_current) {
  auto& state = app.state();
  while (true) {
    // Sleeping comes first, so the first retry runs one full period after the loop starts. The
    // period is read anew each round, and an interrupted sleep ends the loop.
    if (!ctx.sleep_for(engine_timings().invite_sweep_period)) return;
    if (!sync_running(state)) return;
    std::shared_ptr<matrix::Client> client;
    {
      // The slot is locked only long enough to compare the generation and copy the shared pointer.
      // The copy keeps the client alive during the pass, which makes requests and must not hold up
      // other users of the slot.
      auto slot = state.client_slot.lock();
      if (!slot->has_value() || (*slot)->generation != nonce || !(*slot)->client) return;
      client = (*slot)->client;
    }
    if (still_current && !still_current()) return;
    resolve_pending_invites(ctx, app, client, "retry", nonce);
  }
}

// Reads the whole "m.direct" object, adds one entry and writes the whole object back. For example,
// {"@a:x": ["!1:x"]} with room "!2:x" and user "@a:x" becomes {"@a:x": ["!1:x", "!2:x"]}.
Status mark_as_direct(const Context& ctx, matrix::Client& client, std::string_view room_id, std::string_view user) {
  // One deadline covers the wait for the lock, the read and the write together, not each of them
  // separately.
  Context bounded = ctx.with_timeout(kRequestDeadline);
  // The lock has to span the read and the write: two writers that both started from the same old
  // object would each erase the other's addition.
  auto lock = session::account_data_write_lock(client, "m.direct");
  auto guard = MVX_TRY(lock->lock(bounded));
  auto current = MVX_TRY(session::read_global_account_data_for_write(bounded, client, "m.direct"));
  nlohmann::json direct = nlohmann::json::object();
  if (auto parsed = parse_content(current); parsed && parsed->is_object()) direct = std::move(*parsed);
  // For a user not listed yet, operator[] inserts a null, which the next line turns into an empty
  // array. A value of another type is replaced in the same way.
  auto& list = direct[std::string(user)];
  if (!list.is_array()) list = nlohmann::json::array();
  // A room that is already listed ends the call successfully without a write, so repeated calls do
  // not add duplicates.
  for (const auto& v : list)
    if (v.is_string() && v.get_ref<const std::string&>() == room_id) return ok_status();
  list.push_back(std::string(room_id));
  MVX_TRY(matrix::set_account_data(bounded, client, "m.direct", direct));
  session::account_data_absent_reset();
  return ok_status();
}

ms::HandlerId register_invite_handler(app::AppState& state, ms::RoomStore& rooms, std::optional<std::string> own) {
  // The handler is stored in the room store's own registry, so a strong pointer here would make
  // the store keep itself alive. shared_from_this requires that `rooms` is already owned by a
  // shared_ptr.
  std::weak_ptr<ms::RoomStore> weak_rooms = rooms.shared_from_this();
  // Invitations being decided now: a repeated member event does not start a second decision.
  struct InFlight {
    std::mutex mu;
    std::set<std::string> rooms;
  };
  // Shared by the handler and each piece of spawned work, so a decision can still remove its entry
  // after the handler itself is gone.
  auto in_flight = std::make_shared<InFlight>();
  return rooms.handlers().add_stripped_member_handler([state = &state, own = std::move(own), weak_rooms, in_flight](
                                                          const ms::Room& room, const matrix::Event& ev) {
    // Other people's member events are ignored; without a known own user the handler does nothing.
    if (!own || ev.state_key() != *own) return;
    if (matrix::string_member(ev.content(), "membership") != "invite") return;
    if (room.membership() != ms::Membership::Invited) return;
    auto it = ev.content().find("is_direct");
    const bool direct = it != ev.content().end() && it->is_boolean() && it->get<bool>();
    // Copied into strings because the spawned work may run after this callback has returned, when
    // `ev` and `room` can no longer be relied on.
    const std::string sender = ev.sender().value_or("");
    const std::string room_id = room.id();
    {
      std::lock_guard g(in_flight->mu);
      // insert reports false in `second` when the room is already in the set, meaning that a
      // decision for it is under way.
      if (!in_flight->rooms.insert(room_id).second) return;
    }
    bool spawned = spawn_sync_work(*state, [own = *own, weak_rooms, in_flight, direct, sender, room_id](
                                               const Context& ctx) {
      // Removes the room from the set on every way out of the work, so that a later invitation to
      // the same room is decided again.
      struct Done {
        std::shared_ptr<InFlight> f;
        std::string id;
        ~Done() {
          std::lock_guard g(f->mu);
          f->rooms.erase(id);
        }
      } done{in_flight, room_id};
      auto rooms = weak_rooms.lock();
      if (!rooms) return;
      auto client = rooms->client();
      if (!direct) {
        auto allowed = group_invite_allowed(ctx, *client, *rooms, sender);
        if (!allowed) {
          log_line(fmt::format("[autoJoin] политика приглашений не прочитана ({}) — приглашение в {} оставлено "
                               "нерешённым",
                               allowed.error().message, room_id));
          return;
        }
        if (!*allowed) {
          Status left = leave(ctx, *client, room_id);
          if (left)
            log_line(fmt::format("[autoJoin] rejected group invite to {} from {} (privacy policy)", room_id, sender));
          else
            log_line(fmt::format("[autoJoin] reject leave({}) failed: {}", room_id, left.error().message));
          return;
        }
      } else {
        // "is_direct" is the inviter's claim: an ignored inviter is still refused.
        auto ignored = read_ignored_users(ctx, *client);
        if (!ignored) {
          log_line(fmt::format("[autoJoin] список игнорируемых не прочитан ({}) — приглашение в {} оставлено "
                               "нерешённым",
                               ignored.error().message, room_id));
          return;
        }
        if (contains(*ignored, sender)) {
          Status left = leave(ctx, *client, room_id);
          if (left)
            log_line(fmt::format("[autoJoin] rejected direct invite to {} from {} (ignored user)", room_id, sender));
          else
            log_line(fmt::format("[autoJoin] reject leave({}) failed: {}", room_id, left.error().message));
          return;
        }
        // The inviter is recorded in "m.direct" before the join. The user is not listed as their
        // own direct contact, and a failed write is logged without preventing the join.
        if (sender != own) {
          Status marked = mark_as_direct(ctx, *client, room_id, sender);
          if (!marked) log_line(fmt::format("[autoJoin] mark_as_dm failed: {}", marked.error().message));
        }
      }
      Status joined = join(ctx, *client, room_id);
      if (joined)
        log_line(fmt::format("[autoJoin] accepted invite to {}", room_id));
      else
        log_line(fmt::format("[autoJoin] join({}) failed: {}", room_id, joined.error().message));
    });
    // Work that was not started never runs Done, so the entry is taken back here. Otherwise
    // further invitations to this room would be skipped for as long as the handler exists.
    if (!spawned) {
      std::lock_guard g(in_flight->mu);
      in_flight->rooms.erase(room_id);
    }
  });
}

void install_local_account_data_reader() {
  session::set_local_account_data_reader(
      [](const Context&, matrix::Client& client, std::string_view type) -> Result<session::AccountDataContent> {
        auto cs = existing_client_sync(&client);
        // No open room store and a type the store does not hold give the same answer: empty
        // content, not an error.
        if (!cs || !cs->rooms) return session::AccountDataContent{};
        auto content = cs->rooms->global_account_data(type);
        if (!content) return session::AccountDataContent{};
        // Serialised back to text because the readers of account data, such as parse_content, take
        // text and parse it themselves.
        return session::AccountDataContent{content->dump()};
      });
}

}  // namespace mvx::sync
