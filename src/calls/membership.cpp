/*
 * Publishes the own call membership as room state and keeps the shared book of what was sent. A
 * publish is planned under the book's lock, which picks ring or silent and may hold a repeat back,
 * then waits for the room's lock and checks that no hang-up or session change came in between. A
 * 403 can lead to one repair of the room's power levels and one more attempt. The result is then
 * written to the book, on which the next plan depends. The room lock is held across the requests,
 * the book lock only for short steps and never while waiting for a room lock.
 */
#include "calls/membership.h"

#include <iostream>

#include <fmt/format.h>

#include "app/app_state.h"
#include "calls/call_member_book.h"
#include "calls/call_state.h"
#include "platform/settings/settings.h"
#include "rooms/direct_http.h"
#include "rooms/room_state.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "sync/client_sync.h"

namespace mvx::calls {

namespace {

using nlohmann::json;

// Gives 0 when the clock went back; the plain unsigned difference would wrap and make every hold
// look long expired.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 character at i (a stray byte counts as itself); advances i.
char32_t next_char(std::string_view s, size_t& i, size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: D0 has the top bits 110, so two bytes, and D0 9F decodes to
  // (0x10 << 6) | 0x1F = 0x41F.
  len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A character cut off by the end of the text is read as a single byte, which keeps the loop
  // below inside the view.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Words separated by single spaces, cut to `max_chars` characters.
std::string squeeze_words(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  for (size_t i = 0; i < text.size() && chars < max_chars;) {
    size_t start = i, len = 0;
    char32_t c = next_char(text, i, len);
    if (is_unicode_space(c)) {
      // Spaces are only remembered, and written when a word follows. Leading and trailing ones
      // vanish and runs shrink to one: "  a \n b" becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The joining space counts towards the limit too, so the output never exceeds max_chars
      // characters.
      if (++chars == max_chars) break;
    }
    out.append(text.substr(start, len));
    ++chars;
  }
  return out;
}

}  // namespace

// A hang-up without a call id finds a room's records by the prefix "room|", so the room must stay
// first and the separator must not change.
std::string member_key(std::string_view room_id, std::string_view call_id) {
  return fmt::format("{}|{}", room_id, call_id);
}

// User "@a:b" with device "DEV" gives "_@a:b_DEV". The call id is not part of it: all calls of
// this device in a room share one state entry, which is why writers take the room lock.
std::string own_state_key(std::string_view user, std::string_view device) {
  return fmt::format("_{}_{}", user, device);
}

// Trailing slashes are removed first, so an origin ending in "//" still gives a single slash
// before the path.
std::string livekit_credentials_base() {
  std::string origin = settings::current().livekit_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/lk-jwt";
}

// Differs from the function above in that the origin must pass the credential check; a refusal
// comes back as an error instead of an address.
Result<std::string> checked_livekit_credentials_base() {
  return MVX_TRY(settings::credential_base("livekitOrigin", settings::current().livekit_origin, true)) + "/lk-jwt";
}

// The caller must hold the book's lock, as the map is changed here. A mutex in use must stay in
// the map: a second one for the same room would let two writers run side by side.
RoomLock room_lock_in(CallMemberBook& book, const std::string& room_id) {
  // Pruning starts only above 64 entries, so the usual call does not walk the map.
  if (book.room_locks.size() > 64) {
    for (auto it = book.room_locks.begin(); it != book.room_locks.end();) {
      // Only the map's own reference left, and nobody inside: nobody holds, waits or keeps it.
      if (it->second.use_count() == 1 && it->second->try_lock()) {
        it = book.room_locks.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto& slot = book.room_locks[room_id];
  if (!slot) slot = std::make_shared<rt::AsyncMutex<>>();
  return slot;
}

// The book is unlocked again on return, before the caller waits on the room's mutex. Waiting with
// it held could deadlock, since holders of a room lock also take the book.
Result<RoomLock> member_room_lock(const Context& ctx, app::AppState& state, const std::string& room_id) {
  auto book = MVX_TRY(state.call_members.lock(ctx));
  return room_lock_in(*book, room_id);
}

// Status 0 means no HTTP answer was received, with the reason in the body field; the last flag
// marks a missing token, so that callers do not report it as a network failure. Callers hold the
// room lock.
PutOutcome put_call_member(const Context& ctx, matrix::Client& client, std::string_view room_id,
                           std::string_view state_key, const json& content) {
  auto token = client.access_token();
  if (!token) return {false, 0, std::string(rooms::kNoToken), true};
  auto url = rooms::direct_url({"rooms", room_id, "state", kCallMemberType, state_key});
  if (!url) return {false, 0, url.error().message};
  auto req = rooms::direct_request("PUT", std::move(*url), *token, content.dump());
  req.timeout = rooms::kDirectRequestTimeout;
  auto resp = rooms::direct_send(ctx, rooms::membership_http(), std::move(req));
  if (!resp.ok()) return {false, 0, resp.error().message};
  if (rooms::direct_ok(*resp)) return {true, static_cast<uint16_t>(resp->status), {}};
  return {false, static_cast<uint16_t>(resp->status), resp->body};
}

// A 403 gets a fixed text; status 0 is worded as a network failure, any other status as a refusal
// by the server. The body is squeezed to one line of at most 120 characters.
std::string describe_call_member_error(uint16_t status, std::string_view body) {
  if (status == 403) return std::string(kForbidden403Text);
  std::string text = squeeze_words(body, 120);
  if (status != 0)
    return text.empty() ? fmt::format("сервер отказал (HTTP {})", status)
                        : fmt::format("сервер отказал (HTTP {}): {}", status, text);
  return text.empty() ? std::string("сеть недоступна") : fmt::format("сеть недоступна ({})", text);
}

int64_t my_power_level(const matrix::sync::Room& room, std::string_view user, const rooms::PowerLevelContent& levels) {
  int64_t level = levels.user_level(user);
  // The higher of the fetched and the locally synced level wins: 0 fetched and 50 local give 50.
  // Without readable local levels the fetched one stands.
  if (auto local = room.info().power_levels(); local.ok()) level = std::max(level, local->user_level(user).as_integer());
  return level;
}

// Returns true only when the levels were changed, which tells the caller that a second attempt
// makes sense. False covers both "already allowed" and "not to be repaired".
Result<bool> ensure_call_member_sendable(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room,
                                         const matrix::RoomId& room_id) {
  auto me_id = client.user_id();
  if (!me_id) return make_error(std::string(rooms::kNoSession));
  const std::string me = me_id->str();
  auto levels = MVX_TRY(rooms::fetch_power_levels(ctx, client, room_id));
  const int64_t my = my_power_level(room, me, levels);
  // An event type without its own level falls back to the room's default for state events.
  const int64_t need = levels.event(kCallMemberType).value_or(levels.state_default());
  if (my >= need) return false;
  // Only someone who may change the room's power levels heals; a 403 alone widens nothing.
  const int64_t manage = levels.event(rooms::kPowerLevelsType).value_or(levels.state_default());
  // With a state default of 75, a level of 50 for changing power levels and an own level of 50,
  // sending needs 75 and fails, but 50 >= 50 allows the repair.
  if (my < manage) return false;
  if (levels.event(kCallMemberType)) {
    std::cerr << fmt::format("[call] {}: уровень для {} задан явно — не трогаем\n", room_id.str(), kCallMemberType);
    return false;
  }
  MVX_TRY(rooms::update_power_levels_checked(
      ctx, client, room_id, nullptr,
      [](rooms::PowerLevelContent& c) {
        // Tested again on the content being edited, so a level set by someone else in the meantime
        // is not overwritten.
        if (!c.event(kCallMemberType)) c.set_event(kCallMemberType, 0);
      },
      [my](const rooms::PowerLevelContent& c) {
        auto l = c.event(kCallMemberType);
        return l && *l <= my;
      }));
  std::cerr << fmt::format("[call] {}: выдан уровень 0 на публикацию членства в звонке\n", room_id.str());
  return true;
}

// Needs the book's lock held. The first publish of a call fixes its targets, start, initiator and
// ring flag; later ones reuse them, so a refresh cannot restart the ringing.
std::optional<PublishPlan> decide_publish(CallMemberBook& book, const PublishArgs& args, uint64_t now) {
  const std::string key = member_key(args.room_id, args.call_id);
  auto [it, fresh] = book.published.try_emplace(key);
  PublishedMember& rec = it->second;
  if (fresh) {
    rec.targets = args.targets;
    rec.started = now;
    rec.initiator = args.initiator;
    rec.ring = args.ring;
    rec.video = args.video;
  }
  // Video is only ever switched on: a later publish without it leaves the record as a video call.
  if (args.video) rec.video = true;
  const std::string notify = rec.initiator && rec.ring && since(now, rec.started) < kRingPhaseMs ? "ring" : "silent";
  // Unless forced, a ring already delivered is not repeated, and an unchanged silent notice waits
  // out the hold time. The change from ring to silent goes out at once. A last_sent of 0 means
  // nothing was delivered, so nothing is held back.
  if (!args.force && rec.last_sent != 0 &&
      (notify == "ring" || (notify == rec.notify && since(now, rec.last_sent) < kRepeatHoldMs)))
    return std::nullopt;
  PublishPlan plan;
  plan.notify = notify;
  plan.started = rec.started;
  plan.targets = rec.targets;
  plan.video = rec.video;
  auto h = book.hangups.find(args.room_id);
  // A snapshot for the check under the room lock: planned at count 2 and found at 3, the user has
  // hung up since and the publish is dropped.
  plan.hangups = h == book.hangups.end() ? 0 : h->second;
  return plan;
}

json call_member_content(const PublishArgs& args, const PublishPlan& plan, std::string_view device, uint64_t now) {
  json c = json::object();
  c["application"] = "m.call";
  c["call_id"] = args.call_id;
  c["scope"] = "m.room";
  c["device_id"] = device;
  c["expires"] = kMembershipExpiresMs;
  // Set anew for each send, while the started time below stays that of the first publish.
  c["created_ts"] = now;
  c["focus_active"] = {{"type", "livekit"}, {"focus_selection", "oldest_membership"}};
  c["foci_preferred"] = json::array(
      {{{"type", "livekit"}, {"livekit_service_url", livekit_credentials_base()}, {"livekit_alias", args.room_id}}});
  c["org_quorvel_notify"] = plan.notify;
  c["org_quorvel_started_ts"] = plan.started;
  if (plan.video) c["org_quorvel_video"] = true;
  // Targets are sent only while ringing; a silent refresh has nobody to alert.
  if (plan.notify == "ring" && !plan.targets.empty()) c["org_quorvel_targets"] = plan.targets;
  return c;
}

// True means the server took the membership, false that it was held back or overtaken by a hang-up
// or session change; failures come back as errors.
Result<bool> send_call_member(const Context& ctx, app::AppState& state, const PublishArgs& args) {
  auto client = MVX_TRY(session::client_from(state));
  auto user = client->user_id();
  if (!user) return make_error(std::string(rooms::kNoSession));
  auto device = client->device_id();
  if (!device) return make_error("нет device_id");
  auto at = MVX_TRY(rooms::room_at(ctx, client, args.room_id));

  const std::string key = member_key(args.room_id, args.call_id);
  const uint64_t now = rooms::now_unix_ms();
  // Read before planning, so that any later session change shows up in the comparison under the
  // room lock.
  const uint64_t gen = session::neighbours::CALL_MEMBER_GEN.load(std::memory_order_acquire);

  std::optional<PublishPlan> plan;
  {
    auto book = MVX_TRY(state.call_members.lock(ctx));
    plan = decide_publish(*book, args, now);
  }
  if (!plan) return false;

  const json content = call_member_content(args, *plan, *device, now);
  const std::string state_key = own_state_key(user->str(), *device);

  // Drops a record that never reached the server.
  auto forget_unsent = [&](CallMemberBook& book) {
    auto it = book.published.find(key);
    if (it != book.published.end() && it->second.last_sent == 0) book.published.erase(it);
  };

  RoomLock lock = MVX_TRY(member_room_lock(ctx, state, args.room_id));
  // Held to the end of the function: the repair, the second attempt and the book update all finish
  // before a waiting hang-up may write.
  auto room_guard = MVX_TRY(lock->lock(ctx));
  {
    auto book = MVX_TRY(state.call_members.lock(ctx));
    auto h = book->hangups.find(args.room_id);
    const uint64_t hangups = h == book->hangups.end() ? 0 : h->second;
    // Writing now would bring back a membership the user has just left, or publish for a session
    // that is gone.
    if (hangups != plan->hangups || session::neighbours::CALL_MEMBER_GEN.load(std::memory_order_acquire) != gen) {
      forget_unsent(*book);
      return false;
    }
  }

  PutOutcome outcome = put_call_member(ctx, *client, args.room_id, state_key, content);
  if (!outcome.ok && outcome.status == 403) {
    auto granted = ensure_call_member_sendable(ctx, *client, at.room, at.id);
    if (!granted.ok()) {
      std::cerr << fmt::format("[call] {}: лечение прав не удалось: {}\n", args.room_id, granted.error().message);
    } else if (*granted) {
      std::cerr << fmt::format("[call] {}: права выданы, повторяем публикацию членства\n", args.room_id);
      // Sent once more only after levels were really changed; if the repair fails or is not
      // allowed, the first 403 remains the outcome.
      outcome = put_call_member(ctx, *client, args.room_id, state_key, content);
    }
  }

  // The book must be updated even when the command's context has just ended, or a record
  // that never reached the server would stay behind.
  auto book = MVX_TRY(state.call_members.lock(Context::background().with_timeout(std::chrono::seconds(5))));
  if (outcome.ok) {
    // A teardown in between emptied the book; nothing of the old session is written back.
    if (auto it = book->published.find(key); it != book->published.end()) {
      it->second.last_sent = now;
      it->second.notify = plan->notify;
    }
    // After a successful publish, the next hang-up of this call must reach the server even if the
    // previous one was less than 30 s ago.
    book->debounce.erase(key);
    return true;
  }
  // A record with an earlier successful send stays, because the server may still hold that
  // membership.
  forget_unsent(*book);
  // A missing token is no network failure: say what it is.
  if (outcome.no_token) return make_error(std::string(rooms::kNoToken));
  return make_error(describe_call_member_error(outcome.status, outcome.body));
}

}  // namespace mvx::calls
