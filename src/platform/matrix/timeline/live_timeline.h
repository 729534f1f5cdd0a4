// LiveTimeline: one room's timeline as sync and back-pagination fill it, kept as a list of
// items (events and virtual items) with batches of changes for whoever shows it.
//
//   auto tl = MVX_TRY(LiveTimelineBuilder(rooms, room_id).utd_hook(hook).event_filter(f).build(ctx));
//   auto changes = tl->subscribe();                 // batches of TimelineDiff
//   auto page = MVX_TRY(tl->paginate_backwards(ctx, 50));   // page.hit_start at the room's start
//   for (const ItemPtr& item : tl->items()) ...     // oldest first
//   tl->add_local_echo(txn, "m.room.message", content);     // our own send, until the server has it
//
// Items. Remote events keep the JSON they came with (decrypted when they decrypted) and the
// JSON of the newest edit; only edits by the original sender count. Reactions (m.annotation)
// are grouped by key in the order each key was first seen, with their senders and event ids;
// a redaction turns its target into a redacted item (or takes back a reaction or an edit).
// Relations may arrive before their target (back-pagination walks newest first); they are
// kept and applied when it comes. Virtual items: a day divider before the first event of each
// local day, the read marker after the event the own read receipt names (when someone else
// wrote after it), and the start of the room once back-pagination reached it.
//
// Feeding. The builder subscribes the room on the store (RoomSubscriptions, a larger timeline
// than the room list's) and follows the store's updates on a thread of its own: new events are
// appended, a gap ("limited") drops the older remote items and pages back from the new token.
// Events are deduplicated by id, so a page and a sync answer may overlap. The event filter
// decides which events become items; relations and redactions are always taken in.
//
// Encryption. Undecryptable events are told to the unable-to-decrypt hook given to the
// builder; retry_decryption() (called when late keys arrive) decrypts them again through the
// client, and the hook hears of those that now decrypt.
//
// Every event the timeline sees is also put in the store's EventCache (event_cache.h).
//
// Threads: every member may be called from any thread. Changes are applied under one lock and
// announced after it is released; a batch is one applied change (one sync update, one page,
// one local echo, one decryption retry).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/matrix/client.h"
#include "platform/matrix/event.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/room_subscriptions.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::e2ee {
class UtdHookManager;
}

namespace mvx::matrix::timeline {

class EventCache;

// What an event item holds, in the order a shown message is told apart.
enum class ContentKind { NotMessageLike, Message, Sticker, Poll, Redacted, UnableToDecrypt, Other };
enum class SendState { Sending, Sent, Failed };
enum class VirtualKind { DayDivider, ReadMarker, TimelineStart };

struct Profile {
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

struct ReplyDetails {
  std::string event_id;
  struct Target {
    std::string sender;
    std::optional<Profile> profile;
    ContentKind kind = ContentKind::Other;
    std::string body;  // a message's body as shown (edits applied)
  };
  std::optional<Target> target;  // none while the target is not among the items
};

struct ReactionSender {
  std::string sender;
  std::optional<std::string> event_id;  // none while our own reaction is being sent
  int64_t ts = 0;
};

struct ReactionGroup {
  std::string key;
  std::vector<ReactionSender> senders;  // in the order they reacted
};

struct EventItem {
  bool is_local = false;                       // an echo of our own send
  std::string transaction_id;                  // local echoes (and own remote events when known)
  SendState send_state = SendState::Sent;      // local echoes
  std::optional<std::string> send_error;       // local echoes that failed
  std::string event_id;                        // remote; local once sent
  std::string sender;
  std::optional<Profile> profile;              // once the member is known
  bool is_own = false;
  int64_t ts = 0;
  std::string type;                            // the event type as shown (decrypted)
  ContentKind kind = ContentKind::NotMessageLike;
  Json content = Json::object();               // as shown: the sender's newest edit applied
  bool edited = false;
  std::shared_ptr<const std::string> original_json;     // remote: the event as received (decrypted)
  std::shared_ptr<const std::string> latest_edit_json;  // remote: the sender's newest edit
  std::optional<ReplyDetails> in_reply_to;
  std::optional<std::string> thread_root;
  std::vector<ReactionGroup> reactions;
  std::optional<std::string> utd_reason;       // why it is still encrypted
};

struct VirtualItem {
  VirtualKind kind = VirtualKind::DayDivider;
  int64_t ts = 0;  // day dividers: the first event of that day
};

struct TimelineItem {
  uint64_t unique_id = 0;  // stable for the life of the item
  std::variant<EventItem, VirtualItem> value;

  const EventItem* event() const { return std::get_if<EventItem>(&value); }
  const VirtualItem* virtual_item() const { return std::get_if<VirtualItem>(&value); }
};
using ItemPtr = std::shared_ptr<const TimelineItem>;

struct TimelineDiff {
  enum class Op { Insert, Set, Remove, Reset };
  Op op = Op::Reset;
  size_t index = 0;            // Insert, Set, Remove
  std::vector<ItemPtr> items;  // Insert and Set: one item; Reset: the whole list
};
using DiffBatch = std::shared_ptr<const std::vector<TimelineDiff>>;

struct PaginationOutcome {
  bool hit_start = false;
  size_t events = 0;  // events the page held
};

// Keeps the event as an item (true) or leaves it out; the rules of the room's version given.
using EventFilter = std::function<bool(const Event& event, std::string_view room_version)>;

// The filter used when none is given: messages, stickers, polls, encrypted events and the
// state events a chat shows (membership, name, topic, avatar, creation, encryption).
bool default_event_filter(const Event& event, std::string_view room_version);

// The kind of content of an event as shown (the decrypted event when it decrypted).
ContentKind content_kind_of(const TimelineEvent& event, bool redacted);

class LiveTimeline;

class LiveTimelineBuilder {
 public:
  LiveTimelineBuilder(std::shared_ptr<sync::RoomStore> rooms, RoomId room);
  LiveTimelineBuilder& utd_hook(std::shared_ptr<e2ee::UtdHookManager> hook);
  LiveTimelineBuilder& event_filter(EventFilter filter);
  // Events per answer asked for the room while the timeline is open (0: no subscription).
  LiveTimelineBuilder& subscription_timeline_limit(uint32_t limit);
  // Without a feed the timeline takes only what apply_sync_update() hands it (tests, benches).
  LiveTimelineBuilder& follow_sync(bool follow);
  // Fails when the store does not know the room.
  Result<std::shared_ptr<LiveTimeline>> build(const Context& ctx);

 private:
  std::shared_ptr<sync::RoomStore> m_rooms;
  RoomId m_room;
  std::shared_ptr<e2ee::UtdHookManager> m_hook;
  EventFilter m_filter;
  uint32_t m_limit = 100;
  bool m_follow = true;
};

class LiveTimeline : public std::enable_shared_from_this<LiveTimeline> {
 public:
  ~LiveTimeline();  // stops the feed and ends the subscriptions
  LiveTimeline(const LiveTimeline&) = delete;
  LiveTimeline& operator=(const LiveTimeline&) = delete;

  const RoomId& room_id() const { return m_room; }
  // The items, oldest first.
  std::vector<ItemPtr> items() const;
  size_t item_count() const;
  // Batches of changes made after this call; ends when the timeline is gone.
  rt::Broadcast<DiffBatch>::Receiver subscribe() const;

  // One page of older events (at most `count`) through /messages.
  Result<PaginationOutcome> paginate_backwards(const Context& ctx, uint32_t count);
  bool reached_start() const;

  // The item of an event (remote id, or the id a sent local echo was given).
  std::optional<EventItem> item_by_event_id(std::string_view event_id) const;

  // Loads the room's members and fills the senders' names and avatars.
  Status fetch_members(const Context& ctx);

  // --- local echoes ---
  void add_local_echo(const std::string& txn_id, const std::string& event_type, const Json& content);
  // `event_id` with Sent, `error` with Failed. An unknown transaction changes nothing.
  void set_send_state(const std::string& txn_id, SendState state, const std::string& event_id,
                      const std::string& error);

  // --- feeding (the feed thread calls it for its room; tests may call it directly) ---
  void apply_sync_update(const sync::RoomUpdate& update);
  // Decrypts the listed events again (all undecryptable items when empty).
  void retry_decryption(const std::vector<std::string>& event_ids = {});

  // The inner model (live_timeline.cpp).
  struct Entry;
  struct State;

 private:
  friend class LiveTimelineBuilder;
  LiveTimeline(std::shared_ptr<sync::RoomStore> rooms, RoomId room);
  void start_feed();
  void stop_feed();
  void run_feed(const Context& ctx, rt::Broadcast<sync::RoomUpdatesPtr>::Receiver updates);
  // Applies `f` to the state and announces what changed in the item list.
  template <class F>
  void change(F&& f);

  std::shared_ptr<sync::RoomStore> m_rooms;
  RoomId m_room;
  std::string m_own_user_id;
  std::shared_ptr<e2ee::UtdHookManager> m_hook;
  EventFilter m_filter;
  std::shared_ptr<EventCache> m_cache;
  std::shared_ptr<sync::RoomSubscriptions> m_subscriptions;
  uint64_t m_subscription_token = 0;

  mutable std::mutex m_mu;  // guards *m_state and the item list
  std::unique_ptr<State> m_state;
  rt::Broadcast<DiffBatch>::Sender m_changes;

  std::mutex m_paginate_mu;  // one back-pagination at a time
  std::mutex m_feed_mu;
  std::optional<Context> m_feed_ctx;
  std::thread m_feed;
};

}  // namespace mvx::matrix::timeline
