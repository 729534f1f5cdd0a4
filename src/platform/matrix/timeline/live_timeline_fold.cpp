/*
 * Folds room events into the ordered item list a timeline shows, and works out the changes between
 * two such lists. fold_sync finds the place of each event in a sync answer and hands it to ingest,
 * which keeps it as an entry or folds it into its target as a reaction, edit or redaction.
 * Affected ids are only marked in st.dirty; rebuild_list later rebuilds those items, reuses the
 * rest and lays out st.list with its virtual items and local echoes. All of this works on one
 * shared State, so the caller must hold the timeline's lock.
 */
#include "platform/matrix/timeline/live_timeline_fold.h"

#include <algorithm>
#include <ctime>

#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/timeline/event_cache.h"

namespace mvx::matrix::timeline {

namespace fold {
namespace {

constexpr std::string_view kReaction = "m.reaction";
constexpr std::string_view kRedaction = "m.room.redaction";
constexpr uint64_t kStartUid = 1;
constexpr uint64_t kReadMarkerUid = 2;
// Fixed ids keep virtual items recognisable across rebuilds. Day ids start at 2^62, far above what
// a counter such as next_uid reaches in practice; next_uid itself must never hand out 1 or 2.
constexpr uint64_t kDayUidBase = uint64_t{1} << 62;

bool is_poll(std::string_view type) { return type == "m.poll.start" || type == "org.matrix.msc3381.poll.start"; }

// The encrypted type counts too, because an event that can't be read may well be a message and
// should still get an item.
bool message_like_type(std::string_view type) {
  return type == "m.room.message" || type == "m.sticker" || type == kEncryptedEventType || is_poll(type);
}

const Json* relates_to(const Json& content) { return object_member(content, "m.relates_to"); }

// Room version 11 moved "redacts" into the content, while earlier versions have it at the top
// level of the event, so both places are tried.
std::optional<std::string> redacts_of(const Event& redaction) {
  if (auto id = string_member(redaction.content(), "redacts")) return id;
  return string_member(redaction.json(), "redacts");
}

// Days since the epoch in local time.
int64_t local_day(int64_t ts_ms) {
  // The number is year * 400 + day of the year. tm_yday is at most 365, so two years can't
  // collide: 1 March 2024 gives 124 * 400 + 60 = 49660. rebuild_list only tests these numbers for
  // equality, so the gap at each new year does no harm.
  std::time_t t = static_cast<std::time_t>(ts_ms / 1000);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return ts_ms / 86400000;
  return static_cast<int64_t>(tm.tm_year) * 400 + tm.tm_yday;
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
}  // namespace fold

// State events pass by the list of types below, all others by message_like_type. The room version
// plays no part here.
bool default_event_filter(const Event& event, std::string_view /*room_version*/) {
  const std::string& t = event.type();
  if (event.is_state()) {
    return t == "m.room.member" || t == "m.room.name" || t == "m.room.topic" || t == "m.room.avatar" ||
           t == "m.room.create" || t == "m.room.encryption" || t == "m.room.power_levels" ||
           t == "m.room.join_rules" || t == "m.room.history_visibility" || t == "m.room.pinned_events";
  }
  return fold::message_like_type(t);
}

// The order of the tests matters. State comes first, so a redacted membership event stays
// NotMessageLike; redaction comes before encryption, so a deleted event without a key shows as
// Redacted and not as UnableToDecrypt.
ContentKind content_kind_of(const TimelineEvent& event, bool redacted) {
  const Event& eff = event.effective();
  const std::string& t = eff.type();
  if (eff.is_state()) return ContentKind::NotMessageLike;
  if (redacted || eff.is_redacted()) return fold::message_like_type(t) ? ContentKind::Redacted : ContentKind::NotMessageLike;
  if (t == kEncryptedEventType) return ContentKind::UnableToDecrypt;
  if (t == "m.room.message") return ContentKind::Message;
  if (t == "m.sticker") return ContentKind::Sticker;
  if (fold::is_poll(t)) return ContentKind::Poll;
  // Call signalling is NotMessageLike, which also keeps it from bringing up the read marker in
  // rebuild_list.
  if (t.starts_with("m.call.") || t.starts_with("org.matrix.msc3401.call") || t.starts_with("m.rtc."))
    return ContentKind::NotMessageLike;
  return ContentKind::Other;
}

namespace fold {

// A plain reply carries only m.in_reply_to in its relation and so has no rel_type; ingest
// therefore keeps it as an item of its own.
std::optional<std::string> rel_type_of(const Json& content) {
  const Json* rel = relates_to(content);
  return rel ? string_member(*rel, "rel_type") : std::nullopt;
}

std::optional<std::string> rel_target_of(const Json& content) {
  const Json* rel = relates_to(content);
  return rel ? string_member(*rel, "event_id") : std::nullopt;
}

namespace {

// Does no bounds check: the caller must make sure that both lists hold n items from the given
// starts.
bool same_uid_run(const std::vector<ItemPtr>& a, size_t ai, const std::vector<ItemPtr>& b, size_t bi, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (a[ai + k]->unique_id != b[bi + k]->unique_id) return false;
  return true;
}

// The sender's newest edit of `target`, if any.
const LiveTimeline::State::Edit* newest_own_edit(const LiveTimeline::State& st, const std::string& target,
                                                 const std::string& sender) {
  auto it = st.edits.find(target);
  if (it == st.edits.end()) return nullptr;
  const LiveTimeline::State::Edit* best = nullptr;
  // Edits by other senders are stored like the rest and passed over here, since an edit may arrive
  // before the target whose sender decides. The highest order wins.
  for (const auto& e : it->second)
    if (e.sender == sender && (!best || e.order > best->order)) best = &e;
  return best;
}

}  // namespace

// The changes that turn `old` into `now`, compared by item identity.
std::vector<TimelineDiff> diff_lists(const std::vector<ItemPtr>& old, const std::vector<ItemPtr>& now) {
  std::vector<TimelineDiff> out;
  // Strips the common start, then the common end, and describes only the middle. From [A,B,C] to
  // [A,X,B,C], p is 1 and s is 2, so nothing old is left in the middle and the result is one
  // Insert at 1.
  size_t p = 0;
  while (p < old.size() && p < now.size() && old[p] == now[p]) ++p;
  // Measuring against size - p keeps the common end from overlapping the common start when the
  // lists differ in length.
  size_t s = 0;
  while (s < old.size() - p && s < now.size() - p && old[old.size() - 1 - s] == now[now.size() - 1 - s]) ++s;
  const size_t old_mid = old.size() - p - s;
  const size_t new_mid = now.size() - p - s;
  if (old_mid == 0) {
    for (size_t k = 0; k < new_mid; ++k) out.push_back({TimelineDiff::Op::Insert, p + k, {now[p + k]}});
  } else if (new_mid == 0) {
    // Each removal moves the rest down by one, so the index stays at p. The diffs must be applied
    // in order.
    for (size_t k = 0; k < old_mid; ++k) out.push_back({TimelineDiff::Op::Remove, p, {}});
  } else if (old_mid == new_mid && same_uid_run(old, p, now, p, old_mid)) {
    // The same ids in the same order mean that items were only rebuilt, so Set is enough for those
    // whose pointer changed.
    for (size_t k = 0; k < new_mid; ++k)
      if (old[p + k] != now[p + k]) out.push_back({TimelineDiff::Op::Set, p + k, {now[p + k]}});
  } else {
    out.push_back({TimelineDiff::Op::Reset, 0, now});
  }
  return out;
}

// ---- folding ------------------------------------------------------------------------------------

void Ops::touch(const std::string& id) {
  // Everything that alters what an item shows must end up here, or rebuild_list goes on using the
  // item it built before.
  st.dirty.insert(id);
}

// Without a filter every readable event is shown. The filter sees the decrypted event where there
// is one, so its answer can change after a late decryption.
bool Ops::shows(const TimelineEvent& ev) const {
  return !unreadable_relation(ev) && (!filter || filter(ev.effective(), st.room_version));
}

// A reply's item holds a copy of its target's sender, kind and body, so it goes stale when the
// target changes.
void Ops::touch_repliers(const std::string& id) {
  auto it = st.replies.find(id);
  if (it == st.replies.end()) return;
  for (const auto& r : it->second) touch(r);
}

// Drops our echo once the server's copy arrives, matched by transaction id or by the event id a
// sent echo was given. Echoes without an event id are matched by transaction alone.
void Ops::remove_local_for(const Event& eff) {
  if (st.locals.empty()) return;
  auto txn = eff.transaction_id();
  auto id = eff.event_id();
  std::erase_if(st.locals, [&](const LiveTimeline::State::Local& l) {
    return (txn && l.item.transaction_id == *txn) || (id && !l.item.event_id.empty() && l.item.event_id == *id);
  });
}

void Ops::redact(const std::string& target) {
  // Recorded before any lookup, so a target that arrives after its redaction is treated as
  // redacted by ingest.
  st.redacted.insert(target);
  st.utd_deleted.push_back(target);
  if (auto it = st.by_id.find(target); it != st.by_id.end()) {
    it->second->redacted = true;
    touch(target);
    touch_repliers(target);
    return;
  }
  // The target is no entry, so it may be a reaction or edit already folded into another event.
  // That one is taken back and its owner rebuilt, which lets an earlier edit show again.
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

// Returns true only when a new entry was put into st.events; duplicates, redactions and folded
// relations give false. Without `at` the entry goes to the end, and `older` tells that the event
// comes from back-pagination.
bool Ops::ingest(TimelineEvent ev, std::optional<size_t> at, bool older) {
  const Event& eff = ev.effective();
  auto id_opt = eff.event_id();
  if (!id_opt) id_opt = ev.event.event_id();
  if (!id_opt) return false;
  const std::string id = *id_opt;
  if (auto it = st.by_id.find(id); it != st.by_id.end()) {
    // Seen already: keep it, unless it arrives decrypted where ours is not.
    Entry& e = *it->second;
    // take_decrypted may destroy the entry, so neither e nor the iterator may be used after it.
    if (e.source.unable_to_decrypt() && !ev.unable_to_decrypt()) take_decrypted(e, std::move(ev));
    return false;
  }
  // Relations and redactions have no entry, so their repeats are recognised by this map.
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
  // An encrypted relation that can't be read is not folded here. It falls through and becomes an
  // entry that shows() hides, until take_decrypted folds it.
  if (target && !ev.unable_to_decrypt() && ((rel == "m.annotation" && type == kReaction) || rel == "m.replace")) {
    st.relation_target.emplace(id, *target);
    if (eff.is_redacted() || st.redacted.count(id)) return false;
    const std::string sender = eff.sender().value_or("");
    if (rel == "m.annotation") {
      const std::string key = string_member(*relates_to(content), "key").value_or("");
      auto& list = st.reactions[*target];
      // A sender counts once per key: a second reaction with the same key is not stored.
      auto dup = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.key == key && r.sender == sender; });
      if (dup != list.end()) return false;
      LiveTimeline::State::Reaction r{id, key, sender, eff.origin_server_ts().value_or(0)};
      // Pages run newest first, so putting their reactions in front keeps the list oldest first.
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
      // Paging counts the front down, so each edit it brings ranks below those paged before it;
      // live edits count the back up, so the latest to arrive wins.
      e.order = older ? --st.edit_order_front : ++st.edit_order_back;
      e.new_content = nc ? *nc : Json::object();
      e.json = std::make_shared<const std::string>(dump_json(eff.json()));
      st.edits[*target].push_back(std::move(e));
    }
    touch(*target);
    touch_repliers(*target);
    return false;
  }
  // eff, type and content refer into ev, which is moved away here. From this point the event must
  // be read through entry->source.
  auto entry = std::make_unique<Entry>(std::move(ev));
  entry->uid = st.next_uid++;
  entry->event_id = id;
  entry->json = std::make_shared<const std::string>(dump_json(entry->source.effective().json()));
  entry->redacted = entry->source.effective().is_redacted() || st.redacted.count(id) > 0;
  // A hidden entry still stays in st.events, where it catches duplicates, serves as an anchor for
  // fold_sync and can be the target of a reply.
  entry->shown = shows(entry->source);
  if (cache)
    cache->put(room.str(), id, CachedEvent{entry->source.effective().origin_server_ts(), entry->json});
  // A record of message indexes that could not be read is this device's failure, not the
  // message's: the event waits, unreported.
  if (entry->source.unable_to_decrypt() && entry->shown && !entry->redacted &&
      entry->source.utd_reason != e2ee::kReasonIndexUnread)
    st.utd_new.emplace_back(id, entry->source.utd_reason.value_or(""));
  // by_id holds plain pointers. They survive growth of the vector because the entries live on the
  // heap, but whoever removes an entry must also remove its id from by_id.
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

// The entry keeps its uid and its place, so viewers see a changed item and not a new one. The
// filter is asked again because the effective type may now differ.
void Ops::replace_source(Entry& e, TimelineEvent ev) {
  e.source = std::move(ev);
  e.json = std::make_shared<const std::string>(dump_json(e.source.effective().json()));
  e.shown = shows(e.source);
  if (cache) cache->put(room.str(), e.event_id, CachedEvent{e.source.effective().origin_server_ts(), e.json});
  touch(e.event_id);
  touch_repliers(e.event_id);
}

// Must not be called from a loop over st.events, since an event that turns out to be an edit or
// reaction is removed from that list.
void Ops::take_decrypted(Entry& e, TimelineEvent ev) {
  st.decrypted_late.push_back(e.event_id);
  const Json& content = ev.effective().content();
  auto rel = rel_type_of(content);
  if (rel == "m.replace" || (rel == "m.annotation" && ev.effective().type() == kReaction)) {
    // Copied because erasing the entry destroys e. The id must also leave by_id first, or ingest
    // would take the event for a duplicate and never fold it.
    const std::string id = e.event_id;
    st.by_id.erase(id);
    std::erase_if(st.events, [&](const std::unique_ptr<Entry>& x) { return x.get() == &e; });
    st.dirty.erase(id);
    ingest(std::move(ev), std::nullopt);
    return;
  }
  replace_source(e, std::move(ev));
}

EventItem Ops::build_event_item(const Entry& e) const {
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
  // A redacted item ends here, without content, reply details, edits or reactions.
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
            // The quoted body follows the target's newest edit: "helo" edited to "hello" is quoted
            // as "hello". An edit with an empty body leaves the original text.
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
        // The new content replaces the whole original, so the original's relation is copied back;
        // otherwise an edited reply or thread message would lose its link.
        if (const Json* r = relates_to(content)) shown["m.relates_to"] = *r;
        it.content = std::move(shown);
      }
    }
  }
  if (auto r = st.reactions.find(e.event_id); r != st.reactions.end()) {
    for (const auto& x : r->second) {
      // Groups appear in the order their keys were first seen: "+1" from A, "ok" from B and "+1"
      // from C give "+1" with A and C, then "ok" with B.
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

ItemPtr Ops::day_item(int64_t day, int64_t ts, std::unordered_set<int64_t>& used) {
  if (!used.insert(day).second) {
    // The same day again further down (events out of order): a divider of its own.
    return std::make_shared<TimelineItem>(TimelineItem{st.next_uid++, VirtualItem{VirtualKind::DayDivider, ts}});
  }
  // The same pointer is handed out on each rebuild, so diff_lists sees an unchanged divider.
  auto& slot = st.day_items[day];
  if (!slot) slot = std::make_shared<TimelineItem>(
                 TimelineItem{kDayUidBase + static_cast<uint64_t>(day & 0x3fffffffffffLL),
                              VirtualItem{VirtualKind::DayDivider, ts}});
  return slot;
}

void Ops::rebuild_list() {
  for (auto& e : st.events) {
    // Reusing the pointer is what keeps diffs small, as diff_lists compares pointers and not
    // contents.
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
    // list.size() is now the index just after the receipt's event. With [day, A] it is 2; when B
    // from someone else follows, the marker goes in at 2 and gives [day, A, marker, B]. It also
    // lands before a day divider that came with B.
    if (st.read_receipt_event && e->event_id == *st.read_receipt_event) marker_after = list.size();
    if (marker_after && marker_after != list.size() && ev->sender != own && ev->kind != ContentKind::NotMessageLike &&
        *marker_after != SIZE_MAX) {
      if (!st.read_marker_item)
        st.read_marker_item =
            std::make_shared<TimelineItem>(TimelineItem{kReadMarkerUid, VirtualItem{VirtualKind::ReadMarker, 0}});
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(*marker_after), st.read_marker_item);
      // SIZE_MAX marks the marker as placed, so later events don't insert it again.
      marker_after = SIZE_MAX;
    }
  }
  for (auto& l : st.locals) {
    // Echoes come after all remote events. A change to l.item shows only once l.cached is cleared.
    if (!l.cached) l.cached = std::make_shared<TimelineItem>(TimelineItem{l.uid, l.item});
    place(l.cached, l.item.ts);
  }
  st.list = std::move(list);
}

void Ops::fold_sync(const sync::RoomUpdate& update) {
  if (update.timeline.empty()) return;
  // One known event, be it an entry or a folded relation, proves that the answer joins what is
  // held, even if it is marked limited.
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
    // The paginated flag keeps later updates from overwriting the position that paging has
    // reached.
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
  // With [A,C] held and the chunk A, B, C, A sets the anchor to 1 and B goes in at 1, giving
  // [A,B,C]. With only [C] held and the chunk B, C, the search ahead finds C at 0 and B goes in
  // before it.
  for (size_t k = 0; k < chunk.size(); ++k) {
    const auto& ev = chunk[k];
    auto id = ev.effective().event_id();
    if (id) {
      if (auto it = st.by_id.find(*id); it != st.by_id.end()) {
        if (auto i = index_of(it->second)) anchor = *i + 1;
        ingest(ev, std::nullopt);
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
    // The anchor moves on only when an entry was added, since folded relations and redactions take
    // no place in the list.
    if (ingest(ev, anchor) && anchor) ++*anchor;
  }
}

}  // namespace fold
}  // namespace mvx::matrix::timeline
