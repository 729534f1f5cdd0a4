// Answers of simplified sliding sync (POST /_matrix/client/unstable/org.matrix.simplified_msc3575/sync)
// as plain values, parsed without I/O.
//
// The parser treats the body as untrusted: apart from a JSON text that does not parse and a
// missing "pos", nothing fails the whole answer. Rooms with an invalid id, events that are not
// events (see parse_events) and members of the wrong JSON type are left out and counted in
// SlidingSyncResponse::skipped. Rooms keep the order in which the answer lists them.
//
// The body is parsed with simdjson and only the events are built as nlohmann trees; an answer
// that simdjson refuses although it is valid JSON (an integer beyond 64 bits in some event)
// is parsed again with nlohmann, whose object order is by key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/matrix/event.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::sync {

// A member the server names for a room's display name.
struct SyncHero {
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  bool operator==(const SyncHero&) const = default;
};

struct SlidingSyncRoom {
  explicit SlidingSyncRoom(RoomId id) : room_id(std::move(id)) {}
  RoomId room_id;
  bool initial = false;                       // the server sends the room's data afresh
  std::optional<std::string> name;            // the server's "name"
  std::optional<std::string> avatar;          // the server's "avatar"
  std::optional<bool> is_dm;
  std::optional<std::vector<SyncHero>> heroes;
  std::vector<Event> required_state;
  std::vector<Event> timeline;                // oldest first
  std::optional<std::vector<Event>> invite_state;  // stripped state of an invitation
  std::optional<std::string> prev_batch;
  bool limited = false;
  std::optional<int64_t> num_live;
  std::optional<int64_t> joined_count;
  std::optional<int64_t> invited_count;
  std::optional<int64_t> notification_count;
  std::optional<int64_t> highlight_count;
  std::optional<int64_t> bump_stamp;
};

struct SlidingSyncListResult {
  std::string name;
  std::optional<int64_t> count;  // rooms the list holds on the server
};

// The answers of the extensions.
struct SlidingSyncExtensionsResult {
  // to_device
  std::optional<std::string> to_device_next_batch;
  std::vector<Event> to_device_events;
  // e2ee
  std::vector<std::string> device_lists_changed;
  std::vector<std::string> device_lists_left;
  std::map<std::string, int64_t> one_time_keys_count;
  std::optional<std::vector<std::string>> unused_fallback_key_types;
  // account_data
  std::vector<Event> global_account_data;
  std::vector<std::pair<RoomId, std::vector<Event>>> room_account_data;
  // receipts: the "m.receipt" event of each room
  std::vector<std::pair<RoomId, Event>> receipts;
  // typing: the user ids typing in each room
  std::vector<std::pair<RoomId, std::vector<std::string>>> typing;
};

struct SlidingSyncResponse {
  std::string pos;
  std::vector<SlidingSyncListResult> lists;
  std::vector<SlidingSyncRoom> rooms;
  SlidingSyncExtensionsResult extensions;
  size_t skipped = 0;  // rooms, events and members left out as malformed
};

// `spare`: how many bytes past the end of `body` may be read (the unused capacity of the string
// that holds it). With at least simdjson's padding there, the body is parsed where it lies;
// otherwise it is first copied into a padded buffer of its own size.
Result<SlidingSyncResponse> parse_sliding_sync_response(std::string_view body, size_t spare = 0);

// The same walk over an nlohmann tree (used for the fallback, and by tests).
Result<SlidingSyncResponse> parse_sliding_sync_json(const Json& body);

}  // namespace mvx::matrix::sync
