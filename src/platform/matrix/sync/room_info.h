// RoomInfo: what the client knows locally about one room, kept current by sync and persisted
// in the store (one JSON blob per room, see RoomStore), plus the answers computed from it:
// names, avatar, topic, tags, counts, encryption state, members, power levels, receipts.
//
// A RoomInfo is a plain value. RoomStore hands out immutable snapshots
// (std::shared_ptr<const RoomInfo>); state events are shared between snapshots.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/event.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/sync/power_levels.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::sync {

enum class Membership { Joined, Invited, Left, Knocked, Banned };
// "join", "invite", "leave", "knock", "ban".
std::string_view membership_text(Membership m);
std::optional<Membership> membership_from_text(std::string_view text);
// The string content.<key> of an event, read through a view of its text: no tree is built,
// and none is kept in the event.
std::optional<std::string> content_string(const Event& ev, std::string_view key);

enum class EncryptionState { Encrypted, NotEncrypted, Undetermined };

struct RoomHero {
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  bool operator==(const RoomHero&) const = default;
};

struct RoomMember {
  std::string user_id;
  std::string membership;  // as the member event says ("join", "invite", "leave", ...)
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

struct Receipt {
  std::string event_id;
  std::optional<int64_t> ts;
  bool operator==(const Receipt&) const = default;
};
// The thread key of receipts sent without "thread_id", and of the main timeline.
inline constexpr std::string_view kUnthreadedReceipt = "";
inline constexpr std::string_view kMainThreadReceipt = "main";

// A tag and its order ("order" when it is a finite number).
using RoomTags = std::map<std::string, std::optional<double>>;

struct RoomDisplayName {
  enum class Kind { Named, Aliased, Calculated, EmptyWas, Empty };
  Kind kind = Kind::Empty;
  std::string text;
  bool operator==(const RoomDisplayName&) const = default;
};

// One of the newest timeline events, remembered for the unread count. The events that count
// or notify and the read points (the own events, the own join) are kept for what they say;
// every other event (state, reactions, edits) for its place only (a read receipt may sit on
// one), bounded apart so that no such event ever pushes a message out.
struct RecentEvent {
  std::string event_id;
  std::string sender;
  bool counts = false;     // a message that counts as unread
  bool notify = false;     // the user's push rules notify for it
  bool highlight = false;  // ... and highlight it
  bool state = false;      // a state event
  bool operator==(const RecentEvent&) const = default;
};

using EventPtr = std::shared_ptr<const Event>;

// What the room list and names need of a room, computed in one walk of its state (see
// RoomInfo::summary()).
struct RoomSummary {
  std::string own_user_id;
  std::vector<RoomHero> heroes;  // computed_heroes(own_user_id)
  RoomDisplayName display_name;  // display_name(own_user_id)
  std::optional<std::string> explicit_name;
  std::optional<std::string> canonical_alias;
  std::optional<std::string> avatar_url;
  std::optional<std::string> room_type;
  EncryptionState encryption_state = EncryptionState::Undetermined;
  int64_t joined_members = 0;   // joined_members_count()
  int64_t invited_members = 0;  // invited_members_count()
  std::vector<std::string> joined_member_ids;  // the joined member events stored, by user id
  std::optional<RoomTags> tags;
  bool marked_unread = false;
  std::optional<int64_t> latest_event_ts;
  std::optional<PowerLevels> power_levels;  // nothing when the stored event does not parse
  bool is_space() const { return room_type == "m.space"; }
  int64_t active_members() const { return joined_members + invited_members; }
};

// The summary of a RoomInfo value, kept with it. A copy of the RoomInfo starts without one,
// so a room changed through a copy (as RoomStore does) never answers the old summary.
class RoomSummaryMemo {
 public:
  RoomSummaryMemo() = default;
  RoomSummaryMemo(const RoomSummaryMemo&) {}
  RoomSummaryMemo& operator=(const RoomSummaryMemo&) {
    forget();
    return *this;
  }
  void forget();
  std::shared_ptr<const RoomSummary> get(std::string_view own_user_id) const;
  void put(std::shared_ptr<const RoomSummary> summary) const;

 private:
  mutable std::mutex m_mu;
  mutable std::shared_ptr<const RoomSummary> m_summary;
};
// The power levels of a RoomInfo value with the create and power-levels events they were
// read from. A copy of the RoomInfo keeps them, and they answer only while the value still
// holds those same two events (events are never changed in place), so the levels are read
// once per change of either event, not once per use.
class PowerLevelsMemo {
 public:
  PowerLevelsMemo() = default;
  PowerLevelsMemo(const PowerLevelsMemo& other);
  PowerLevelsMemo& operator=(const PowerLevelsMemo& other);
  // What was kept for exactly these events (either may be null: the room has none).
  std::shared_ptr<const Result<PowerLevels>> get(const EventPtr& create, const EventPtr& levels) const;
  void put(EventPtr create, EventPtr levels, std::shared_ptr<const Result<PowerLevels>> value) const;

 private:
  struct Kept {
    EventPtr create;
    EventPtr levels;
    std::shared_ptr<const Result<PowerLevels>> value;
  };
  mutable std::mutex m_mu;
  mutable Kept m_kept;
};

// type -> state key -> event
using StateMap = std::map<std::string, std::map<std::string, EventPtr>, std::less<>>;

struct RoomInfo {
  std::string room_id;
  Membership membership = Membership::Joined;
  StateMap state;
  bool stripped_state = false;           // `state` holds an invitation's stripped events
  bool members_synced = false;           // every member event is in `state` (after /members)
  bool encryption_state_synced = false;  // an absent "m.room.encryption" means not encrypted
  std::optional<std::vector<RoomHero>> heroes;  // as the server named them
  std::optional<int64_t> joined_count;
  std::optional<int64_t> invited_count;
  int64_t notification_count = 0;  // the server's counts
  int64_t highlight_count = 0;
  int64_t unread_messages = 0;
  // Counted locally from the user's push rules over the events after the own read receipt.
  int64_t local_notification_count = 0;
  int64_t local_highlight_count = 0;
  std::optional<int64_t> recency_stamp;
  std::map<std::string, Json, std::less<>> account_data;  // content by type
  // receipt type -> thread -> user -> receipt
  std::map<std::string, std::map<std::string, std::map<std::string, Receipt>>, std::less<>> receipts;
  std::optional<Json> latest_event;            // as received
  std::optional<Json> latest_event_decrypted;  // its cleartext, when it was decrypted
  std::optional<std::string> prev_batch;
  std::deque<RecentEvent> recent;              // oldest first, bounded
  // After a gap that the server counted more unread events in than the answer showed: the
  // first event after the gap, and how many more the server counted.
  std::optional<std::string> gap_after;
  int64_t gap_unread = 0;

  // --- state ---
  const Event* state_event(std::string_view type, std::string_view state_key = "") const;
  std::vector<const Event*> state_events(std::string_view type) const;
  // The content member `key` of the state event (type, "") when it is a string.
  std::optional<std::string> state_string(std::string_view type, std::string_view key) const;

  std::optional<std::string> explicit_name() const;   // "m.room.name" name, as stored (may be blank)
  std::optional<std::string> canonical_alias() const; // a valid alias only
  std::optional<std::string> avatar_url() const;      // "m.room.avatar" url
  std::optional<std::string> topic() const;
  std::string room_version() const;                   // "1" when the create event names none
  std::optional<std::string> room_type() const;       // the create event's "type"
  bool is_space() const { return room_type() == "m.space"; }
  std::vector<std::string> creators() const;
  // From the stored "m.room.power_levels"; without one, the defaults for a room without the
  // event. An event whose content does not parse fails.
  Result<PowerLevels> power_levels() const;
  PowerLevelsMemo power_levels_memo;
  EncryptionState encryption_state() const;

  // --- members ---
  std::optional<RoomMember> member(std::string_view user_id) const;
  std::vector<RoomMember> members() const;  // every member event stored
  std::vector<RoomMember> members_with(std::string_view membership) const;
  // The user ids alone of members_with(membership), in the same order.
  std::vector<std::string> member_ids_with(std::string_view membership) const;
  int64_t joined_members_count() const;     // the server's count, else counted from `state`
  int64_t invited_members_count() const;
  int64_t active_members_count() const { return joined_members_count() + invited_members_count(); }
  // The user who invited `own_user_id` (the sender of the own invite member event).
  std::optional<std::string> inviter(std::string_view own_user_id) const;
  // The server's heroes, else up to five other joined or invited members by user id.
  std::vector<RoomHero> computed_heroes(std::string_view own_user_id) const;
  // The display name of a member, disambiguated with the user id when another member shares it.
  std::string member_display_name(std::string_view user_id) const;
  RoomDisplayName display_name(std::string_view own_user_id) const;

  // --- account data, counts, receipts ---
  std::optional<RoomTags> tags() const;  // nothing when the room has no "m.tag" account data
  bool marked_unread() const;            // "m.marked_unread", else "com.famedly.marked_unread"
  std::optional<Receipt> receipt(std::string_view type, std::string_view thread, std::string_view user_id) const;
  // The server's counts when it keeps them (either is non-zero), else the local ones: a
  // server that does not count (Synapse's simplified sliding sync answers 0 for every room)
  // leaves them to the client.
  bool server_counts_notifications() const { return notification_count > 0 || highlight_count > 0; }
  int64_t unread_notification_count() const {
    return server_counts_notifications() ? notification_count : local_notification_count;
  }
  int64_t unread_highlight_count() const {
    return server_counts_notifications() ? highlight_count : local_highlight_count;
  }
  std::optional<int64_t> latest_event_ts() const;

  // The summary for `own_user_id`, computed on first use and then kept with this value: only
  // for RoomInfo values that no longer change (RoomStore's snapshots). A value changed after
  // its summary was taken keeps answering the old summary; changing a copy is safe.
  std::shared_ptr<const RoomSummary> summary(std::string_view own_user_id) const;
  RoomSummary compute_summary(std::string_view own_user_id) const;
  RoomSummaryMemo summary_memo;

  // --- persistence ---
  Json to_json() const;
  // The text of to_json() (the same record, its members in another order), written member by
  // member: state events kept as text are copied as they are, nothing is built as a tree.
  std::string to_text() const;
  static Result<RoomInfo> from_json(const Json& json);

 private:
  const EventPtr* state_event_ptr(std::string_view type, std::string_view state_key = "") const;
  // Every member of the record but the state, the account data and the latest event.
  Json record_without_state() const;
};

}  // namespace mvx::matrix::sync
