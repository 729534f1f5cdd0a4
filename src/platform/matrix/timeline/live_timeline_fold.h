// The live timeline's state and how events fold into it: edits, reactions and redactions onto
// their targets, entries into items, items into the list with its day dividers, start and read
// marker. Internal to the timeline's sources; every function here runs under the state lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/matrix/timeline/live_timeline.h"

namespace mvx::matrix::timeline {

class EventCache;

namespace fold {
inline constexpr uint64_t kFirstEventUid = 16;
}  // namespace fold

struct LiveTimeline::Entry {
  explicit Entry(TimelineEvent ev) : source(std::move(ev)) {}
  uint64_t uid = 0;
  TimelineEvent source;
  std::string event_id;
  bool shown = false;
  bool redacted = false;
  std::shared_ptr<const std::string> json;  // the effective event as text
  ItemPtr cached;
};

struct LiveTimeline::State {
  struct Edit {
    std::string event_id;
    std::string sender;
    int64_t order = 0;  // later edits have larger values
    Json new_content;
    std::shared_ptr<const std::string> json;
  };
  struct Reaction {
    std::string event_id;
    std::string key;
    std::string sender;
    int64_t ts = 0;
  };
  struct Local {
    uint64_t uid = 0;
    EventItem item;
    ItemPtr cached;
  };

  std::deque<std::unique_ptr<Entry>> events;  // remote, oldest first
  std::unordered_map<std::string, Entry*> by_id;
  std::vector<Local> locals;
  std::unordered_map<std::string, std::vector<Edit>> edits;          // by target
  std::unordered_map<std::string, std::deque<Reaction>> reactions;   // by target, first seen first
  std::unordered_map<std::string, std::string> relation_target;      // relation id -> target id
  std::unordered_set<std::string> redacted;                          // ids a redaction named
  std::unordered_map<std::string, std::vector<std::string>> replies; // target -> replying ids
  std::unordered_set<std::string> dirty;                             // entries to build again
  std::map<std::string, Profile, std::less<>> profiles;
  std::optional<std::string> read_receipt_event;
  std::optional<std::string> back_token;
  bool paginated = false;  // a page was asked for (else the first starts from the newest end)
  bool hit_start = false;
  std::string room_version = "1";
  int64_t edit_order_front = 0;
  int64_t edit_order_back = 0;
  uint64_t next_uid = fold::kFirstEventUid;
  uint64_t next_local_ms = 0;
  std::map<int64_t, ItemPtr> day_items;
  ItemPtr start_item;
  ItemPtr read_marker_item;
  std::vector<ItemPtr> list;
  std::vector<std::pair<std::string, std::string>> utd_new;  // (event id, reason) to tell the hook
  std::vector<std::string> utd_deleted;                       // redacted ids whose report is withdrawn
  std::vector<std::string> decrypted_late;                    // to tell the hook
};

namespace fold {

std::optional<std::string> rel_type_of(const Json& content);
std::optional<std::string> rel_target_of(const Json& content);

// The changes that turn `old` into `now`, compared by item identity.
std::vector<TimelineDiff> diff_lists(const std::vector<ItemPtr>& old, const std::vector<ItemPtr>& now);

// Everything that needs the state lock, as functions over the state.
struct Ops {
  LiveTimeline::State& st;
  const std::string& own;
  const RoomId& room;
  const EventFilter& filter;
  EventCache* cache;

  using Entry = LiveTimeline::Entry;

  void touch(const std::string& id);
  bool shows(const TimelineEvent& ev) const;
  void touch_repliers(const std::string& id);
  void remove_local_for(const Event& eff);
  void redact(const std::string& target);
  // Takes in one event; `at` is where a new item goes (nullopt: at the end), `older` says it
  // is older than everything held (back-pagination), which orders its edits and reactions
  // before the ones held. Answers whether a new entry was inserted (the caller's anchor moves).
  bool ingest(TimelineEvent ev, std::optional<size_t> at, bool older = false);
  void replace_source(Entry& e, TimelineEvent ev);
  // An undecryptable entry that decrypted to a relation leaves the items and is taken in again.
  void take_decrypted(Entry& e, TimelineEvent ev);
  EventItem build_event_item(const Entry& e) const;
  ItemPtr day_item(int64_t day, int64_t ts, std::unordered_set<int64_t>& used);
  void rebuild_list();

  // Takes in the timeline chunk of one sync answer.
  void fold_sync(const sync::RoomUpdate& update);
};

}  // namespace fold
}  // namespace mvx::matrix::timeline
