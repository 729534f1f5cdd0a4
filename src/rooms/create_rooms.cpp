// Creating groups, channels and direct chats; finding the existing direct chat with a person.
#include <iostream>

#include "app/app_state.h"
#include "app/utf8.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/sync/room_store.h"
#include "rooms/direct_http.h"
#include "rooms/members.h"
#include "rooms/power_levels.h"
#include "rooms/room_lifecycle.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/invites.h"
#include "sync/people.h"
#include "sync/previews.h"

namespace mvx::rooms {

using nlohmann::json;
namespace ms = matrix::sync;

namespace {

// The whole search and creation of create_dm, the index lock included, ends within this.
constexpr auto kCreateDmDeadline = std::chrono::seconds(60);

// Invalid UTF-8 is repaired before trimming, and a name of spaces alone counts as blank, so
// creation_request leaves it out.
bool blank(const std::string& s) { return app::utf8::trim(app::utf8::lossy(s)).empty(); }

// An invited target counts as present, so a chat the person has not accepted yet is reused instead
// of being doubled. Someone who left or was banned does not count.
bool target_present(const ms::Room& room, std::string_view target) {
  auto m = room.info().member(target);
  return m && (m->membership == "join" || m->membership == "invite");
}

bool usable_own_membership(const ms::Room& room) {
  return room.membership() == ms::Membership::Joined || room.membership() == ms::Membership::Invited;
}

// Picks the candidate with the newest preview. A room without a preview ranks as 0 but can still
// win when nothing better exists, because the first candidate is taken whatever its time. On equal
// times the earlier room stays: with times 0, 500 and 500 the second room is returned.
std::optional<std::string> best_candidate(const Context& ctx, matrix::Client& client, const ms::RoomStore& rooms,
                                          std::string_view target) {
  std::optional<std::string> best;
  int64_t best_ts = 0;
  for (const auto& room : rooms.joined_rooms()) {
    if (!is_dm_candidate(room, target)) continue;
    auto preview = sync::fetch_preview_inner(ctx, client, rooms, room.id(), false);
    const int64_t ts = preview ? preview->ts : 0;
    if (!best || ts > best_ts) {
      best = room.id();
      best_ts = ts;
    }
  }
  return best;
}

// The target's membership in a room this client has not synced yet, asked of the homeserver.
bool target_present_remote(const Context& ctx, matrix::Client& client, const std::string& room_id,
                           std::string_view target) {
  auto r = client.request(ctx, "GET",
                          {"_matrix", "client", "v3", "rooms", room_id, "state", "m.room.member", std::string(target)});
  // A failed or refused request reads as "not present", so a room that cannot be checked is not
  // reused.
  if (!r.ok()) return false;
  auto m = matrix::string_member(*r, "membership");
  return m == "join" || m == "invite";
}

// Asks the homeserver for `m.direct` itself, which can list rooms the local store does not have
// yet. Each failure on the way gives no result instead of an error, and create_dm then goes on to
// create a chat.
std::optional<std::string> from_m_direct(const Context& ctx, matrix::Client& client, const ms::RoomStore& rooms,
                                         std::string_view target) {
  auto me = client.user_id();
  auto token = client.access_token();
  if (!me || !token) return std::nullopt;
  auto url = direct_url({"user", me->str(), "account_data", "m.direct"});
  if (!url) return std::nullopt;
  http::Request req = direct_request("GET", std::move(*url), *token);
  auto resp = direct_send(ctx, one_shot_http(), std::move(req));
  if (!resp.ok() || !direct_ok(*resp)) return std::nullopt;
  auto body = matrix::parse_json(resp->body, "m.direct");
  if (!body.ok()) return std::nullopt;
  auto pick = pick_from_m_direct(*body, target, rooms);
  if (pick.known) return pick.known;
  // A room missing from the local store is accepted only after the homeserver confirms that the
  // target is joined or invited there.
  if (pick.unknown && target_present_remote(ctx, client, *pick.unknown, target)) return pick.unknown;
  return std::nullopt;
}

}  // namespace

// Recognises a direct chat by its shape, for rooms that no `m.direct` entry names. The count of
// exactly 2 keeps out groups in which the target also sits.
bool is_dm_candidate(const ms::Room& room, std::string_view target) {
  if (room.membership() != ms::Membership::Joined) return false;
  if (room.info().is_space()) return false;
  if (sync::room_source(room)) return false;
  if (room.info().active_members_count() != 2) return false;
  return target_present(room, target);
}

// Looks in the synced copy of `m.direct`, which maps a user id to a list of room ids, and returns
// the first room in list order that the user has joined and the target has not left. The record is
// enough here: the member count is not tested, unlike in is_dm_candidate.
std::optional<std::string> recorded_dm(const ms::RoomStore& rooms, std::string_view target) {
  auto direct = rooms.global_account_data("m.direct");
  if (!direct) return std::nullopt;
  const json* list = matrix::array_member(*direct, target);
  if (!list) return std::nullopt;
  for (const auto& v : *list) {
    if (!v.is_string()) continue;
    auto room = rooms.room(v.get<std::string>());
    if (room && room->membership() == ms::Membership::Joined && target_present(*room, target)) return room->id();
  }
  return std::nullopt;
}

// Returns at the first usable room the store knows, and otherwise reports the first id it does not
// know. For a list of a room the user left, an unsynced room and a joined room with the target,
// `known` is the third and `unknown` the second; the caller prefers `known`.
DirectPick pick_from_m_direct(const json& direct, std::string_view target, const ms::RoomStore& rooms) {
  DirectPick pick;
  const json* list = matrix::array_member(direct, target);
  if (!list) return pick;
  for (const auto& v : *list) {
    if (!v.is_string() || !matrix::RoomId::parse(v.get<std::string>()).ok()) continue;
    const std::string id = v.get<std::string>();
    auto room = rooms.room(id);
    if (!room) {
      // Only the first unknown id is kept, so from_m_direct makes at most one extra membership
      // request.
      if (!pick.unknown) pick.unknown = id;
      continue;
    }
    if (room->info().is_space() || sync::room_source(*room)) continue;
    // A room to which the user is only invited passes here, while recorded_dm and is_dm_candidate
    // require a joined one.
    if (!usable_own_membership(*room) || !target_present(*room, target)) continue;
    pick.known = id;
    return pick;
  }
  return pick;
}

// Ids that do not parse are left out of the invites without an error, so the room is created even
// if none of them is valid.
matrix::CreateRoomOptions creation_request(RoomKind kind, const std::string& name,
                                           const std::vector<std::string>& user_ids) {
  matrix::CreateRoomOptions o;
  o.preset = matrix::RoomPreset::PrivateChat;
  if (!blank(name)) o.name = name;
  for (const auto& id : user_ids)
    if (auto u = matrix::UserId::parse(id); u.ok()) o.invite.push_back(*u);
  json events = room_events_power_levels();
  if (kind == RoomKind::Group) {
    o.power_level_content_override = json{{"events", events}};
  } else {
    // An entry in `events` takes precedence over `events_default`, so both call member types are
    // set explicitly for a channel, replacing whatever room_events_power_levels gave them.
    events["org.matrix.msc3401.call.member"] = 50;
    events["m.call.member"] = 50;
    // Ordinary members stand at level 0 by default, so a default of 50 leaves posting in a channel
    // to those who were raised.
    o.power_level_content_override = json{{"events", events}, {"events_default", 50}};
    // With shared history, people who join a channel later can read what was posted before.
    o.initial_state.push_back({"m.room.history_visibility", "", json{{"history_visibility", "shared"}}});
  }
  return o;
}

// The trusted preset gives the invited person the same power level as the creator, so neither side
// of a direct chat is subordinate.
matrix::CreateRoomOptions dm_creation_request(const matrix::UserId& target) {
  matrix::CreateRoomOptions o;
  o.preset = matrix::RoomPreset::TrustedPrivateChat;
  o.is_direct = true;
  o.invite = {target};
  return o;
}

Result<std::string> create_group_or_channel(const Context& ctx, app::AppState& state, RoomKind kind,
                                            const std::string& name, const std::vector<std::string>& user_ids) {
  MVX_TRY(reject_bot_shortcut(user_ids));
  auto client = MVX_TRY(session::client_from(state));
  auto room = MVX_TRY(matrix::create_room(ctx, *client, creation_request(kind, name, user_ids)));
  // The marker's result is ignored because the room already exists by now; an error here would
  // hide its id from the caller.
  if (auto me = client->user_id()) (void)send_owner_marker(ctx, *client, room, me->str());
  return room.str();
}

// Tries the cheapest source first: the in-memory index, the synced `m.direct`, the shape of the
// joined rooms, the homeserver's `m.direct`, and only then creation. The index lock is held
// through all of it, so two simultaneous calls for one person cannot both create a chat; the
// second finds the first one's entry.
Result<std::string> create_dm(const Context& outer, app::AppState& state, std::string_view user_id) {
  MVX_TRY(reject_bot_shortcut({std::string(user_id)}));
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(state));
  auto target = MVX_TRY(matrix::UserId::parse(user_id));
  if (auto me = client->user_id(); me && me->str() == user_id) return make_error(std::string(kSelfDm));
  const Context ctx = outer.with_timeout(kCreateDmDeadline);
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  // The nonce is part of the key, for example "7|@anna:example.org", so an entry stored under one
  // nonce is not found under another.
  const std::string key = std::to_string(nonce) + "|" + std::string(user_id);
  auto guard = MVX_TRY(state.room_index.lock(ctx));
  auto& index = *guard;
  if (auto it = index.find(key); it != index.end()) {
    // Only while the user is still in it; a chat left by other means is searched for again.
    auto room = rooms->room(it->second);
    if (room && room->membership() == ms::Membership::Joined) return it->second;
    index.erase(it);
  }
  std::optional<std::string> found = recorded_dm(*rooms, user_id);
  if (!found) found = best_candidate(ctx, *client, *rooms, user_id);
  if (!found) found = from_m_direct(ctx, *client, *rooms, user_id);
  if (!found) {
    auto room = MVX_TRY(matrix::create_room(ctx, *client, dm_creation_request(target)));
    found = room.str();
    auto marked = sync::mark_as_direct(ctx, *client, *found, target.str());
    // A failed record is only logged, since the chat exists and its id must still reach the
    // caller. The index entry below lets later calls with the same nonce find it.
    if (!marked.ok()) std::cerr << "[rooms] m.direct not recorded for a new direct chat: " << marked.error().message << "\n";
  }
  index[key] = *found;
  return *found;
}

// Only looks and never creates: an empty optional means that neither the synced record nor the
// joined rooms hold a chat. It uses neither the index nor the homeserver's copy of `m.direct`, so
// create_dm may still find a chat where this returns none.
Result<std::optional<std::string>> resolve_dm(const Context& ctx, app::AppState& state, std::string_view user_id) {
  auto client = MVX_TRY(session::client_from(state));
  MVX_TRY(matrix::UserId::parse(user_id));
  if (auto me = client->user_id(); me && me->str() == user_id) return make_error(std::string(kSelfDm));
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  if (auto r = recorded_dm(*rooms, user_id)) return std::optional<std::string>(*r);
  return best_candidate(ctx, *client, *rooms, user_id);
}

}  // namespace mvx::rooms
