#include "platform/matrix/timeline/live_timeline.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <unordered_set>

#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/e2ee/utd_hook.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/timeline/event_cache.h"

namespace mvx::matrix::timeline {

namespace {

constexpr std::string_view kReaction = "m.reaction";
constexpr std::string_view kRedaction = "m.room.redaction";
constexpr uint64_t kStartUid = 1;
constexpr uint64_t kReadMarkerUid = 2;
constexpr uint64_t kFirstEventUid = 16;
constexpr uint64_t kDayUidBase = uint64_t{1} << 62;

bool is_poll(std::string_view type) { return type == "m.poll.start" || type == "org.matrix.msc3381.poll.start"; }

bool message_like_type(std::string_view type) {
  return type == "m.room.message" || type == "m.sticker" || type == kEncryptedEventType || is_poll(type);
}

const Json* relates_to(const Json& content) { return object_member(content, "m.relates_to"); }

std::optional<std::string> rel_type_of(const Json& content) {
  const Json* rel = relates_to(content);
  return rel ? string_member(*rel, "rel_type") : std::nullopt;
}

std::optional<std::string> rel_target_of(const Json& content) {
  const Json* rel = relates_to(content);
  return rel ? string_member(*rel, "event_id") : std::nullopt;
}

std::optional<std::string> redacts_of(const Event& redaction) {
  if (auto id = string_member(redaction.content(), "redacts")) return id;
  return string_member(redaction.json(), "redacts");
}

// Days since the epoch in local time.
int64_t local_day(int64_t ts_ms) {
  std::time_t t = static_cast<std::time_t>(ts_ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return ts_ms / 86400000;
  return static_cast<int64_t>(tm.tm_year) * 400 + tm.tm_yday;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string body_of(const Json& content) { return string_member(content, "body").value_or(""); }

// An edit or a reaction that could not be read yet: held (a key may still come, and then it
// folds into its target) but never an item of its own, and not reported undecryptable.
bool unreadable_relation(const TimelineEvent& ev) {
  if (!ev.unable_to_decrypt()) return false;
  const Event& eff = ev.effective();
  return is_undecryptable_edit_or_reaction(eff.type(), rel_type_of(eff.content()));
}

}  // namespace

bool default_event_filter(const Event& event, std::string_view /*room_version*/) {
  const std::string& t = event.type();
  if (event.is_state()) {
    return t == "m.room.member" || t == "m.room.name" || t == "m.room.topic" || t == "m.room.avatar" ||
           t == "m.room.create" || t == "m.room.encryption" || t == "m.room.power_levels" ||
           t == "m.room.join_rules" || t == "m.room.history_visibility" || t == "m.room.pinned_events";
  }
  return message_like_type(t);
}

ContentKind content_kind_of(const TimelineEvent& event, bool redacted) {
  const Event& eff = event.effective();
  const std::string& t = eff.type();
  if (eff.is_state()) return ContentKind::NotMessageLike;
  if (redacted || eff.is_redacted()) return message_like_type(t) ? ContentKind::Redacted : ContentKind::NotMessageLike;
  if (t == kEncryptedEventType) return ContentKind::UnableToDecrypt;
  if (t == "m.room.message") return ContentKind::Message;
  if (t == "m.sticker") return ContentKind::Sticker;
  if (is_poll(t)) return ContentKind::Poll;
  if (t.starts_with("m.call.") || t.starts_with("org.matrix.msc3401.call") || t.starts_with("m.rtc."))
    return ContentKind::NotMessageLike;
  return ContentKind::Other;
}

// ---- state ------------------------------------------------------------------------------------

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
  uint64_t next_uid = kFirstEventUid;
  uint64_t next_local_ms = 0;
  std::map<int64_t, ItemPtr> day_items;
  ItemPtr start_item;
  ItemPtr read_marker_item;
  std::vector<ItemPtr> list;
  std::vector<std::pair<std::string, std::string>> utd_new;  // (event id, reason) to tell the hook
  std::vector<std::string> utd_deleted;                       // redacted ids whose report is withdrawn
  std::vector<std::string> decrypted_late;                    // to tell the hook
};

namespace {

bool same_uid_run(const std::vector<ItemPtr>& a, size_t ai, const std::vector<ItemPtr>& b, size_t bi, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (a[ai + k]->unique_id != b[bi + k]->unique_id) return false;
  return true;
}

// The changes that turn `old` into `now`, compared by item identity.
std::vector<TimelineDiff> diff_lists(const std::vector<ItemPtr>& old, const std::vector<ItemPtr>& now) {
  std::vector<TimelineDiff> out;
  size_t p = 0;
  while (p < old.size() && p < now.size() && old[p] == now[p]) ++p;
  size_t s = 0;
  while (s < old.size() - p && s < now.size() - p && old[old.size() - 1 - s] == now[now.size() - 1 - s]) ++s;
  const size_t old_mid = old.size() - p - s;
  const size_t new_mid = now.size() - p - s;
  if (old_mid == 0) {
    for (size_t k = 0; k < new_mid; ++k) out.push_back({TimelineDiff::Op::Insert, p + k, {now[p + k]}});
  } else if (new_mid == 0) {
    for (size_t k = 0; k < old_mid; ++k) out.push_back({TimelineDiff::Op::Remove, p, {}});
  } else if (old_mid == new_mid && same_uid_run(old, p, now, p, old_mid)) {
    for (size_t k = 0; k < new_mid; ++k)
      if (old[p + k] != now[p + k]) out.push_back({TimelineDiff::Op::Set, p + k, {now[p + k]}});
  } else {
    out.push_back({TimelineDiff::Op::Reset, 0, now});
  }
  return out;
}

}  // namespace

// ---- building items -----------------------------------------------------------------------------


namespace {

// The sender's newest edit of `target`, if any.
const LiveTimeline::State::Edit* newest_own_edit(const LiveTimeline::State& st, const std::string& target,
                                                 const std::string& sender) {
  auto it = st.edits.find(target);
  if (it == st.edits.end()) return nullptr;
  const LiveTimeline::State::Edit* best = nullptr;
  for (const auto& e : it->second)
    if (e.sender == sender && (!best || e.order > best->order)) best = &e;
  return best;
}

}  // namespace

LiveTimeline::LiveTimeline(std::shared_ptr<sync::RoomStore> rooms, RoomId room)
    : m_rooms(std::move(rooms)),
      m_room(std::move(room)),
      m_state(std::make_unique<State>()),
      m_changes(rt::Broadcast<DiffBatch>::channel(256).first) {}

LiveTimeline::~LiveTimeline() {
  stop_feed();
  if (m_subscriptions && m_subscription_token) m_subscriptions->remove(m_subscription_token);
}

rt::Broadcast<DiffBatch>::Receiver LiveTimeline::subscribe() const { return m_changes.subscribe(); }

std::vector<ItemPtr> LiveTimeline::items() const {
  std::lock_guard g(m_mu);
  return m_state->list;
}

size_t LiveTimeline::item_count() const {
  std::lock_guard g(m_mu);
  return m_state->list.size();
}

bool LiveTimeline::reached_start() const {
  std::lock_guard g(m_mu);
  return m_state->hit_start;
}

namespace {

// Everything that needs the state lock, as free functions over the state.
struct Ops {
  LiveTimeline::State& st;
  const std::string& own;
  const RoomId& room;
  const EventFilter& filter;
  EventCache* cache;

  using Entry = LiveTimeline::Entry;

  void touch(const std::string& id) { st.dirty.insert(id); }

  bool shows(const TimelineEvent& ev) const {
    return !unreadable_relation(ev) && (!filter || filter(ev.effective(), st.room_version));
  }

  void touch_repliers(const std::string& id) {
    auto it = st.replies.find(id);
    if (it == st.replies.end()) return;
    for (const auto& r : it->second) touch(r);
  }

  void remove_local_for(const Event& eff) {
    if (st.locals.empty()) return;
    auto txn = eff.transaction_id();
    auto id = eff.event_id();
    std::erase_if(st.locals, [&](const LiveTimeline::State::Local& l) {
      return (txn && l.item.transaction_id == *txn) || (id && !l.item.event_id.empty() && l.item.event_id == *id);
    });
  }

  void redact(const std::string& target) {
    st.redacted.insert(target);
    st.utd_deleted.push_back(target);
    if (auto it = st.by_id.find(target); it != st.by_id.end()) {
      it->second->redacted = true;
      touch(target);
      touch_repliers(target);
      return;
    }
    auto rt = st.relation_target.find(target);
    if (rt == st.relation_target.end()) return;
    const std::string owner = rt->second;
    if (auto e = st.edits.find(owner); e != st.edits.end())
      std::erase_if(e->second, [&](const LiveTimeline::State::Edit& x) { return x.event_id == target; });
    if (auto r = st.reactions.find(owner); r != st.reactions.end())
      std::erase_if(r->second, [&](const LiveTimeline::State::Reaction& x) { return x.event_id == target; });
    touch(owner);
    touch_repliers(owner);
  }

  // Takes in one event; `at` is where a new item goes (nullopt: at the end), `older` says it
  // is older than everything held (back-pagination), which orders its edits and reactions
  // before the ones held. Answers whether a new entry was inserted (the caller's anchor moves).
  bool ingest(TimelineEvent ev, std::optional<size_t> at, bool older = false) {
    const Event& eff = ev.effective();
    auto id_opt = eff.event_id();
    if (!id_opt) id_opt = ev.event.event_id();
    if (!id_opt) return false;
    const std::string id = *id_opt;
    if (auto it = st.by_id.find(id); it != st.by_id.end()) {
      // Seen already: keep it, unless it arrives decrypted where ours is not.
      Entry& e = *it->second;
      if (e.source.unable_to_decrypt() && !ev.unable_to_decrypt()) take_decrypted(e, std::move(ev));
      return false;
    }
    if (st.relation_target.count(id)) return false;
    remove_local_for(eff);
    const std::string& type = eff.type();
    if (type == kRedaction) {
      if (auto target = redacts_of(eff)) {
        st.relation_target.emplace(id, *target);
        redact(*target);
      }
      return false;
    }
    const Json& content = eff.content();
    auto rel = rel_type_of(content);
    auto target = rel_target_of(content);
    if (target && !ev.unable_to_decrypt() && ((rel == "m.annotation" && type == kReaction) || rel == "m.replace")) {
      st.relation_target.emplace(id, *target);
      if (eff.is_redacted() || st.redacted.count(id)) return false;
      const std::string sender = eff.sender().value_or("");
      if (rel == "m.annotation") {
        const std::string key = string_member(*relates_to(content), "key").value_or("");
        auto& list = st.reactions[*target];
        auto dup = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.key == key && r.sender == sender; });
        if (dup != list.end()) return false;
        LiveTimeline::State::Reaction r{id, key, sender, eff.origin_server_ts().value_or(0)};
        if (older) {
          list.push_front(std::move(r));
        } else {
          list.push_back(std::move(r));
        }
      } else {
        const Json* nc = object_member(content, "m.new_content");
        LiveTimeline::State::Edit e;
        e.event_id = id;
        e.sender = sender;
        e.order = older ? --st.edit_order_front : ++st.edit_order_back;
        e.new_content = nc ? *nc : Json::object();
        e.json = std::make_shared<const std::string>(dump_json(eff.json()));
        st.edits[*target].push_back(std::move(e));
      }
      touch(*target);
      touch_repliers(*target);
      return false;
    }
    auto entry = std::make_unique<Entry>(std::move(ev));
    entry->uid = st.next_uid++;
    entry->event_id = id;
    entry->json = std::make_shared<const std::string>(dump_json(entry->source.effective().json()));
    entry->redacted = entry->source.effective().is_redacted() || st.redacted.count(id) > 0;
    entry->shown = shows(entry->source);
    if (cache)
      cache->put(room.str(), id, CachedEvent{entry->source.effective().origin_server_ts(), entry->json});
    // A record of message indexes that could not be read is this device's failure, not the
    // message's: the event waits, unreported.
    if (entry->source.unable_to_decrypt() && entry->shown && !entry->redacted &&
        entry->source.utd_reason != e2ee::kReasonIndexUnread)
      st.utd_new.emplace_back(id, entry->source.utd_reason.value_or(""));
    Entry* raw = entry.get();
    if (!at || *at >= st.events.size()) {
      st.events.push_back(std::move(entry));
    } else {
      st.events.insert(st.events.begin() + static_cast<std::ptrdiff_t>(*at), std::move(entry));
    }
    st.by_id.emplace(id, raw);
    touch(id);
    touch_repliers(id);
    return true;
  }

  void replace_source(Entry& e, TimelineEvent ev) {
    e.source = std::move(ev);
    e.json = std::make_shared<const std::string>(dump_json(e.source.effective().json()));
    e.shown = shows(e.source);
    if (cache) cache->put(room.str(), e.event_id, CachedEvent{e.source.effective().origin_server_ts(), e.json});
    touch(e.event_id);
    touch_repliers(e.event_id);
  }

  // An undecryptable entry that decrypted to a relation leaves the items and is taken in again.
  void take_decrypted(Entry& e, TimelineEvent ev) {
    st.decrypted_late.push_back(e.event_id);
    const Json& content = ev.effective().content();
    auto rel = rel_type_of(content);
    if (rel == "m.replace" || (rel == "m.annotation" && ev.effective().type() == kReaction)) {
      const std::string id = e.event_id;
      st.by_id.erase(id);
      std::erase_if(st.events, [&](const std::unique_ptr<Entry>& x) { return x.get() == &e; });
      st.dirty.erase(id);
      ingest(std::move(ev), std::nullopt);
      return;
    }
    replace_source(e, std::move(ev));
  }

  EventItem build_event_item(const Entry& e) const {
    const Event& eff = e.source.effective();
    EventItem it;
    it.event_id = e.event_id;
    it.sender = eff.sender().value_or("");
    if (auto p = st.profiles.find(it.sender); p != st.profiles.end()) it.profile = p->second;
    it.is_own = !own.empty() && it.sender == own;
    it.ts = eff.origin_server_ts().value_or(0);
    it.type = eff.type();
    it.kind = content_kind_of(e.source, e.redacted);
    it.transaction_id = eff.transaction_id().value_or("");
    it.original_json = e.json;
    it.utd_reason = e.source.utd_reason;
    if (it.kind == ContentKind::Redacted) return it;
    const Json& content = eff.content();
    it.content = content;
    auto rel = rel_type_of(content);
    if (rel == "m.thread") it.thread_root = rel_target_of(content);
    if (const Json* r = relates_to(content)) {
      if (const Json* irt = object_member(*r, "m.in_reply_to")) {
        if (auto target = string_member(*irt, "event_id")) {
          ReplyDetails rd;
          rd.event_id = *target;
          if (auto t = st.by_id.find(*target); t != st.by_id.end()) {
            const Entry& te = *t->second;
            ReplyDetails::Target tg;
            tg.sender = te.source.effective().sender().value_or("");
            if (auto p = st.profiles.find(tg.sender); p != st.profiles.end()) tg.profile = p->second;
            tg.kind = content_kind_of(te.source, te.redacted);
            if (tg.kind == ContentKind::Message || tg.kind == ContentKind::Sticker) {
              const auto* edit = newest_own_edit(st, te.event_id, tg.sender);
              tg.body = edit && tg.kind == ContentKind::Message && !body_of(edit->new_content).empty()
                            ? body_of(edit->new_content)
                            : body_of(te.source.effective().content());
            }
            rd.target = std::move(tg);
          }
          it.in_reply_to = std::move(rd);
        }
      }
    }
    if (const auto* edit = newest_own_edit(st, e.event_id, it.sender)) {
      it.latest_edit_json = edit->json;
      if (it.kind == ContentKind::Message) {
        it.edited = true;
        if (edit->new_content.is_object() && !edit->new_content.empty()) {
          Json shown = edit->new_content;
          if (const Json* r = relates_to(content)) shown["m.relates_to"] = *r;
          it.content = std::move(shown);
        }
      }
    }
    if (auto r = st.reactions.find(e.event_id); r != st.reactions.end()) {
      for (const auto& x : r->second) {
        auto g = std::find_if(it.reactions.begin(), it.reactions.end(), [&](const auto& grp) { return grp.key == x.key; });
        if (g == it.reactions.end()) {
          it.reactions.push_back({x.key, {}});
          g = std::prev(it.reactions.end());
        }
        g->senders.push_back({x.sender, x.event_id, x.ts});
      }
    }
    return it;
  }

  ItemPtr day_item(int64_t day, int64_t ts, std::unordered_set<int64_t>& used) {
    if (!used.insert(day).second) {
      // The same day again further down (events out of order): a divider of its own.
      return std::make_shared<TimelineItem>(TimelineItem{st.next_uid++, VirtualItem{VirtualKind::DayDivider, ts}});
    }
    auto& slot = st.day_items[day];
    if (!slot) slot = std::make_shared<TimelineItem>(
                   TimelineItem{kDayUidBase + static_cast<uint64_t>(day & 0x3fffffffffffLL),
                                VirtualItem{VirtualKind::DayDivider, ts}});
    return slot;
  }

  void rebuild_list() {
    for (auto& e : st.events) {
      if (e->cached && !st.dirty.count(e->event_id)) continue;
      e->cached = std::make_shared<TimelineItem>(TimelineItem{e->uid, build_event_item(*e)});
    }
    st.dirty.clear();
    std::vector<ItemPtr> list;
    list.reserve(st.events.size() + st.locals.size() + 8);
    if (st.hit_start) {
      if (!st.start_item)
        st.start_item = std::make_shared<TimelineItem>(TimelineItem{kStartUid, VirtualItem{VirtualKind::TimelineStart, 0}});
      list.push_back(st.start_item);
    }
    std::unordered_set<int64_t> used_days;
    std::optional<int64_t> prev_day;
    auto place = [&](const ItemPtr& item, int64_t ts) {
      const int64_t day = local_day(ts);
      if (!prev_day || *prev_day != day) list.push_back(day_item(day, ts, used_days));
      prev_day = day;
      list.push_back(item);
    };
    // The read marker goes after the receipt's event when someone else wrote later.
    std::optional<size_t> marker_after;
    for (size_t i = 0; i < st.events.size(); ++i) {
      const auto& e = st.events[i];
      if (!e->shown) continue;
      const auto* ev = e->cached->event();
      place(e->cached, ev->ts);
      if (st.read_receipt_event && e->event_id == *st.read_receipt_event) marker_after = list.size();
      if (marker_after && marker_after != list.size() && ev->sender != own && ev->kind != ContentKind::NotMessageLike &&
          *marker_after != SIZE_MAX) {
        if (!st.read_marker_item)
          st.read_marker_item =
              std::make_shared<TimelineItem>(TimelineItem{kReadMarkerUid, VirtualItem{VirtualKind::ReadMarker, 0}});
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(*marker_after), st.read_marker_item);
        marker_after = SIZE_MAX;
      }
    }
    for (auto& l : st.locals) {
      if (!l.cached) l.cached = std::make_shared<TimelineItem>(TimelineItem{l.uid, l.item});
      place(l.cached, l.item.ts);
    }
    st.list = std::move(list);
  }
};

}  // namespace

template <class F>
void LiveTimeline::change(F&& f) {
  std::vector<TimelineDiff> diffs;
  std::vector<std::pair<std::string, std::string>> utd_new;
  std::vector<std::string> late;
  std::vector<std::string> deleted;
  std::vector<TimelineEvent> utd_events;
  {
    std::lock_guard g(m_mu);
    Ops ops{*m_state, m_own_user_id, m_room, m_filter, m_cache.get()};
    std::vector<ItemPtr> before = m_state->list;
    std::forward<F>(f)(ops);
    ops.rebuild_list();
    diffs = diff_lists(before, m_state->list);
    utd_new.swap(m_state->utd_new);
    late.swap(m_state->decrypted_late);
    deleted.swap(m_state->utd_deleted);
    if (m_hook) {
      for (const auto& [id, reason] : utd_new)
        if (auto it = m_state->by_id.find(id); it != m_state->by_id.end()) utd_events.push_back(it->second->source);
    }
  }
  if (m_hook) {
    for (const auto& ev : utd_events)
      m_hook->on_undecryptable_shown(ev.event, e2ee::utd_cause_for_reason(ev.utd_reason.value_or("")), m_room.str());
    for (const auto& id : late) m_hook->on_decrypted(id);
    for (const auto& id : deleted) m_hook->on_deleted(id);
  }
  if (!diffs.empty()) m_changes.send(std::make_shared<const std::vector<TimelineDiff>>(std::move(diffs)));
}

// ---- feeding --------------------------------------------------------------------------------------

void LiveTimeline::apply_sync_update(const sync::RoomUpdate& update) {
  std::optional<std::string> receipt;
  if (update.receipts && !m_own_user_id.empty()) {
    if (auto room = m_rooms->room(m_room.str())) {
      if (auto r = room->info().receipt("m.read", sync::kUnthreadedReceipt, m_own_user_id)) receipt = r->event_id;
    }
  }
  change([&](Ops& ops) {
    State& st = ops.st;
    if (receipt) st.read_receipt_event = receipt;
    if (update.timeline.empty()) return;
    bool overlap = false;
    for (const auto& ev : update.timeline) {
      auto id = ev.effective().event_id();
      if (id && (st.by_id.count(*id) || st.relation_target.count(*id))) overlap = true;
    }
    if (update.limited && !overlap && !st.events.empty()) {
      // A gap: what we hold no longer joins the new events; page back from them instead.
      st.events.clear();
      st.by_id.clear();
      st.dirty.clear();
      st.hit_start = false;
      st.back_token = update.prev_batch;
      st.paginated = update.prev_batch.has_value();
    } else if (st.events.empty() && !st.paginated && update.prev_batch) {
      st.back_token = update.prev_batch;
      st.paginated = true;
    }
    // New events go after the chunk's event before them that we hold, else before the first
    // later chunk event that we hold, else at the end.
    std::optional<size_t> anchor;
    auto index_of = [&](const Entry* e) -> std::optional<size_t> {
      for (size_t i = 0; i < st.events.size(); ++i)
        if (st.events[i].get() == e) return i;
      return std::nullopt;
    };
    const auto& chunk = update.timeline;
    for (size_t k = 0; k < chunk.size(); ++k) {
      const auto& ev = chunk[k];
      auto id = ev.effective().event_id();
      if (id) {
        if (auto it = st.by_id.find(*id); it != st.by_id.end()) {
          if (auto i = index_of(it->second)) anchor = *i + 1;
          ops.ingest(ev, std::nullopt);
          continue;
        }
      }
      if (!anchor) {
        for (size_t j = k + 1; j < chunk.size() && !anchor; ++j) {
          auto lid = chunk[j].effective().event_id();
          if (!lid) continue;
          if (auto it = st.by_id.find(*lid); it != st.by_id.end()) anchor = index_of(it->second);
        }
      }
      if (ops.ingest(ev, anchor) && anchor) ++*anchor;
    }
  });
}

void LiveTimeline::start_feed() {
  std::lock_guard g(m_feed_mu);
  if (m_feed.joinable()) return;
  m_feed_ctx = Context::background().with_cancel();
  auto updates = m_rooms->subscribe_updates();
  m_feed = std::thread([this, ctx = *m_feed_ctx, updates = std::move(updates)]() mutable {
    run_feed(ctx, std::move(updates));
  });
}

void LiveTimeline::stop_feed() {
  std::thread t;
  {
    std::lock_guard g(m_feed_mu);
    if (m_feed_ctx) m_feed_ctx->cancel();
    t = std::move(m_feed);
  }
  if (t.joinable()) t.join();
}

void LiveTimeline::run_feed(const Context& ctx, rt::Broadcast<sync::RoomUpdatesPtr>::Receiver updates) {
  while (!ctx.done()) {
    auto item = updates.recv(ctx);
    if (!item) return;
    const auto* batch = std::get_if<sync::RoomUpdatesPtr>(&*item);
    if (!batch || !*batch) continue;  // fell behind: the next answers carry on
    for (const auto& u : (*batch)->rooms)
      if (u.room_id.str() == m_room.str()) apply_sync_update(u);
  }
}

// ---- pagination -----------------------------------------------------------------------------------

Result<PaginationOutcome> LiveTimeline::paginate_backwards(const Context& ctx, uint32_t count) {
  std::lock_guard pg(m_paginate_mu);
  MessagesOptions opts;
  opts.dir = Direction::Backward;
  opts.limit = static_cast<int>(std::max<uint32_t>(count, 1));
  {
    std::lock_guard g(m_mu);
    if (m_state->hit_start) return PaginationOutcome{true, 0};
    if (m_state->paginated) opts.from = m_state->back_token;
  }
  auto page = MVX_TRY(get_messages(ctx, *m_rooms->client(), m_room, opts));
  PaginationOutcome out;
  out.events = page.chunk.size();
  out.hit_start = !page.end.has_value() || page.chunk.empty();
  change([&](Ops& ops) {
    State& st = ops.st;
    for (const auto& ev : page.state) {
      if (ev.type() != "m.room.member") continue;
      auto key = ev.state_key();
      if (!key || st.profiles.count(*key)) continue;
      st.profiles[*key] = Profile{string_member(ev.content(), "displayname"), string_member(ev.content(), "avatar_url")};
    }
    // Newest first: each goes in front of what we hold.
    for (auto& ev : page.chunk) ops.ingest(std::move(ev), size_t{0}, true);
    st.back_token = page.end;
    st.paginated = true;
    st.hit_start = out.hit_start;
  });
  return out;
}

// ---- lookups, members, echoes, decryption ---------------------------------------------------------

std::optional<EventItem> LiveTimeline::item_by_event_id(std::string_view event_id) const {
  std::lock_guard g(m_mu);
  for (const auto& item : m_state->list)
    if (const auto* e = item->event(); e && e->event_id == event_id) return *e;
  if (auto it = m_state->by_id.find(std::string(event_id)); it != m_state->by_id.end() && it->second->cached)
    if (const auto* e = it->second->cached->event()) return *e;
  return std::nullopt;
}

Status LiveTimeline::fetch_members(const Context& ctx) {
  auto members = MVX_TRY(m_rooms->fetch_members(ctx, m_room.str()));
  change([&](Ops& ops) {
    for (const auto& m : members) {
      ops.st.profiles[m.user_id] = Profile{m.display_name, m.avatar_url};
    }
    for (const auto& e : ops.st.events) ops.touch(e->event_id);
  });
  return ok_status();
}

void LiveTimeline::add_local_echo(const std::string& txn_id, const std::string& event_type, const Json& content) {
  change([&](Ops& ops) {
    State& st = ops.st;
    for (const auto& l : st.locals)
      if (l.item.transaction_id == txn_id) return;
    State::Local l;
    l.uid = st.next_uid++;
    EventItem& it = l.item;
    it.is_local = true;
    it.transaction_id = txn_id;
    it.send_state = SendState::Sending;
    it.sender = m_own_user_id;
    if (auto p = st.profiles.find(it.sender); p != st.profiles.end()) it.profile = p->second;
    it.is_own = true;
    it.ts = now_ms();
    it.type = event_type;
    it.content = content.is_object() ? content : Json::object();
    TimelineEvent probe{*Event::from_json(Json{{"type", event_type}, {"content", it.content}}), std::nullopt, std::nullopt};
    it.kind = content_kind_of(probe, false);
    if (auto rel = rel_type_of(it.content); rel == "m.thread") it.thread_root = rel_target_of(it.content);
    st.locals.push_back(std::move(l));
  });
}

void LiveTimeline::set_send_state(const std::string& txn_id, SendState state, const std::string& event_id,
                                  const std::string& error) {
  change([&](Ops& ops) {
    State& st = ops.st;
    for (auto& l : st.locals) {
      if (l.item.transaction_id != txn_id) continue;
      // The remote echo may have come first: then the local one is no longer wanted.
      if (state == SendState::Sent && !event_id.empty() && st.by_id.count(event_id)) {
        std::erase_if(st.locals, [&](const State::Local& x) { return x.item.transaction_id == txn_id; });
        return;
      }
      l.item.send_state = state;
      l.item.event_id = state == SendState::Sent ? event_id : std::string();
      l.item.send_error = state == SendState::Failed ? std::optional<std::string>(error) : std::nullopt;
      l.cached.reset();
      return;
    }
  });
}

void LiveTimeline::retry_decryption(const std::vector<std::string>& event_ids) {
  std::vector<std::pair<std::string, Event>> todo;
  {
    std::lock_guard g(m_mu);
    std::unordered_set<std::string> wanted(event_ids.begin(), event_ids.end());
    for (const auto& e : m_state->events) {
      if (!e->source.unable_to_decrypt()) continue;
      if (!wanted.empty() && !wanted.count(e->event_id)) continue;
      todo.emplace_back(e->event_id, e->source.event);
    }
  }
  if (todo.empty()) return;
  std::vector<std::pair<std::string, TimelineEvent>> done;
  const Context ctx = Context::background().with_timeout(std::chrono::seconds(10));
  for (auto& [id, raw] : todo) {
    TimelineEvent te = m_rooms->client()->resolve_event(ctx, m_room, raw);
    if (!te.unable_to_decrypt()) done.emplace_back(id, std::move(te));
  }
  if (done.empty()) return;
  change([&](Ops& ops) {
    for (auto& [id, te] : done) {
      auto it = ops.st.by_id.find(id);
      if (it == ops.st.by_id.end() || !it->second->source.unable_to_decrypt()) continue;
      ops.take_decrypted(*it->second, std::move(te));
    }
  });
}

// ---- builder ----------------------------------------------------------------------------------------

LiveTimelineBuilder::LiveTimelineBuilder(std::shared_ptr<sync::RoomStore> rooms, RoomId room)
    : m_rooms(std::move(rooms)), m_room(std::move(room)) {}

LiveTimelineBuilder& LiveTimelineBuilder::utd_hook(std::shared_ptr<e2ee::UtdHookManager> hook) {
  m_hook = std::move(hook);
  return *this;
}

LiveTimelineBuilder& LiveTimelineBuilder::event_filter(EventFilter filter) {
  m_filter = std::move(filter);
  return *this;
}

LiveTimelineBuilder& LiveTimelineBuilder::subscription_timeline_limit(uint32_t limit) {
  m_limit = limit;
  return *this;
}

LiveTimelineBuilder& LiveTimelineBuilder::follow_sync(bool follow) {
  m_follow = follow;
  return *this;
}

Result<std::shared_ptr<LiveTimeline>> LiveTimelineBuilder::build(const Context& ctx) {
  if (auto s = ctx.check(); !s.ok()) return std::move(s).error();
  if (!m_rooms) return make_error("нет хранилища комнат");
  auto room = m_rooms->room(m_room.str());
  if (!room) return make_error("комната не найдена");
  std::shared_ptr<LiveTimeline> tl(new LiveTimeline(m_rooms, m_room));
  tl->m_own_user_id = m_rooms->own_user_id();
  tl->m_hook = m_hook;
  tl->m_filter = m_filter ? m_filter : EventFilter(default_event_filter);
  tl->m_cache = EventCache::of(m_rooms.get());
  {
    std::lock_guard g(tl->m_mu);
    LiveTimeline::State& st = *tl->m_state;
    st.room_version = room->info().room_version();
    for (const auto& m : room->info().members())
      st.profiles[m.user_id] = Profile{m.display_name, m.avatar_url};
    if (!tl->m_own_user_id.empty())
      if (auto r = room->info().receipt("m.read", sync::kUnthreadedReceipt, tl->m_own_user_id))
        st.read_receipt_event = r->event_id;
  }
  if (m_limit > 0) {
    tl->m_subscriptions = sync::RoomSubscriptions::of(m_rooms.get());
    tl->m_subscription_token = tl->m_subscriptions->add(
        m_room.str(), sync::RoomSubscription{m_limit, {{"m.room.member", "$LAZY"}, {"m.room.encryption", ""}}});
  }
  if (m_follow) tl->start_feed();
  return tl;
}

}  // namespace mvx::matrix::timeline
