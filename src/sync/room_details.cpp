/*
 * Builds the room card as a JSON object from the store's room info and a series of homeserver
 * state requests, made one after another. The room must be in the local store; past that check a
 * failed request no longer fails the card, but falls back to the store or leaves its value out.
 * The order matters: the power levels read from the server choose the users whose owner markers
 * are then asked for, and the confirmed ones join the creators. The store-only readers serve as
 * the fallback and also settle whether the user's own level is unlimited. Nothing is kept between
 * calls.
 */
#include "sync/room_details.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "sync/forum_text.h"

namespace mvx::sync {

namespace {

using Json = nlohmann::ordered_json;
using matrix::sync::kMaxPowerLevel;
using matrix::sync::PowerLevels;

constexpr std::string_view kRoomNotFoundText = "комната не найдена";

// GET of the state event (type, state_key); with `whole_event` the whole event.
Result<matrix::Json> get_state(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                               std::string_view type, std::string_view state_key, bool whole_event = false) {
  matrix::Query q;
  // By default the endpoint answers the content alone; the event format adds the sender and
  // state_key that the owner-marker check needs.
  if (whole_event) q = {{"format", "event"}};
  return client.request(ctx, "GET", {"_matrix", "client", "v3", "rooms", room.str(), "state", std::string(type),
                                     std::string(state_key)},
                        std::move(q));
}

// The same, answering the raw body: a body that does not parse is the caller's to judge.
Result<std::string> get_state_body(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                   std::string_view type) {
  matrix::ApiRequest req;
  // The last, empty segment is the empty state key.
  req.path = {"_matrix", "client", "v3", "rooms", room.str(), "state", std::string(type), ""};
  auto resp = MVX_TRY(client.send(ctx, req));
  return std::move(resp.body);
}

// Blankness is judged on the trimmed text, but the text returned keeps its surrounding whitespace.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s || text::trim_unicode(*s).empty()) return std::nullopt;
  return s;
}

}  // namespace

RoomLevels levels_from(const PowerLevels& pl, const std::optional<std::string>& me) {
  RoomLevels l;
  l.me = me ? pl.user_level(*me).as_integer() : pl.users_default;
  l.kick = pl.kick;
  l.invite = pl.invite;
  l.state_default = pl.state_default;
  l.events_default = pl.events_default;
  l.redact = pl.redact;
  l.ban = pl.ban;
  l.pin = pl.event_level("m.room.pinned_events", true);
  l.name = pl.event_level("m.room.name", true);
  l.topic = pl.event_level("m.room.topic", true);
  l.avatar = pl.event_level("m.room.avatar", true);
  return l;
}

RoomLevels pl_from_store(const matrix::sync::RoomInfo& room, const std::optional<std::string>& me) {
  auto pl = room.power_levels();
  if (!pl.ok()) {
    fmt::print(stderr, "[room_details] power_levels from store failed: {}\n", pl.error().message);
    return RoomLevels{};
  }
  return levels_from(*pl, me);
}

std::pair<std::map<std::string, int64_t>, int64_t> pl_users_from_store(const matrix::sync::RoomInfo& room) {
  const std::vector<std::string> creators = room.creators();
  auto read = room.power_levels();
  // With no readable power levels, the levels come from the creators and on whether the room
  // version privileges them, so the caller gets an answer either way.
  PowerLevels pl = read.ok() ? std::move(read).value()
                             : PowerLevels::without_event(creators, matrix::sync::room_version_privileges_creators(
                                                                        room.room_version()));
  std::map<std::string, int64_t> levels;
  for (const auto& [user, level] : pl.users) levels[user] = pl.user_level(user).as_integer();
  // Creators may be missing from the users map, so each is added with its effective level. An
  // unlimited one overwrites whatever is there; otherwise an entry already listed stays.
  for (const std::string& c : creators) {
    int64_t level = pl.user_level(c).as_integer();
    if (level == kMaxPowerLevel) {
      levels[c] = kMaxPowerLevel;
    } else {
      levels.emplace(c, level);
    }
  }
  return {std::move(levels), pl.users_default};
}

Result<Json> room_details(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms,
                          std::string_view room_id) {
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto room = rooms.room(id.str());
  if (!room) return make_error(std::string(kRoomNotFoundText));
  const matrix::sync::RoomInfo& info = room->info();
  const std::optional<std::string> me = client.user_id() ? std::optional(client.user_id()->str()) : std::nullopt;

  // Topic: the store's unless it is blank, else the server's.
  std::optional<std::string> topic = non_blank(info.topic());
  // The server is asked only when the store has no usable topic; if that fails too, the topic ends
  // as null.
  if (!topic) {
    if (auto ev = get_state(ctx, client, id, "m.room.topic", ""); ev.ok())
      topic = non_blank(matrix::string_member(*ev, "topic"));
  }

  // Avatar: the server's state is authoritative (a removed avatar stays removed); the store
  // only stands in when the server cannot be read.
  std::optional<std::string> avatar;
  // Only a failed request reaches the store. A body without a url, or one that does not parse,
  // leaves the avatar null.
  if (auto body = get_state_body(ctx, client, id, "m.room.avatar"); body.ok()) {
    matrix::Json content = matrix::Json::parse(*body, nullptr, false);
    if (!content.is_discarded()) avatar = matrix::string_member(content, "url");
  } else {
    avatar = info.avatar_url();
  }

  // Stays empty when the server's power levels cannot be used: no marker is then asked for, and
  // the card lists only the store's creators.
  std::vector<std::string> candidates;
  RoomLevels levels;
  auto pl_content = get_state(ctx, client, id, "m.room.power_levels", "");
  if (!pl_content.ok()) {
    fmt::print(stderr, "[room_details] power_levels fetch failed: {}\n", pl_content.error().message);
    levels = pl_from_store(info, me);
  } else if (auto pl = PowerLevels::from_content(*pl_content); !pl.ok()) {
    fmt::print(stderr, "[room_details] power_levels parse failed: {}\n", pl.error().message);
    levels = pl_from_store(info, me);
  } else {
    const std::vector<std::string> creators = info.creators();
    levels = levels_from(*pl, std::nullopt);  // the rights; my level below
    bool unlimited = false;
    // Being a creator is not enough: the store's levels must also resolve to the maximum.
    // Otherwise the level comes from the server's content like anyone else's.
    if (me && std::find(creators.begin(), creators.end(), *me) != creators.end()) {
      auto [users, users_default] = pl_users_from_store(info);
      auto it = users.find(*me);
      unlimited = it != users.end() && it->second == kMaxPowerLevel;
    }
    if (unlimited) {
      levels.me = kMaxPowerLevel;
    } else if (me) {
      // With users {me: 50} and users_default 0 this gives 50; without an entry for me, 0.
      auto it = pl->users.find(*me);
      levels.me = it != pl->users.end() ? it->second : pl->users_default;
    } else {
      levels.me = pl->users_default;
    }
    // Each candidate costs one request below, so only listed users at 100 or more are asked about:
    // of levels 100, 50 and 150, the first and last.
    for (const auto& [user, level] : pl->users)  // std::map: ascending user id
      if (level >= 100) candidates.push_back(user);
  }

  // A set, so a creator who also holds a marker appears once, and the card's list is sorted.
  std::set<std::string> creators;
  for (std::string& c : info.creators()) creators.insert(std::move(c));
  // Taken before the markers are added, so it tells a creator of the room from an owner confirmed
  // by marker, which my_owner_state reports.
  const bool my_is_creator = me && creators.count(*me) > 0;
  bool my_owner_state = false;
  for (const std::string& candidate : candidates) {
    auto marker = get_state(ctx, client, id, kRoomOwnerType, candidate, true);
    // A marker that cannot be read, whether absent or failed, just leaves the candidate
    // unconfirmed.
    if (!marker.ok()) continue;
    // A marker counts only when its holder wrote it: anyone with the state level could
    // otherwise name someone else an owner.
    if (matrix::string_member(*marker, "sender") != candidate ||
        matrix::string_member(*marker, "state_key") != candidate)
      continue;
    creators.insert(candidate);
    if (me && candidate == *me) my_owner_state = true;
  }

  Json out = Json::object();
  out["topic"] = topic ? Json(*topic) : Json(nullptr);
  out["avatarUrl"] = avatar ? Json(*avatar) : Json(nullptr);
  out["creators"] = Json(std::vector<std::string>(creators.begin(), creators.end()));
  out["myIsCreator"] = my_is_creator;
  out["myOwnerState"] = my_owner_state;
  out["myPowerLevel"] = levels.me;
  out["plKick"] = levels.kick;
  out["plInvite"] = levels.invite;
  out["plStateDefault"] = levels.state_default;
  out["plEventsDefault"] = levels.events_default;
  out["plRedact"] = levels.redact;
  out["plBan"] = levels.ban;
  out["plPin"] = levels.pin;
  // The lowest of the three, the level at which at least one of them can be edited: name 50, topic
  // 0 and avatar 50 give 0.
  out["plInfo"] = std::min({levels.name, levels.topic, levels.avatar});
  out["plName"] = levels.name;
  out["plTopic"] = levels.topic;
  out["plAvatar"] = levels.avatar;
  return out;
}

}  // namespace mvx::sync
