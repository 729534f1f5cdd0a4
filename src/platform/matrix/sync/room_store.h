// RoomStore: the client's rooms as sync left them, kept in memory and in the client's Store.
//
//   auto rooms = MVX_TRY(RoomStore::open(ctx, client));   // loads what the store holds
//   for (const Room& r : rooms->joined_rooms()) use(r.display_name().text, r.info().unread_messages);
//
// Sync engines (SyncService, SlidingSync) feed it with apply(): the answer is applied to copies
// of the rooms it touches, the changed rooms (one JSON blob each, sealed by the store when it
// has a key) and the engine's position are written in one transaction, and only then do the
// new snapshots replace the old ones, the update is broadcast and the handlers run. So what
// the store holds and the saved position always belong together.
//
// Keys in the store: "sync.room.<room id>" (RoomInfo::to_json), "sync.global_account_data"
// (global account data content by type). A record that does not read back is skipped at
// open() and counted (skipped_records()).
//
// Threads: every member may be called from any thread. Reads answer immutable snapshots;
// apply() and fetch_members() are serialised.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client.h"
#include "platform/matrix/store.h"
#include "platform/matrix/sync/encryption_hook.h"
#include "platform/matrix/sync/event_handlers.h"
#include "platform/matrix/sync/room_info.h"
#include "platform/matrix/sync/room_update.h"
#include "platform/matrix/sync/sync_response.h"
#include "platform/runtime/broadcast.h"

namespace mvx::matrix::sync {

inline constexpr std::string_view kRoomKeyPrefix = "sync.room.";
inline constexpr std::string_view kGlobalAccountDataKey = "sync.global_account_data";
inline constexpr std::string_view kPushRulesType = "m.push_rules";

class RoomStore;

// The "m.direct" users of every room, as one immutable snapshot. `generation` is the store's
// count of "m.direct" contents applied: two snapshots of one store with the same generation
// hold the same users.
struct DirectRooms {
  uint64_t generation = 0;
  std::map<std::string, std::vector<std::string>, std::less<>> users;  // room id -> users
  // The users whose entry lists `room_id` (empty when none does).
  const std::vector<std::string>& of(std::string_view room_id) const;
};

// A room as the store knows it: a snapshot of its RoomInfo, plus what needs the store
// (the own user id, "m.direct", fetching members).
class Room {
 public:
  Room(std::shared_ptr<RoomStore> store, std::shared_ptr<const RoomInfo> info);

  const std::string& id() const { return m_info->room_id; }
  const RoomInfo& info() const { return *m_info; }
  std::shared_ptr<const RoomInfo> snapshot() const { return m_info; }
  Membership membership() const { return m_info->membership; }

  // Names, heroes, counts, tags and power levels of this snapshot, computed once (the room
  // list reads them on every call).
  std::shared_ptr<const RoomSummary> summary() const;
  RoomDisplayName display_name() const;
  std::vector<RoomHero> heroes() const;
  // The users whose "m.direct" entry lists this room.
  std::vector<std::string> direct_targets() const;
  bool is_direct() const { return !direct_targets().empty(); }
  // The member display name of `user_id`, or its localpart when the member is unknown.
  std::string display_name_of(std::string_view user_id) const;
  PowerLevel own_power_level() const;
  // The joined members, fetched through /members first when the local list is not complete.
  Result<std::vector<RoomMember>> joined_members(const Context& ctx) const;
  // The newest snapshot of this room (the same when the store forgot it).
  Room refreshed() const;

 private:
  std::shared_ptr<RoomStore> m_store;
  std::shared_ptr<const RoomInfo> m_info;
};

// How an engine wants its answer applied.
struct ApplySettings {
  bool required_state_covers_encryption = false;
};

struct ApplyResult {
  std::vector<RoomId> changed_rooms;  // the answer's rooms in its order, then rooms changed by extensions
  size_t skipped = 0;                 // malformed parts of the answer
};

class RoomStore : public std::enable_shared_from_this<RoomStore> {
 public:
  static Result<std::shared_ptr<RoomStore>> open(const Context& ctx, std::shared_ptr<Client> client);
  ~RoomStore();
  RoomStore(const RoomStore&) = delete;
  RoomStore& operator=(const RoomStore&) = delete;

  const std::shared_ptr<Client>& client() const { return m_client; }
  std::string own_user_id() const;

  std::vector<Room> rooms() const;  // ascending room id
  std::vector<Room> rooms_with(Membership membership) const;
  std::vector<Room> joined_rooms() const { return rooms_with(Membership::Joined); }
  std::vector<Room> invited_rooms() const { return rooms_with(Membership::Invited); }
  std::vector<Room> left_rooms() const { return rooms_with(Membership::Left); }
  std::optional<Room> room(std::string_view room_id) const;
  size_t room_count() const;
  // Moves on whenever a room's snapshot is replaced or a room is added: two reads with the
  // same value saw the same rooms (read it before the rooms to keep what it says true).
  uint64_t rooms_generation() const;

  // The content of a global account-data event, as the last sync left it.
  std::optional<Json> global_account_data(std::string_view type) const;
  std::vector<std::string> direct_targets(std::string_view room_id) const;
  std::shared_ptr<const DirectRooms> direct_rooms() const;
  // The user's push rules as the last sync left them ("m.push_rules"), else the default ones;
  // sync marks each new event with them for the rooms' local notification counts.
  std::shared_ptr<const PushRuleEvaluator> push_evaluator() const;

  EventHandlers& handlers() { return m_handlers; }
  // Every applied answer; a receiver that falls behind by more than 64 answers gets Lagged.
  rt::Broadcast<RoomUpdatesPtr>::Receiver subscribe_updates() const;
  // Waits for an answer's share being handed to the hook it replaces (its transaction included):
  // once it returns, that hook is handed nothing more. Not to be called from inside a hook.
  void set_encryption_hook(std::shared_ptr<EncryptionSyncHook> hook);
  std::shared_ptr<EncryptionSyncHook> encryption_hook() const;

  size_t skipped_records() const { return m_skipped_records; }
  uint64_t skipped_server_items() const { return m_skipped_items.load(); }

  // Applies one sliding-sync answer; `extra_writes` (the engine's position) are written in the
  // same transaction as the rooms.
  Result<ApplyResult> apply(const Context& ctx, SlidingSyncResponse response, const ApplySettings& settings,
                            std::vector<Store::KvWrite> extra_writes = {});
  // GET /rooms/{id}/members: replaces the stored member events and marks the list complete.
  Result<std::vector<RoomMember>> fetch_members(const Context& ctx, std::string_view room_id);

 private:
  explicit RoomStore(std::shared_ptr<Client> client);
  Status load(const Context& ctx);
  void rebuild_direct_locked();

  std::shared_ptr<Client> m_client;
  mutable std::mutex m_mu;  // guards the maps below; never held across I/O
  std::map<std::string, std::shared_ptr<const RoomInfo>, std::less<>> m_rooms;
  uint64_t m_rooms_generation = 0;  // of m_rooms
  std::map<std::string, Json, std::less<>> m_global_account_data;
  std::shared_ptr<const DirectRooms> m_direct;  // from m_global_account_data's "m.direct"
  std::shared_ptr<EncryptionSyncHook> m_hook;
  // Held while an answer's share is handed to the hook and until its transaction is settled,
  // and by set_encryption_hook(): a hook is never replaced in the middle of a hand-over.
  std::mutex m_hook_call_mu;
  std::shared_ptr<const PushRuleEvaluator> m_push_rules;
  std::mutex m_apply_mu;  // one apply() or fetch_members() at a time
  EventHandlers m_handlers;
  rt::Broadcast<RoomUpdatesPtr>::Sender m_updates;
  size_t m_skipped_records = 0;
  std::atomic<uint64_t> m_skipped_items{0};
};

}  // namespace mvx::matrix::sync
