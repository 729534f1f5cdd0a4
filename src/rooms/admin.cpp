/*
 * Changes admin rights in a room and decides who may give them up or leave. Decisions are made on
 * a room state snapshot; changes of levels then go through update_power_levels_checked, which
 * takes an optional guard, an edit and a test of the outcome, so the conditions that matter are
 * expressed on the content being changed. The legacy-admin path first rules out cases from the
 * snapshot, then asks the server for the events after the room's creation, and self-demotion
 * starts from that verdict. The leave gate needs no more than the snapshot and writes nothing.
 */
#include "rooms/admin.h"

#include <algorithm>

#include "app/app_state.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "rooms/direct_http.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"

namespace mvx::rooms {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kCannotReadRights = "не удалось прочитать права комнаты";

// The caller supplies the error text used when the client has no user id.
Result<std::string> own_user_id(matrix::Client& client, std::string_view missing) {
  auto me = client.user_id();
  if (!me) return make_error(std::string(missing));
  return me->str();
}

}  // namespace

// ---- transfer, levels, switches, owner marker ----------------------------------------------

Status transfer_admin(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view user_id) {
  auto client = MVX_TRY(session::client_from(state));
  const std::string me = MVX_TRY(own_user_id(*client, kNoSession));
  if (user_id == me) return make_error("Выберите другого участника.");
  auto snapshot = MVX_TRY(room_state_snapshot(ctx, state, room_id));
  const auto rows = members_from_snapshot(snapshot);
  // An invited member does not qualify; the target must have joined.
  const bool joined = std::any_of(rows.begin(), rows.end(),
                                  [&](const MemberRow& r) { return r.user_id == user_id && r.membership == "join"; });
  if (!joined) return make_error("Этот участник уже вышел из группы — выберите другого.");
  if (!can_hold_room_admin(user_id)) return make_error("Ботам и участникам из внешних мессенджеров передать управление нельзя.");
  auto pl = snapshot_power_levels(snapshot);
  if (!pl) return make_error(std::string(kCannotReadRights));
  const int64_t manage = manage_level_from_pl(*pl);
  auto target = MVX_TRY(matrix::UserId::parse(user_id));
  const int64_t mine = pl->user_level(me);
  const auto creators = privileged_creators(snapshot);
  // A privileged creator may appoint an admin even when their own numeric level is below the
  // manage level.
  const bool creator = std::find(creators.begin(), creators.end(), me) != creators.end();
  if (mine < manage && !creator) return make_error("У вас нет прав назначать администратора в этой группе.");
  // The target gets the caller's level, but at least the manage level: manage 50 and mine 100 give
  // 100, while a creator with level 0 and manage 100 also gives 100. A level that protocol_level
  // rejects ends the call before any write.
  const int64_t level = MVX_TRY(protocol_level(std::max(manage, mine)));
  auto at = MVX_TRY(room_at(ctx, client, room_id));
  const std::string target_id = target.str();
  // The edit touches the target's entry alone, so the caller keeps their own level. The outcome
  // test accepts any level that reaches manage, not just the exact one written.
  return update_power_levels_checked(
      ctx, *at.client, at.id, nullptr, [&](PowerLevelContent& c) { c.set_user(target_id, level); },
      [&](const PowerLevelContent& c) { return c.user_level(target_id) >= manage; });
}

Status set_member_power_level(const Context& ctx, app::AppState& state, std::string_view room_id,
                              std::string_view user_id, int64_t level, const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  auto user = MVX_TRY(matrix::UserId::parse(user_id));
  const int64_t wanted = MVX_TRY(protocol_level(level));
  const std::string id = user.str();
  // Through the checked update: the read is fresh and never empty, the server's object is
  // patched (its other keys stay), and a concurrent writer's change is kept.
  return update_power_levels_checked(
      ctx, *at.client, at.id, nullptr,
      [&](PowerLevelContent& c) {
        // A user without an entry has users_default, so an entry equal to it is dropped instead of
        // stored. With users_default 0, a wanted level of 0 removes the entry and 50 writes one;
        // the outcome test reads the effective level and covers both cases.
        if (wanted == c.users_default()) {
          c.remove_user(id);
        } else {
          c.set_user(id, wanted);
        }
      },
      [&](const PowerLevelContent& c) { return c.user_level(id) == wanted; });
}

// Translates a switch key into the power-level content: some keys are top-level fields, "send" is
// events_default, and the rest are entries for single event types. An unknown key returns false
// and leaves the content untouched. A key added here also needs a branch in
// permission_switch_holds, or its outcome test would fail.
bool apply_permission_switch(PowerLevelContent& pl, std::string_view key, int64_t level) {
  if (key == "ban" || key == "kick" || key == "invite" || key == "redact") {
    pl.set_field(key, level);
  } else if (key == "send") {
    pl.set_field("events_default", level);
  } else if (key == "pin") {
    pl.set_event("m.room.pinned_events", level);
  } else if (key == "name") {
    pl.set_event("m.room.name", level);
  } else if (key == "topic") {
    pl.set_event("m.room.topic", level);
  } else if (key == "avatar") {
    pl.set_event("m.room.avatar", level);
  } else if (key == "info") {
    pl.set_event("m.room.name", level);
    pl.set_event("m.room.topic", level);
    pl.set_event("m.room.avatar", level);
  } else {
    return false;
  }
  return true;
}

// Reads back what apply_permission_switch wrote, through the accessors for the same fields. An
// unknown key never holds.
bool permission_switch_holds(const PowerLevelContent& pl, std::string_view key, int64_t level) {
  if (key == "ban") return pl.ban() == level;
  if (key == "kick") return pl.kick() == level;
  if (key == "invite") return pl.invite() == level;
  if (key == "redact") return pl.redact() == level;
  if (key == "send") return pl.events_default() == level;
  if (key == "pin") return pl.event("m.room.pinned_events") == level;
  if (key == "name") return pl.event("m.room.name") == level;
  if (key == "topic") return pl.event("m.room.topic") == level;
  if (key == "avatar") return pl.event("m.room.avatar") == level;
  // This key stands for three event types, so one that differs is enough to make the switch not
  // hold.
  if (key == "info")
    return pl.event("m.room.name") == level && pl.event("m.room.topic") == level && pl.event("m.room.avatar") == level;
  return false;
}

Status set_room_permission(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view key,
                           bool admins_only, const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  const int64_t level = admins_only ? 100 : 0;
  return update_power_levels_checked(
      ctx, *at.client, at.id,
      [&](const PowerLevelContent& c) -> Status {
        // Tries the edit on a copy, because the guard sees the content as const. This is where an
        // unknown key becomes an error; the edit callback below ignores the returned bool.
        PowerLevelContent probe = c;
        if (!apply_permission_switch(probe, key, level)) return make_error("неизвестное право");
        return ok_status();
      },
      [&](PowerLevelContent& c) { apply_permission_switch(c, key, level); },
      [&](const PowerLevelContent& c) { return permission_switch_holds(c, key, level); });
}

Status claim_ownership(const Context& ctx, app::AppState& state, std::string_view room_id,
                       const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  // The id comes from the client that room_at chose for this session, so the marker names the same
  // account that sends it.
  const std::string me = MVX_TRY(own_user_id(*at.client, "нет userId"));
  return send_owner_marker(ctx, *at.client, at.id, me);
}

// ---- legacy admins --------------------------------------------------------------------------

ordered_json LegacyAdminVerdict::to_json() const {
  ordered_json j = ordered_json::object();
  j["roomId"] = room_id;
  j["eligible"] = eligible;
  j["reason"] = reason;
  return j;
}

namespace {

// Counts people who joined or are still invited; ids that is_human rejects are left out. One
// joined person and two invited ones make 3.
size_t human_active_count(const std::vector<MemberRow>& rows) {
  return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const MemberRow& r) {
    return (r.membership == "join" || r.membership == "invite") && is_human(r.user_id);
  }));
}

bool is_power_levels_event(const json& ev) {
  if (!ev.is_object()) return false;
  auto t = ev.find("type");
  if (t == ev.end() || !t->is_string() || t->get_ref<const std::string&>() != kPowerLevelsType) return false;
  auto k = ev.find("state_key");
  // Only a non-empty string state key disqualifies the event; a missing or non-string key is
  // accepted like an empty one.
  return k == ev.end() || !k->is_string() || k->get_ref<const std::string&>().empty();
}

}  // namespace

// Returns the first reason that rules out a self-demotion, so the order of the tests decides which
// one is reported. nullopt means that the snapshot alone cannot settle it. It also promises the
// caller readable power levels and a create event with an event_id, which legacy_admin_verdict
// dereferences without testing again.
std::optional<std::string> legacy_reason_from_snapshot(const StateSnapshot& snapshot, std::string_view me) {
  if (is_ephemeral_call_room(snapshot)) return "ephemeral-call";
  const auto rows = members_from_snapshot(snapshot);
  if (human_active_count(rows) < 3) return "dm-sized";
  auto pl = snapshot_power_levels(snapshot);
  if (!pl) return "unknown";
  // Compares with a fixed 100, not with the manage level: in a room managed from level 50, a user
  // at 50 is "not-admin" here.
  if (pl->user_level(me) < 100) return "not-admin";
  const int64_t manage = manage_level_from_pl(*pl);
  const auto creators = privileged_creators(snapshot);
  // Another admin must have joined; an invited one does not count, since the room would have
  // nobody to manage it until they accept.
  const bool other_admin = std::any_of(rows.begin(), rows.end(), [&](const MemberRow& r) {
    return r.user_id != me && r.membership == "join" && is_human(r.user_id) &&
           member_is_admin(creators, *pl, manage, r.user_id);
  });
  if (!other_admin) return "last-admin";
  const json* create = canonical_state(snapshot, "m.room.create");
  // The sender of the create event counts as creator even if privileged_creators does not list
  // them.
  if (create && matrix::string_member(*create, "sender") == std::string(me)) return "creator";
  if (std::find(creators.begin(), creators.end(), me) != creators.end()) return "creator";
  if (!create || !matrix::string_member(*create, "event_id")) return "unknown";
  return std::nullopt;
}

// Tells whether the user's level dates from the room's creation. The context is the one around the
// create event, so the first power-levels event after it holds the initial levels. If that event
// gave the user 100 and they have 100 now, the answer is "preset"; if it has no entry for them, or
// a level other than the present one, it is "granted-later". Without such an event the answer is
// "unknown".
std::string legacy_reason_from_context(const json& context, std::string_view me, int64_t my_level) {
  const json* after = matrix::array_member(context, "events_after");
  if (!after || after->empty()) return "unknown";
  auto first = std::find_if(after->begin(), after->end(), is_power_levels_event);
  if (first == after->end()) return "unknown";
  const json* content = matrix::object_member(*first, "content");
  const json* users = content ? matrix::object_member(*content, "users") : nullptr;
  if (users) {
    auto it = users->find(std::string(me));
    // Levels written as strings or fractions are skipped and end up as "granted-later".
    if (it != users->end() && it->is_number_integer()) {
      // An unsigned JSON number may not fit int64_t and could turn negative when converted.
      // Anything unsigned above kMaxLevel is therefore replaced by kMaxLevel + 1.
      const bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= static_cast<uint64_t>(kMaxLevel)
                                                 : true;
      const int64_t v = fits ? it->get<int64_t>() : kMaxLevel + 1;
      if (v >= 100 && v == my_level) return "preset";
    }
  }
  return "granted-later";
}

Result<LegacyAdminVerdict> legacy_admin_verdict(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto client = MVX_TRY(session::client_from(state));
  const std::string me = MVX_TRY(own_user_id(*client, kNoSession));
  auto snapshot = MVX_TRY(room_state_snapshot(ctx, state, room_id));
  // Starts out ineligible, and "preset" is the one reason that changes it. From here on a missing
  // access token, a failed request or an unreadable answer yields a verdict of "unknown" rather
  // than an error; failures to get the client, the user id or the snapshot are returned as errors.
  LegacyAdminVerdict v{std::string(room_id), false, ""};
  if (auto reason = legacy_reason_from_snapshot(snapshot, me)) {
    v.reason = *reason;
    return v;
  }
  auto token = client->access_token();
  if (!token) {
    v.reason = "unknown";
    return v;
  }
  const json* create = canonical_state(snapshot, "m.room.create");
  // Both dereferences rely on legacy_reason_from_snapshot having returned nullopt, which it does
  // only after finding this event and its id.
  const std::string event_id = *matrix::string_member(*create, "event_id");
  // Asks for at most 20 events around the create event. If the first power-levels event lies
  // beyond them, the verdict is "unknown".
  http::Request req =
      direct_request("GET", MVX_TRY(direct_url({"rooms", room_id, "context", event_id}, "?limit=20")), *token);
  auto resp = direct_send(ctx, membership_http(), std::move(req));
  if (!resp.ok() || !direct_ok(*resp)) {
    v.reason = "unknown";
    return v;
  }
  auto body = matrix::parse_json(resp->body, "context");
  if (!body.ok()) {
    v.reason = "unknown";
    return v;
  }
  v.reason = legacy_reason_from_context(*body, me, snapshot_power_levels(snapshot)->user_level(me));
  v.eligible = v.reason == "preset";
  return v;
}

Status legacy_admin_self_demote(const Context& ctx, app::AppState& state, std::string_view room_id) {
  // The verdict is computed anew instead of taken from the caller, as the room may have changed
  // since the page last asked.
  auto verdict = MVX_TRY(legacy_admin_verdict(ctx, state, room_id));
  if (!verdict.eligible) {
    const auto& r = verdict.reason;
    if (r == "not-admin" || r == "creator" || r == "granted-later")
      return make_error("Ваши права выданы не пресетом — понижать нечего.");
    if (r == "last-admin")
      return make_error(
          "Вы остались единственным администратором. Сначала назначьте другого — иначе группой некому будет "
          "управлять.");
    // Covers the remaining reasons: "unknown", "dm-sized" and "ephemeral-call".
    return make_error("Сейчас не удалось проверить права комнаты. Попробуйте позже.");
  }
  auto client = MVX_TRY(session::client_from(state));
  const std::string me = MVX_TRY(own_user_id(*client, kNoSession));
  auto at = MVX_TRY(room_at(ctx, client, room_id));
  auto fresh = MVX_TRY(fetch_power_levels(ctx, *client, at.id));
  // Demotion works by removing the user's entry, which leaves them with users_default. If that is
  // 100 or more they would remain at admin level, so the call stops here.
  if (fresh.users_default() >= 100)
    return make_error("В этой группе повышены права по умолчанию — понижение себя ничего не изменит.");
  // Membership is read again after the verdict. This list only says who is present; whether they
  // are admins is decided in the guard, on the power levels it is handed.
  auto snapshot = MVX_TRY(room_state_snapshot(ctx, state, room_id));
  std::vector<std::string> others;
  for (const auto& r : members_from_snapshot(snapshot)) {
    if (r.membership == "join" && r.user_id != me && is_human(r.user_id) && matrix::UserId::parse(r.user_id).ok())
      others.push_back(r.user_id);
  }
  const auto creators = privileged_creators(snapshot);
  return update_power_levels_checked(
      ctx, *client, at.id,
      [&](const PowerLevelContent& c) -> Status {
        // Repeats the last-admin test on the content about to be edited, so that another admin's
        // demotion in the meantime is noticed. One joined human admin, or one privileged creator
        // other than the user, is enough to go on.
        const int64_t manage = manage_level_from_pl(c);
        for (const auto& id : others)
          if (member_is_admin(creators, c, manage, id)) return ok_status();
        for (const auto& id : creators)
          if (id != me) return ok_status();
        return make_error(
            "Пока вы читали карточку, в группе не осталось других администраторов. Понижение отменено — иначе "
            "группой было бы некому управлять.");
      },
      [&](PowerLevelContent& c) { c.remove_user(me); },
      [&](const PowerLevelContent& c) { return c.user_level(me) < 100; });
}

// ---- the leave gate -------------------------------------------------------------------------

ordered_json LeaveGate::to_json() const {
  ordered_json j = ordered_json::object();
  j["roomId"] = room_id;
  j["needsTransfer"] = needs_transfer;
  j["soft"] = soft;
  // Set before the loop so that the key is an empty array, not absent, when there are no
  // candidates.
  j["candidates"] = ordered_json::array();
  for (const auto& c : candidates) {
    ordered_json cj = ordered_json::object();
    cj["userId"] = c.user_id;
    cj["name"] = c.name;
    cj["level"] = c.level;
    j["candidates"].push_back(std::move(cj));
  }
  return j;
}

// Decides whether the user must hand over the room before leaving. The gate starts open, and each
// early return of it means that the user may leave without a transfer.
Result<LeaveGate> leave_gate_from_snapshot(const StateSnapshot& snapshot, std::string_view room_id,
                                           std::string_view me) {
  LeaveGate gate{std::string(room_id), false, false, {}};
  if (is_ephemeral_call_room(snapshot)) return gate;
  const auto rows = members_from_snapshot(snapshot);
  // The same limit as "dm-sized" above: with two people or fewer, invited ones included, no
  // transfer is asked for.
  if (human_active_count(rows) <= 2) return gate;
  auto pl = snapshot_power_levels(snapshot);
  // Fails closed: without readable power levels the caller cannot tell whether the user is
  // the last admin, so leave_room treats this failure like a refusal.
  if (!pl) return make_error(std::string(kCannotReadRights));
  const int64_t manage = manage_level_from_pl(*pl);
  const auto creators = privileged_creators(snapshot);
  // Someone who is not an admin leaves nothing unmanaged.
  if (!member_is_admin(creators, *pl, manage, me)) return gate;
  std::vector<TransferCandidate> candidates;
  for (const auto& r : rows) {
    if (r.membership != "join" || !is_human(r.user_id) || r.user_id == me) continue;
    // A single other joined admin opens the gate, and the candidates gathered so far are dropped.
    if (member_is_admin(creators, *pl, manage, r.user_id)) return gate;
    candidates.push_back({r.user_id, r.display_name.empty() ? r.user_id : r.display_name, pl->user_level(r.user_id)});
  }
  // Higher levels come first, then names in byte order: level 50 precedes level 0 whatever the
  // names. Members equal in both keep their snapshot order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const TransferCandidate& a, const TransferCandidate& b) {
    if (a.level != b.level) return a.level > b.level;
    return a.name < b.name;
  });
  // The list may be empty here: one joined admin with two invited people passes the size test but
  // has nobody who could take over yet.
  gate.needs_transfer = true;
  gate.candidates = std::move(candidates);
  // An invited admin does not open the gate, since they have not joined, but marks it as soft.
  gate.soft = std::any_of(rows.begin(), rows.end(), [&](const MemberRow& r) {
    return r.membership == "invite" && is_human(r.user_id) && member_is_admin(creators, *pl, manage, r.user_id);
  });
  return gate;
}

// Supplies the signed-in user and the current snapshot to the decision above. Failing to get
// either is returned as an error, not as an open gate.
Result<LeaveGate> leave_gate_inner(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto client = MVX_TRY(session::client_from(state));
  const std::string me = MVX_TRY(own_user_id(*client, kNoSession));
  auto snapshot = MVX_TRY(room_state_snapshot(ctx, state, room_id));
  return leave_gate_from_snapshot(snapshot, room_id, me);
}

}  // namespace mvx::rooms
