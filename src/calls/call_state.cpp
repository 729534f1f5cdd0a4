/*
 * Boils a room's call-membership state events down to one description of its current call.
 * room_call_dto first asks rtc_call_view whether a live membership exists, then reads the same
 * events through parse_call_member, sets aside entries whose sender does not match the state key,
 * groups the rest around the call that pick_current_call chooses, and fills the DTO from one
 * representative entry. Both readings get the same `now` in milliseconds, so they judge expiry at
 * one moment. Nothing is remembered between calls.
 */
#include "calls/call_state.h"

#include <algorithm>
#include <limits>

#include "timeline/content_readers.h"

namespace mvx::calls {

namespace {

using nlohmann::json;

// A non-negative integer lifetime ("expires"); none for anything else.
std::optional<uint64_t> expires_of(const json& content) {
  // nlohmann keeps signed and unsigned integers apart, so both are handled: an unsigned value is
  // taken whole, a signed one only when it is not negative. A fraction such as 5.0 is not an
  // integer and gives none.
  auto it = content.find("expires");
  if (it == content.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// The end moment itself counts as expired: created 1000 with a lifetime of 5000 ends at 6000 and
// has run out when `now` is 6000. Without a lifetime or a positive creation time there is nothing
// to count from, and the answer is false.
bool expired_at(int64_t created, std::optional<uint64_t> expires, uint64_t now) {
  if (!expires || created < 1) return false;
  uint64_t c = static_cast<uint64_t>(created);
  // The sum is capped at the largest value, because a huge "expires" would otherwise wrap round to
  // a small end time and make a live membership look expired.
  uint64_t end = c > std::numeric_limits<uint64_t>::max() - *expires ? std::numeric_limits<uint64_t>::max()
                                                                      : c + *expires;
  return end <= now;
}

// The pointer refers into `obj`, so it is valid only while that object lives and is not changed.
const std::string* string_at(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The lifetime MatrixRTC gives a membership that names none.
constexpr uint64_t kDefaultRtcLifetimeMs = 4ull * 60 * 60 * 1000;

// Whether one MatrixRTC membership (the content of the session form, or one element of the
// older "memberships" array) has run out: an element of the array form by its absolute
// "expires_ts" when it carries one; otherwise by its lifetime counted from "created_ts" or,
// lacking that, the event's server time.
bool rtc_membership_expired(const json& membership, int64_t origin, uint64_t now, bool array_element) {
  // In the session form an "expires_ts" is ignored and the lifetime below decides.
  if (auto at = json_int64(membership, "expires_ts"); at && array_element)
    return *at <= 0 || static_cast<uint64_t>(*at) <= now;
  const int64_t created = json_int64(membership, "created_ts").value_or(origin);
  // A negative or non-integer "expires" is treated like a missing one and gets the four-hour
  // default.
  return expired_at(created, expires_of(membership).value_or(kDefaultRtcLifetimeMs), now);
}

// Keeps the first occurrence and the order: a, b, a becomes a, b.
std::vector<std::string> without_repeats(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

}  // namespace

std::optional<int64_t> json_int64(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    // An unsigned value above the signed maximum is refused, since the cast could not represent
    // it.
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

std::optional<MemberEntry> parse_call_member(const json& event, uint64_t now) {
  const std::string* state_key = string_at(event, "state_key");
  if (!state_key) return std::nullopt;
  MemberEntry e;
  if (const std::string* s = string_at(event, "sender")) e.sender = *s;
  // A mismatch does not reject the entry here; it is only flagged, and room_call_dto decides what
  // it may count for. A state key that names no user compares unequal.
  e.sender_is_key_user = !e.sender.empty() && timeline::call_member_key_user(*state_key) == e.sender;

  auto cit = event.find("content");
  if (cit == event.end() || !cit->is_object()) return std::nullopt;
  const json& content = *cit;
  const std::string* call_id = string_at(content, "call_id");
  const std::string* application = string_at(content, "application");
  const std::string* scope = string_at(content, "scope");
  if (!call_id || call_id->empty() || !application || *application != "m.call" || !scope || *scope != "m.room")
    return std::nullopt;

  const int64_t origin = json_int64(event, "origin_server_ts").value_or(0);
  const int64_t created = json_int64(content, "created_ts").value_or(origin);
  // No default lifetime applies here, unlike in rtc_membership_expired: a membership without a
  // usable "expires" is kept.
  if (expired_at(created, expires_of(content), now)) return std::nullopt;

  e.call_id = *call_id;
  const std::string* notify = string_at(content, "org_quorvel_notify");
  // Anything but the exact string "ring" becomes "silent", so later code has just two modes to
  // compare.
  e.notify = notify && *notify == "ring" ? "ring" : "silent";
  const int64_t claimed = json_int64(content, "org_quorvel_started_ts").value_or(0);
  if (auto t = content.find("org_quorvel_targets"); t != content.end() && t->is_array())
    for (const auto& v : *t)
      if (v.is_string()) e.targets.push_back(v.get<std::string>());
  if (auto v = content.find("org_quorvel_video"); v != content.end()) e.video = v->is_boolean() && v->get<bool>();
  e.started_ts = resolve_started_ts(claimed, origin, e.notify);
  e.created_ts = created > 0 ? created : origin;
  return e;
}

// The server time is the upper bound. With a claim of 100000 and mode "ring", an origin of 120000
// keeps the claim (20000 ms apart), while 140000 replaces it (40000 ms apart, over the 30000
// limit). In "silent" mode the claim of 100000 stands in both cases.
int64_t resolve_started_ts(int64_t claimed, int64_t origin, std::string_view notify) {
  if (origin <= 0) return claimed;
  if (claimed <= 0) return origin;
  if (claimed > origin) return origin;
  // origin > claimed > 0 here, so the difference cannot overflow.
  if (notify == "ring" && origin - claimed > 30000) return origin;
  return claimed;
}

// The newest entry fixes the call id; within that call the first ringing entry from someone else
// is preferred. For X ringing from another user at 20 and X from `me` at 30, the newest is index 1
// but the result is index 0.
std::optional<size_t> pick_current_call(const std::vector<MemberEntry>& entries, std::string_view me) {
  if (entries.empty()) return std::nullopt;
  size_t current = 0;
  // With `>=`, the later entry in the list wins a tie.
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].created_ts >= entries[current].created_ts) current = i;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.call_id == entries[current].call_id && e.notify == "ring" && e.sender != me) return i;
  }
  return current;
}

RtcCallView rtc_call_view(const matrix::sync::RoomInfo& room, uint64_t now) {
  RtcCallView view;
  auto type_it = room.state.find(kCallMemberType);
  if (type_it == room.state.end()) return view;
  for (const auto& [state_key, ev] : type_it->second) {
    if (!ev) continue;
    const json& raw = ev->json();
    auto cit = raw.find("content");
    // Empty content holds no membership, and skipping it matters: with no lifetime fields it would
    // otherwise get the default and could pass as live.
    if (cit == raw.end() || !cit->is_object() || cit->empty()) continue;
    const json& content = *cit;
    const int64_t origin = json_int64(raw, "origin_server_ts").value_or(0);
    if (auto m = content.find("memberships"); m != content.end()) {
      // One live element is enough, and the event still adds a single participant however many of
      // its elements are live. A "memberships" value that is not an array drops the event.
      if (!m->is_array() || !std::any_of(m->begin(), m->end(), [&](const json& one) {
            return one.is_object() && !rtc_membership_expired(one, origin, now, true);
          }))
        continue;
    } else if (rtc_membership_expired(content, origin, now, false)) {
      continue;
    }
    // The author of the membership is the one present; the user a state key names only
    // stands in where the event carries no sender.
    std::string user;
    if (const std::string* s = string_at(raw, "sender"); s && !s->empty()) {
      user = *s;
    } else if (auto u = timeline::call_member_key_user(state_key)) {
      user = *u;
    }
    if (user.empty()) continue;
    view.participants.push_back(std::move(user));
  }
  view.active = !view.participants.empty();
  return view;
}

RoomCallDto RoomCallDto::inactive(std::string room_id) {
  RoomCallDto d;
  d.room_id = std::move(room_id);
  return d;
}

nlohmann::ordered_json RoomCallDto::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["roomId"] = room_id;
  j["active"] = active;
  j["participants"] = participants;
  j["participantsRaw"] = participants_raw;
  j["others"] = others;
  j["meJoined"] = me_joined;
  j["callId"] = call_id;
  j["initiator"] = initiator;
  j["notify"] = notify;
  j["startedTs"] = started_ts;
  j["targets"] = targets;
  j["video"] = video;
  return j;
}

// Targets, video and start time are left out, so a change in those alone does not make
// call_state_pass emit again. Order and repeats of the raw participants do count.
std::string RoomCallDto::signature() const {
  std::string s;
  for (size_t i = 0; i < participants_raw.size(); ++i) {
    if (i) s += ',';
    s += participants_raw[i];
  }
  s += '|';
  s += call_id;
  s += '|';
  s += notify;
  return s;
}

RoomCallDto room_call_dto(const matrix::sync::RoomInfo& room, std::string_view me, uint64_t now) {
  RoomCallDto dto = RoomCallDto::inactive(room.room_id);
  RtcCallView view = rtc_call_view(room, now);
  if (!view.active || view.participants.empty()) return dto;

  std::vector<MemberEntry> entries;
  for (const matrix::Event* ev : room.state_events(kCallMemberType))
    if (ev)
      if (auto e = parse_call_member(ev->json(), now)) entries.push_back(std::move(*e));

  // A membership whose sender is not the user its state key names could have been written by
  // anyone for anyone: it counts for presence (through the MatrixRTC view) and never names the
  // call, its initiator or whom it rings.
  std::vector<MemberEntry> candidates;
  // The matching entries are moved out, so `entries` must not be read after this loop.
  for (auto& e : entries)
    if (e.sender_is_key_user) candidates.push_back(std::move(e));
  const bool any_consistent = !candidates.empty();

  // These pointers refer into `candidates`, which must not grow or shrink from here on.
  std::vector<const MemberEntry*> current;
  if (auto idx = pick_current_call(candidates, me)) {
    const std::string& id = candidates[*idx].call_id;
    for (const auto& e : candidates)
      if (e.call_id == id) current.push_back(&e);
  }

  // With at least one consistent entry, only members of the chosen call are listed; people in
  // another call in the same room are left out. Otherwise the MatrixRTC view supplies the names.
  if (any_consistent) {
    for (const MemberEntry* e : current) dto.participants_raw.push_back(e->sender);
  } else {
    dto.participants_raw = view.participants;
  }
  dto.participants = without_repeats(dto.participants_raw);
  for (const auto& p : dto.participants) {
    if (p == me) {
      dto.me_joined = true;
    } else {
      dto.others.push_back(p);
    }
  }

  if (!current.empty()) {
    // Applies the same preference as pick_current_call: the first ring from someone else,
    // otherwise the newest entry, the later one on a tie.
    const MemberEntry* rep = nullptr;
    for (const MemberEntry* e : current)
      if (e->notify == "ring" && e->sender != me) {
        rep = e;
        break;
      }
    if (!rep) {
      rep = current.front();
      for (const MemberEntry* e : current)
        if (e->created_ts >= rep->created_ts) rep = e;
    }
    dto.call_id = rep->call_id;
    dto.initiator = rep->sender;
    dto.notify = rep->notify;
    dto.started_ts = rep->started_ts;
    dto.targets = rep->targets;
    // Video belongs to the call as a whole: one member with video sets it, even if the
    // representative has none.
    dto.video = std::any_of(current.begin(), current.end(), [](const MemberEntry* e) { return e->video; });
  }
  // Reached also when `current` is empty; the DTO is then active with participants but with an
  // empty call id, initiator and notify mode.
  dto.active = true;
  return dto;
}

}  // namespace mvx::calls
