// Power levels of a room ("m.room.power_levels") with the defaults of the client-server API,
// and the room creators who, in the room versions that say so, hold unlimited power.
//
// A level that the content gives as a string of digits (older room versions allow that) is
// read as its number; any other type fails from_content().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/json_util.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::sync {

// The largest integer a Matrix event may carry (2^53 - 1); answered for unlimited power.
inline constexpr int64_t kMaxPowerLevel = 9007199254740991;

struct PowerLevel {
  int64_t value = 0;
  bool unlimited = false;  // a privileged creator
  int64_t as_integer() const { return unlimited ? kMaxPowerLevel : value; }
  bool operator==(const PowerLevel&) const = default;
};

// Whether creators of a room of this version hold unlimited power and are never listed in
// "users" (room version 12 and its predecessor "org.matrix.hydra.11").
bool room_version_privileges_creators(std::string_view room_version);

// The creators named by a room's create event: its sender, plus "additional_creators" in the
// versions that privilege creators; for older versions the "creator" member when present,
// else the sender. Invalid user ids are left out.
std::vector<std::string> room_creators(const Json& create_event, std::string_view room_version);

struct PowerLevels {
  int64_t ban = 50;
  int64_t kick = 50;
  int64_t redact = 50;
  int64_t invite = 0;
  int64_t state_default = 50;
  int64_t events_default = 0;
  int64_t users_default = 0;
  int64_t notifications_room = 50;
  std::map<std::string, int64_t> events;
  std::map<std::string, int64_t> users;
  std::set<std::string> privileged_creators;  // unlimited, whatever "users" says

  // From the content of an "m.room.power_levels" event; missing members take the defaults.
  static Result<PowerLevels> from_content(const Json& content);
  // A room without a power-levels event: state_default 0, and the creators at 100 (or
  // unlimited when privileged).
  static PowerLevels without_event(const std::vector<std::string>& creators, bool creators_privileged);

  PowerLevel user_level(std::string_view user_id) const;
  // The level needed to send an event of `type` (state or not).
  int64_t event_level(std::string_view type, bool state) const;
  bool user_can_send(std::string_view user_id, std::string_view type, bool state) const;
};

}  // namespace mvx::matrix::sync
