/*
 * Turns homeserver answers and the local room store into verdicts about the saved-messages room.
 * The small judges look at JSON or a stored room alone, while saved_room_verdict_raw makes the two
 * requests and feeds the answers to them. saved_room_verdict wraps it and uses the session's memo
 * to tell a lasting denial from a server that has not caught up yet. A request that fails for
 * another reason than a refusal becomes an error, not a verdict, so the caller can retry.
 */
#include "saved/verdict.h"

#include <limits>

#include <fmt/format.h>

#include "app/app_state.h"
#include "saved/copies.h"

namespace mvx::saved {

using matrix::member;
using matrix::string_member;

namespace {

constexpr std::string_view kForbidden = "M_FORBIDDEN";
constexpr std::string_view kNotFound = "M_NOT_FOUND";

// Hands back the unparsed response, so the caller can tell a refusal by the server from a body
// that does not parse.
Result<http::Response> raw_get(const Context& ctx, matrix::Client& client, std::vector<std::string> path,
                               matrix::Query query) {
  matrix::ApiRequest req;
  req.path = std::move(path);
  req.query = std::move(query);
  return client.send(ctx, req);
}

}  // namespace

// Goes by the Matrix error code and ignores the HTTP status, the opposite of is_definite_refusal:
// a 404 with another errcode passes only the second test.
bool is_refusal(const Error& e) { return e.is(ErrorKind::Http) && (e.errcode == kForbidden || e.errcode == kNotFound); }

// 429 is left out because a rate limit is temporary and says nothing about the request itself.
bool is_definite_refusal(const Error& e) {
  return e.is(ErrorKind::Http) && e.http_status >= 400 && e.http_status <= 499 && e.http_status != 429;
}

int64_t signed_ts(const Json& event, std::string_view key) {
  const Json* v = member(event, key);
  if (!v || !v->is_number_integer()) return 0;
  // The JSON library keeps large positive integers as unsigned, so the range is checked before the
  // cast: 9223372036854775808, one above the signed maximum, gives 0 and not a negative time.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  return v->get<int64_t>();
}

CreateMarker saved_marker_of_create(const Json& event, std::string_view me) {
  CreateMarker out;
  out.created_ts = signed_ts(event);
  const Json* content = member(event, "content");
  const Json* flag = content ? member(*content, kSavedMarkerKey) : nullptr;
  // The flag must be the JSON boolean true; the string "true" or the number 1 does not count. The
  // sender is compared too, since anyone can put the marker into a room they create.
  out.mine = flag && flag->is_boolean() && flag->get<bool>() && string_member(event, "sender") == me;
  return out;
}

StoreMarker saved_marker_from_store(const matrix::sync::Room& room, std::string_view me) {
  const matrix::Event* create = room.info().state_event("m.room.create");
  // A store without the creation event proves nothing, so this is kept apart from NotMine.
  if (!create) return StoreMarker::Unknown;
  // The creator named by the cached creation content (older rooms) decides at once.
  if (auto creator = string_member(create->content(), "creator"); creator && *creator != me) return StoreMarker::NotMine;
  return saved_marker_of_create(create->json(), me).mine ? StoreMarker::Mine : StoreMarker::NotMine;
}

Result<SoloCheck> saved_solo_from_members(const Json& member_events, std::string_view me) {
  // An empty or missing list cannot show the user as a member, so it must not pass for a room
  // without others.
  if (!member_events.is_array() || member_events.empty()) return SoloCheck::NotJoined;
  bool me_joined = false;
  bool others = false;
  for (const auto& ev : member_events) {
    // A malformed entry fails the whole check. Skipping it could hide another member and make the
    // room look solo.
    if (!ev.is_object()) return make_error("событие членства не объект");
    auto key = string_member(ev, "state_key");
    if (!key) return make_error("событие членства без state_key");
    const Json* content = member(ev, "content");
    auto membership = content ? string_member(*content, "membership") : std::nullopt;
    if (*key == me) {
      me_joined = membership == "join";
    } else if (membership == "join" || membership == "invite" || membership == "knock") {
      others = true;
    }
  }
  // The user's own membership is judged first: if the user has left and another member is joined,
  // the answer is NotJoined, not Others.
  if (!me_joined) return SoloCheck::NotJoined;
  return others ? SoloCheck::Others : SoloCheck::Solo;
}

EventProof saved_event_proof(std::string_view me, const Json& event) {
  // Only a message can be proven: an event of any other type is refused, and so is one whose
  // type is missing (a redacted or malformed answer cannot show what it was).
  auto type = string_member(event, "type");
  if (!type || (*type != "m.room.message" && *type != "m.room.encrypted" && *type != "m.sticker"))
    return EventProof::Refused;
  auto sender = string_member(event, "sender");
  // Reached only for a message type, so Unknown means a message whose sender cannot be read; an
  // event lacking both fields was already Refused.
  if (!sender) return EventProof::Unknown;
  return *sender == me ? EventProof::Proven : EventProof::Refused;
}

std::string saved_not_solo_msg(const matrix::sync::RoomStore* rooms, std::string_view room) {
  constexpr std::string_view kTail =
      "есть другой участник или приглашённый. Удалите его из этой комнаты — сохранять туда сейчас небезопасно";
  // Each missing piece (no store, a bad id, an unknown room, no explicit name, a name that is
  // empty after cleaning) falls through to the general sentence below.
  if (rooms && matrix::RoomId::parse(room).ok()) {
    if (auto r = rooms->room(room)) {
      if (auto name = r->info().explicit_name()) {
        const std::string clean = saved_clean_name(*name);
        if (!clean.empty()) return fmt::format("В комнате „{}“ (ваше „Избранное“) {}", clean, kTail);
      }
    }
  }
  return fmt::format("В „Избранном“ {}", kTail);
}

Result<SavedRawVerdict> saved_room_verdict_raw(const Context& ctx, matrix::Client& client, std::string_view room,
                                               std::string_view me) {
  const std::string id(room);
  // The whole event is requested because the marker check needs the sender and the timestamp,
  // which lie outside the content.
  auto create = raw_get(ctx, client, {"_matrix", "client", "v3", "rooms", id, "state", "m.room.create", ""},
                        {{"format", "event"}});
  if (!create.ok()) {
    if (is_refusal(create.error())) return SavedRawVerdict{SavedRawVerdict::Denied};
    return make_error(fmt::format("m.room.create {} не прочитан: {}", id, create.error().message));
  }
  auto body = matrix::parse_json(create->body, "m.room.create");
  if (!body.ok()) return make_error(fmt::format("m.room.create {}: ответ не разобран: {}", id, body.error().message));
  const CreateMarker marker = saved_marker_of_create(*body, me);
  if (!marker.mine) return SavedRawVerdict{SavedRawVerdict::NotMine};

  // Former members are filtered out by the server; banned ones may still be listed, and
  // saved_solo_from_members passes over them.
  auto members = raw_get(ctx, client, {"_matrix", "client", "v3", "rooms", id, "members"}, {{"not_membership", "leave"}});
  if (!members.ok()) {
    if (is_refusal(members.error())) return SavedRawVerdict{SavedRawVerdict::Denied};
    return make_error(fmt::format("состав {} не прочитан: {}", id, members.error().message));
  }
  auto mbody = matrix::parse_json(members->body, "members");
  if (!mbody.ok()) return make_error(fmt::format("состав {} не разобран: {}", id, mbody.error().message));
  const Json* chunk = member(*mbody, "chunk");
  // An answer without "chunk" is judged as an empty list, which ends as NotJoined and so as
  // Denied.
  auto solo = saved_solo_from_members(chunk ? *chunk : Json::array(), me);
  if (!solo.ok()) return make_error(fmt::format("состав {} не разобран: {}", id, solo.error().message));
  switch (*solo) {
    case SoloCheck::Solo: return SavedRawVerdict{SavedRawVerdict::Mine, marker.created_ts};
    case SoloCheck::Others: return SavedRawVerdict{SavedRawVerdict::Outsider};
    // Being absent from the member list is reported like a refusal, so saved_room_verdict gives it
    // the same lag handling.
    case SoloCheck::NotJoined: return SavedRawVerdict{SavedRawVerdict::Denied};
  }
  return SavedRawVerdict{SavedRawVerdict::Denied};
}

Result<SavedVerdict> saved_room_verdict(const Context& ctx, matrix::Client& client, std::string_view room,
                                        std::string_view me, uint64_t session, bool lag_tolerant) {
  // Read before the requests, so the time spent waiting for the server does not count against the
  // age of the creation note.
  const bool recently_created = with_saved_memo(
      session, [&, now = MonoClock::now()](SavedRoomMemo& m) { return memo_recently_created(m, room, now); });
  auto raw = MVX_TRY(saved_room_verdict_raw(ctx, client, room, me));
  switch (raw.kind) {
    case SavedRawVerdict::NotMine: return SavedVerdict{SavedVerdict::NotMine};
    case SavedRawVerdict::Outsider: return SavedVerdict{SavedVerdict::Outsider};
    case SavedRawVerdict::Mine:
      // The server has just shown the room, so an earlier denial note must not count towards a
      // later one.
      with_saved_memo(session, [&](SavedRoomMemo& m) { saved_clear_server_known_denial(m, room); });
      return SavedVerdict{SavedVerdict::Mine, raw.created_ts};
    case SavedRawVerdict::Denied: break;
  }
  // For a new room a denial is expected until its state is served. An error asks for a retry,
  // where NotMine would disown the room.
  if (recently_created)
    return make_error(fmt::format(
        "{} только что создана, сервер ещё не отдаёт её состояние — повторите через несколько секунд", room));
  if (lag_tolerant) {
    // The memo records this denial and tells whether it has lasted. Until then the caller gets a
    // retryable error; afterwards control falls through to NotMine.
    const bool lasting = with_saved_memo(session, [&, now = MonoClock::now()](SavedRoomMemo& m) {
      return saved_note_server_known_denial(m, room, now);
    });
    if (!lasting)
      return make_error(fmt::format(
          "{} числится в /joined_rooms, но состояние не отдаётся (403/404) — отставание реплики, повторите", room));
  }
  return SavedVerdict{SavedVerdict::NotMine};
}

// Makes no request and rests on local data alone, so it can lag behind the server. The memo must
// name this very room before the store is consulted.
bool saved_read_trust(const matrix::sync::RoomStore* rooms, uint64_t session, std::string_view room) {
  auto [memo, fresh] = with_saved_memo(
      session, [now = MonoClock::now()](SavedRoomMemo& m) { return memo_room_fresh(m, now); });
  if (!memo || *memo != room || !fresh || !rooms) return false;
  if (!matrix::RoomId::parse(room).ok()) return false;
  auto r = rooms->room(room);
  if (!r || r->membership() != matrix::sync::Membership::Joined) return false;
  return r->info().joined_members_count() == 1 && r->info().invited_members_count() == 0;
}

// Compares under the slot's lock, but the lock is released on return, so the answer describes only
// the moment of the call.
bool saved_session_current(app::AppState& state, uint64_t nonce) {
  auto slot = state.client_slot.lock();
  return slot->has_value() && (*slot)->client && (*slot)->generation == nonce;
}

}  // namespace mvx::saved
