/*
 * Fetches a room's full state in one request and answers questions about it from the resulting
 * JSON array. The fetch builds the URL, sends the request with the token and turns each failure
 * into an error with a readable prefix; the parser then accepts nothing but an array. The readers
 * work on that snapshot without further requests, most of them through canonical_state, and treat
 * missing or malformed data as an empty answer. Two checks at the end judge a user by the id
 * alone.
 */
#include "rooms/room_state.h"

#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/json_util.h"
#include "rooms/direct_http.h"
#include "session/client_access.h"
#include "sync/people.h"

namespace mvx::rooms {

namespace {

// A missing or non-string key counts as the empty one, so an event lacking it can still be found.
bool canonical_key(const Json& ev) {
  auto it = ev.find("state_key");
  return it == ev.end() || !it->is_string() || it->get_ref<const std::string&>().empty();
}

}  // namespace

Result<StateSnapshot> parse_state_snapshot(std::string_view body) {
  auto parsed = matrix::parse_json(body, "state");
  if (!parsed.ok()) return make_error("не удалось разобрать состояние чата: " + parsed.error().message);
  if (!parsed->is_array()) return make_error("не удалось разобрать состояние чата: expected a JSON array");
  return std::move(*parsed);
}

Result<StateSnapshot> room_state_snapshot_with(const Context& ctx, std::string_view token, std::string_view room_id) {
  auto url = direct_url({"rooms", room_id, "state"});
  if (!url) return make_error("не удалось прочитать состояние чата: " + url.error().message);
  http::Request req = direct_request("GET", std::move(*url), token);
  auto resp = direct_send(ctx, membership_http(), std::move(req));
  if (!resp.ok()) return make_error("не удалось прочитать состояние чата: " + resp.error().message);
  // The status is kept in http_status so that a caller can tell a refusal such as 403 from a
  // transport failure, which passes on only its message.
  if (!direct_ok(*resp)) {
    Error e(ErrorKind::Http, "не удалось прочитать состояние чата: HTTP " + std::to_string(resp->status));
    e.http_status = static_cast<int>(resp->status);
    return e;
  }
  return parse_state_snapshot(resp->body);
}

Result<StateSnapshot> room_state_snapshot(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto client = MVX_TRY(session::client_from(state));
  auto token = client->access_token();
  if (!token) return make_error(std::string(kNoToken));
  return room_state_snapshot_with(ctx, *token, room_id);
}

// The result points into `snapshot` and is valid only while that stays alive and unchanged. Events
// with a non-empty key, such as a member event keyed by a user id, are passed over.
const Json* canonical_state(const StateSnapshot& snapshot, std::string_view type) {
  if (!snapshot.is_array()) return nullptr;
  for (const auto& ev : snapshot) {
    if (!ev.is_object()) continue;
    auto t = ev.find("type");
    if (t == ev.end() || !t->is_string() || t->get_ref<const std::string&>() != type) continue;
    if (canonical_key(ev)) return &ev;
  }
  return nullptr;
}

// No filter on membership: users who left or were banned are returned too, so callers must check
// the field.
std::vector<MemberRow> members_from_snapshot(const StateSnapshot& snapshot) {
  std::vector<MemberRow> rows;
  if (!snapshot.is_array()) return rows;
  for (const auto& ev : snapshot) {
    if (!ev.is_object()) continue;
    auto t = ev.find("type");
    if (t == ev.end() || !t->is_string() || t->get_ref<const std::string&>() != "m.room.member") continue;
    // The member is named by the state key; the sender may be someone else, as with an invite or a
    // ban.
    auto key = matrix::string_member(ev, "state_key");
    const Json* content = matrix::object_member(ev, "content");
    if (!key || !content) continue;
    auto membership = matrix::string_member(*content, "membership");
    if (!membership) continue;
    rows.push_back({*key, *membership, matrix::string_member(*content, "displayname").value_or("")});
  }
  return rows;
}

std::vector<std::string> privileged_creators(const StateSnapshot& snapshot) {
  const Json* create = canonical_state(snapshot, "m.room.create");
  if (!create) return {};
  const Json* content = matrix::object_member(*create, "content");
  if (!content) return {};
  // Matrix defines an absent room_version as "1", which gives no privileged creators here.
  std::string version = "1";
  if (auto it = content->find("room_version"); it != content->end()) {
    if (!it->is_string()) return {};
    version = it->get<std::string>();
  }
  if (version != "12") return {};
  std::vector<std::string> out;
  if (auto it = content->find("additional_creators"); it != content->end()) {
    // A malformed list, or a single entry that is not a string, empties the whole answer, sender
    // included, rather than giving a partial one.
    if (!it->is_array()) return {};
    for (const auto& c : *it) {
      if (!c.is_string()) return {};
      out.push_back(c.get<std::string>());
    }
  }
  // With additional creators A and B and sender C the result is A, B, C; duplicates are not
  // removed.
  if (auto sender = matrix::string_member(*create, "sender")) out.push_back(*sender);
  return out;
}

std::optional<PowerLevelContent> snapshot_power_levels(const StateSnapshot& snapshot) {
  const Json* ev = canonical_state(snapshot, kPowerLevelsType);
  if (!ev) return std::nullopt;
  auto it = ev->find("content");
  if (it == ev->end()) return std::nullopt;
  auto pl = PowerLevelContent::parse(*it);
  // The parse error is dropped, so callers cannot tell unreadable power levels from absent ones.
  if (!pl.ok()) return std::nullopt;
  return std::move(*pl);
}

bool is_ephemeral_call_room(const StateSnapshot& snapshot) {
  const Json* create = canonical_state(snapshot, "m.room.create");
  if (!create) return false;
  auto c = create->find("content");
  if (c == create->end() || !c->is_object()) return false;
  auto it = c->find("raveda.quorvel.call.ephemeral");
  if (it == c->end()) return false;
  // Only a literal false switches the mark off; null, 0 or the text "false" still count as set.
  return !(it->is_boolean() && !it->get<bool>());
}

bool is_human(std::string_view user_id) {
  return !sync::is_non_human_member(user_id) && !sync::is_bridge_ghost(user_id);
}

bool can_hold_room_admin(std::string_view user_id) { return is_human(user_id); }

Error room_not_found_err() { return make_error(std::string(kRoomNotFound)); }

}  // namespace mvx::rooms
