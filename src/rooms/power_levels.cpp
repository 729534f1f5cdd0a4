/*
 * Models a room's power-level content and rewrites it in a cycle of read, change, write and
 * read-back. Parsing fills two views of the same content: the raw JSON, which is what gets sent,
 * and typed maps, which answer the getters. The setters patch both views so that they agree.
 * Fetched content passes through checked_power_levels() before use, and the update functions hand
 * the resulting model to the caller's precondition, change and confirmation.
 */
#include "rooms/power_levels.h"

#include "platform/matrix/ids.h"
#include "platform/matrix/membership_actions.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/power_levels.h"

namespace mvx::rooms {

using nlohmann::json;

Result<PowerLevelContent> PowerLevelContent::parse(const json& content) {
  if (!content.is_object()) return make_error("power levels: expected a JSON object");
  auto typed = matrix::sync::PowerLevels::from_content(content);
  if (!typed.ok()) return std::move(typed).error();
  PowerLevelContent out;
  out.m_raw = content;
  // Tests the raw content and not the typed value, so only keys that are present land in m_fields.
  // With {"ban": 60}, ban() gives 60 from the map while kick() finds no entry and gives its
  // fallback of 50.
  auto put = [&](const char* key, int64_t v) {
    if (content.contains(key)) out.m_fields[key] = v;
  };
  put("ban", typed->ban);
  put("kick", typed->kick);
  put("invite", typed->invite);
  put("redact", typed->redact);
  put("state_default", typed->state_default);
  put("events_default", typed->events_default);
  put("users_default", typed->users_default);
  out.m_events.insert(typed->events.begin(), typed->events.end());
  out.m_users.insert(typed->users.begin(), typed->users.end());
  return out;
}

int64_t PowerLevelContent::field(std::string_view key, int64_t fallback) const {
  auto it = m_fields.find(key);
  return it == m_fields.end() ? fallback : it->second;
}

// None means there is no entry for the type, which differs from an entry of 0; callers choose
// their own fallback.
std::optional<int64_t> PowerLevelContent::event(std::string_view type) const {
  auto it = m_events.find(type);
  if (it == m_events.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> PowerLevelContent::user_entry(std::string_view user_id) const {
  auto it = m_users.find(user_id);
  if (it == m_users.end()) return std::nullopt;
  return it->second;
}

// An id that does not parse gets users_default even if the users map has an entry under that exact
// text.
int64_t PowerLevelContent::user_level(std::string_view user_id) const {
  if (matrix::UserId::parse(user_id).ok()) {
    if (auto e = user_entry(user_id)) return *e;
  }
  return users_default();
}

// Both copies must change together: m_raw is what gets written to the server, m_fields is what the
// getters read.
void PowerLevelContent::set_field(std::string_view key, int64_t level) {
  m_raw[std::string(key)] = level;
  m_fields[std::string(key)] = level;
}

void PowerLevelContent::set_event(std::string_view type, int64_t level) {
  // A missing or non-object "events" is replaced by an empty object first, because indexing a
  // string or number by key would throw.
  if (!m_raw.contains("events") || !m_raw["events"].is_object()) m_raw["events"] = json::object();
  m_raw["events"][std::string(type)] = level;
  m_events[std::string(type)] = level;
}

void PowerLevelContent::set_user(std::string_view user_id, int64_t level) {
  if (!m_raw.contains("users") || !m_raw["users"].is_object()) m_raw["users"] = json::object();
  m_raw["users"][std::string(user_id)] = level;
  m_users[std::string(user_id)] = level;
}

// Without an entry the user falls back to users_default, so removal can raise a level as well as
// lower it: an entry of -10 under a default of 0 becomes 0. An unknown user leaves both copies
// unchanged.
void PowerLevelContent::remove_user(std::string_view user_id) {
  if (m_raw.contains("users") && m_raw["users"].is_object()) m_raw["users"].erase(std::string(user_id));
  if (auto it = m_users.find(user_id); it != m_users.end()) m_users.erase(it);
}

Result<int64_t> protocol_level(int64_t value) {
  if (value > kMaxLevel || value < -kMaxLevel) return make_error(std::string(kBadLevel));
  return value;
}

// With kick 50 and an m.room.power_levels entry of 100 the result is 100; without the entry, a
// state_default of 50 gives 50.
int64_t manage_level_from_pl(const PowerLevelContent& pl) {
  const int64_t other = pl.event(kPowerLevelsType).value_or(pl.state_default());
  return std::max(pl.kick(), other);
}

bool member_is_admin(const std::vector<std::string>& creators, const PowerLevelContent& pl, int64_t manage_level,
                     std::string_view user_id) {
  // A creator counts as admin whatever the level map says, so this check comes before the
  // comparison.
  for (const auto& c : creators)
    if (c == user_id) return true;
  return pl.user_level(user_id) >= manage_level;
}

json room_events_power_levels() {
  return json{{"m.room.name", 50},
              {"m.room.power_levels", 100},
              {"m.room.history_visibility", 100},
              {"m.room.canonical_alias", 50},
              {"m.room.avatar", 50},
              {"m.room.tombstone", 100},
              {"m.room.server_acl", 100},
              {"m.room.encryption", 100},
              {"raveda.quorvel.room.owner", 100},
              {"org.matrix.msc3401.call.member", 0},
              {"m.call.member", 0}};
}

Result<PowerLevelContent> checked_power_levels(const std::optional<json>& content) {
  // An empty object would parse without error into pure defaults, and a rewrite based on it would
  // drop the existing user and event levels. It is therefore refused here, before parse().
  if (!content || !content->is_object() || content->empty()) return make_error(std::string(kEmptyPowerLevels));
  auto pl = PowerLevelContent::parse(*content);
  if (!pl.ok()) return make_error("не удалось разобрать права комнаты: " + pl.error().message);
  return pl;
}

Result<PowerLevelContent> fetch_power_levels(const Context& ctx, matrix::Client& client, const matrix::RoomId& room) {
  auto content = matrix::get_power_levels(ctx, client, room);
  if (!content.ok()) return make_error("не удалось прочитать права комнаты: " + content.error().message);
  return checked_power_levels(*content);
}

// Errors from the precondition, a read or the write end the loop at once; only a refused
// confirmation leads to another round. That round reads again and runs the precondition and change
// anew, so change must work on whatever content it is given and not assume it runs once.
Status update_power_levels_checked_with(const PlRead& read, const PlWrite& write, const PlPrecondition& precondition,
                                        const PlChange& change, const PlConfirmation& confirmation) {
  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    auto fresh = read();
    if (!fresh.ok()) return std::move(fresh).error();
    // Only the precondition may be null. An empty change or confirmation would throw
    // std::bad_function_call when called.
    if (precondition) MVX_TRY(precondition(*fresh));
    PowerLevelContent changed = std::move(*fresh);
    change(changed);
    MVX_TRY(write(changed.raw()));
    auto back = read();
    // The write has already gone through here, so the error has its own text and the change is not
    // repeated.
    if (!back.ok()) return make_error(std::string(kPlReadBackFailed));
    if (confirmation(*back)) return ok_status();
  }
  return make_error(std::string(kPlRaceLost));
}

Status update_power_levels_checked(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                   const PlPrecondition& precondition, const PlChange& change,
                                   const PlConfirmation& confirmation) {
  // The lambdas capture by reference, which holds because they are called before this function
  // returns.
  return update_power_levels_checked_with(
      [&] { return fetch_power_levels(ctx, client, room); },
      [&](const json& content) -> Status {
        auto sent = matrix::send_state_event(ctx, client, room, kPowerLevelsType, "", content);
        if (!sent.ok()) return std::move(sent).error();
        return ok_status();
      },
      precondition, change, confirmation);
}

}  // namespace mvx::rooms
