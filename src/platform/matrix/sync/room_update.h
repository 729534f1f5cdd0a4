// Applying what sync delivers for one room to its RoomInfo, without I/O, and the record of
// what changed that RoomStore broadcasts (RoomUpdate).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/matrix/event.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/push_evaluator.h"
#include "platform/matrix/sync/room_info.h"
#include "platform/matrix/sync/sync_response.h"

namespace mvx::matrix::sync {

// What one sync answer changed in one room.
struct RoomUpdate {
  explicit RoomUpdate(RoomId id) : room_id(std::move(id)) {}
  RoomId room_id;
  Membership membership = Membership::Joined;
  bool initial = false;
  bool limited = false;                          // the timeline has a gap before these events
  std::optional<std::string> prev_batch;         // the token to page back from these events
  std::vector<TimelineEvent> timeline;           // oldest first, resolved through the decryptor
  // Indices into `timeline` (ascending) of events the room had already: the server sends them
  // again when it widens the room's timeline or sends the room afresh. Not for the handlers.
  std::vector<size_t> known;
  std::vector<EventPtr> state;                   // required state or stripped invite state received
  std::optional<std::vector<std::string>> typing;  // the users typing now, when that changed
  std::optional<Event> receipts;                 // the "m.receipt" event, when one came
  std::vector<Event> account_data;
};

// Everything one sync answer changed; broadcast to RoomStore::subscribe_updates().
struct RoomUpdates {
  std::vector<RoomUpdate> rooms;  // in the order of the answer, then rooms changed only by extensions
  std::vector<Event> global_account_data;
};
using RoomUpdatesPtr = std::shared_ptr<const RoomUpdates>;

// Decrypts (or passes on) one timeline event of a room.
using EventResolver = std::function<TimelineEvent(const RoomId&, Event)>;

struct ApplyOptions {
  std::string own_user_id;
  // The connection's required state names "m.room.encryption" (or every type), so an initial
  // room answer without it means the room is not encrypted.
  bool required_state_covers_encryption = false;
  size_t recent_limit = 100;
  // The user's push rules, which mark the new events that notify or highlight; none leaves
  // them unmarked.
  std::shared_ptr<const PushRuleEvaluator> push_rules{};
};

// Applies one room of a sliding-sync answer; `update` receives what happened.
void apply_room(RoomInfo& info, SlidingSyncRoom&& room, const ApplyOptions& options, const EventResolver& resolve,
                RoomUpdate& update);
void apply_room_account_data(RoomInfo& info, const std::vector<Event>& events);
// Applies an "m.receipt" event (content: event id -> receipt type -> user -> {ts, thread_id}).
void apply_receipts(RoomInfo& info, const Event& receipt_event);
// Recounts unread messages, and the local notification and highlight counts: the counted
// (notifying, highlighting) events after the own newest read receipt or own message among the
// remembered recent events.
void recompute_unread(RoomInfo& info, std::string_view own_user_id);
// A message from someone else that counts towards the unread count.
bool counts_as_unread(const Event& effective, std::string_view own_user_id);
// A message-like event that may stand as the room's latest event.
bool is_latest_event_candidate(const Event& effective);
// What the push rules need of a room, as its state stands.
PushRoomContext push_room_context(const RoomInfo& info, std::string_view own_user_id, std::string_view sender);

}  // namespace mvx::matrix::sync
