/*
 * Parses power-level content strictly and answers what level a user has and what level an event
 * type needs. Levels start from the defaults in the struct and are overwritten only by members
 * present in the content, while one that is not an integer fails the whole parse. Creators are
 * worked out separately from the create event, since the room version decides whether they hold
 * unlimited power or an ordinary entry of 100. Permission checks then compare the user's level
 * with the event's.
 */
#include "platform/matrix/sync/power_levels.h"

#include <charconv>

#include "platform/matrix/ids.h"

namespace mvx::matrix::sync {

namespace {

std::optional<int64_t> level_value(const Json& v) {
  if (v.is_number_integer()) {
    // Checked before the conversion: a value above INT64_MAX would otherwise come out as a
    // different, possibly negative, level.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::string_view text = s;
    // std::from_chars takes a minus sign but no plus, so "+50" is cut to "50" first. The whole
    // text must be consumed: "50 " and "5x" stop early and give nullopt, as does a number beyond
    // int64_t.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) return out;
  }
  return std::nullopt;
}

Status read_level(const Json& content, std::string_view key, int64_t& out) {
  const Json* m = member(content, key);
  // An absent member leaves out untouched, which is how the default already stored there survives.
  if (!m) return ok_status();
  auto v = level_value(*m);
  if (!v) return Error(ErrorKind::Parse, "power levels: \"" + std::string(key) + "\" is not an integer");
  out = *v;
  return ok_status();
}

Status read_map(const Json& content, std::string_view key, std::map<std::string, int64_t>& out) {
  const Json* m = member(content, key);
  if (!m) return ok_status();
  if (!m->is_object()) return Error(ErrorKind::Parse, "power levels: \"" + std::string(key) + "\" is not an object");
  for (auto it = m->begin(); it != m->end(); ++it) {
    auto v = level_value(it.value());
    if (!v) return Error(ErrorKind::Parse, "power levels: a level in \"" + std::string(key) + "\" is not an integer");
    out[it.key()] = *v;
  }
  return ok_status();
}

}  // namespace

bool room_version_privileges_creators(std::string_view room_version) {
  return room_version == "12" || room_version == "org.matrix.hydra.11";
}

std::vector<std::string> room_creators(const Json& create_event, std::string_view room_version) {
  std::vector<std::string> out;
  // Skips invalid ids and repeats. The linear search keeps the order of arrival, so a valid sender
  // stays first when additional creators follow.
  auto add = [&](const std::string& id) {
    if (!UserId::parse(id)) return;
    for (const auto& have : out)
      if (have == id) return;
    out.push_back(id);
  };
  auto sender = string_member(create_event, "sender");
  const Json* content = object_member(create_event, "content");
  if (room_version_privileges_creators(room_version)) {
    if (sender) add(*sender);
    if (content) {
      if (const Json* extra = array_member(*content, "additional_creators"))
        for (const auto& c : *extra)
          if (c.is_string()) add(c.get<std::string>());
    }
    return out;
  }
  // The sender stands in only when no "creator" string was read. A creator that is not a valid
  // user id does not fall back to the sender, and the list is then empty.
  auto creator = content ? string_member(*content, "creator") : std::nullopt;
  if (creator) {
    add(*creator);
  } else if (sender) {
    add(*sender);
  }
  return out;
}

// The first bad member ends the parse with its error, so no half-read levels escape.
// privileged_creators stays empty here, because the content does not name the creators; the caller
// adds them.
Result<PowerLevels> PowerLevels::from_content(const Json& content) {
  if (!content.is_object()) return Error(ErrorKind::Parse, "power levels: the content is not an object");
  PowerLevels pl;
  MVX_TRY(read_level(content, "ban", pl.ban));
  MVX_TRY(read_level(content, "kick", pl.kick));
  MVX_TRY(read_level(content, "redact", pl.redact));
  MVX_TRY(read_level(content, "invite", pl.invite));
  MVX_TRY(read_level(content, "state_default", pl.state_default));
  MVX_TRY(read_level(content, "events_default", pl.events_default));
  MVX_TRY(read_level(content, "users_default", pl.users_default));
  MVX_TRY(read_map(content, "events", pl.events));
  MVX_TRY(read_map(content, "users", pl.users));
  // A "notifications" member that is not an object is ignored, but a bad "room" level inside one
  // that is still fails the parse.
  if (const Json* n = member(content, "notifications"); n && n->is_object())
    MVX_TRY(read_level(*n, "room", pl.notifications_room));
  return pl;
}

PowerLevels PowerLevels::without_event(const std::vector<std::string>& creators, bool creators_privileged) {
  PowerLevels pl;
  // With state_default 0 and users_default 0, each user may send state events until a power-levels
  // event exists.
  pl.state_default = 0;
  for (const auto& c : creators) {
    if (creators_privileged) {
      pl.privileged_creators.insert(c);
    } else {
      pl.users[c] = 100;
    }
  }
  return pl;
}

PowerLevel PowerLevels::user_level(std::string_view user_id) const {
  // Looked up before users, so an entry there cannot lower a privileged creator.
  if (privileged_creators.count(std::string(user_id))) return {kMaxPowerLevel, true};
  auto it = users.find(std::string(user_id));
  return {it != users.end() ? it->second : users_default, false};
}

int64_t PowerLevels::event_level(std::string_view type, bool state) const {
  // An entry in events decides for state and non-state use alike. Without one, the defaults ask 50
  // for a state event and 0 for any other.
  auto it = events.find(std::string(type));
  if (it != events.end()) return it->second;
  return state ? state_default : events_default;
}

bool PowerLevels::user_can_send(std::string_view user_id, std::string_view type, bool state) const {
  PowerLevel l = user_level(user_id);
  return l.unlimited || l.value >= event_level(type, state);
}

}  // namespace mvx::matrix::sync
