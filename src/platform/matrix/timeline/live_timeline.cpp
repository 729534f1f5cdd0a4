// The live timeline's bookkeeping: its subscribers and their change batches, the room
// subscription and the feed from the sync, pages, local echoes and late decryption. How events
// fold into its items is in live_timeline_fold.cpp.
#include "platform/matrix/timeline/live_timeline.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/e2ee/utd_hook.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/timeline/event_cache.h"
#include "platform/matrix/timeline/live_timeline_fold.h"

namespace mvx::matrix::timeline {

using fold::Ops;
using fold::rel_target_of;
using fold::rel_type_of;

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The own user id, hook, filter and cache are still unset here; LiveTimelineBuilder::build() fills
// them in before it starts the feed.
LiveTimeline::LiveTimeline(std::shared_ptr<sync::RoomStore> rooms, RoomId room)
    : m_rooms(std::move(rooms)),
      m_room(std::move(room)),
      m_state(std::make_unique<State>()),
      m_changes(rt::Broadcast<DiffBatch>::channel(256).first) {}

// The feed thread works on this object, so it is joined before any member goes away. For the same
// reason the last reference must not be dropped on that thread, which cannot join itself.
LiveTimeline::~LiveTimeline() {
  stop_feed();
  if (m_subscriptions && m_subscription_token) m_subscriptions->remove(m_subscription_token);
}

rt::Broadcast<DiffBatch>::Receiver LiveTimeline::subscribe() const { return m_changes.subscribe(); }

std::vector<ItemPtr> LiveTimeline::items() const {
  // A copy of the pointers: later changes to the timeline do not alter the vector the caller
  // holds.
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

template <class F>
void LiveTimeline::change(F&& f) {
  // Changes to the state go through here: `f` edits it under m_mu, the list is rebuilt, and the
  // difference from the old list becomes one batch for the subscribers. Hook calls and the send
  // wait until m_mu is released, so a callback may read the items without blocking on it.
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
    diffs = fold::diff_lists(before, m_state->list);
    // Swapping with empty vectors also clears the state's queues, so the next change() does not
    // report the same events again.
    utd_new.swap(m_state->utd_new);
    late.swap(m_state->decrypted_late);
    deleted.swap(m_state->utd_deleted);
    if (m_hook) {
      // The events are copied while the lock is held, as by_id may change once it is released. An
      // id that is already gone from by_id is passed over.
      for (const auto& [id, reason] : utd_new)
        if (auto it = m_state->by_id.find(id); it != m_state->by_id.end()) utd_events.push_back(it->second->source);
    }
  }
  // The order matters when one change both shows and decrypts an event: the hook hears of it as
  // undecryptable before it hears that it was resolved.
  if (m_hook) {
    for (const auto& ev : utd_events)
      m_hook->on_undecryptable_shown(ev.event, e2ee::utd_cause_for_reason(ev.utd_reason.value_or("")), m_room.str());
    for (const auto& id : late) m_hook->on_decrypted(id);
    for (const auto& id : deleted) m_hook->on_deleted(id);
  }
  // A change that leaves the list as it was sends nothing.
  if (!diffs.empty()) m_changes.send(std::make_shared<const std::vector<TimelineDiff>>(std::move(diffs)));
}

// ---- feeding --------------------------------------------------------------------------------------

void LiveTimeline::apply_sync_update(const sync::RoomUpdate& update) {
  std::optional<std::string> receipt;
  // The user's read position is taken from the room model, not from the update, and looked up
  // before change() takes m_mu. When none is found the position already held stays.
  if (update.receipts && !m_own_user_id.empty()) {
    if (auto room = m_rooms->room(m_room.str())) {
      if (auto r = room->info().receipt("m.read", sync::kUnthreadedReceipt, m_own_user_id)) receipt = r->event_id;
    }
  }
  change([&](Ops& ops) {
    if (receipt) ops.st.read_receipt_event = receipt;
    ops.fold_sync(update);
  });
}

void LiveTimeline::start_feed() {
  std::lock_guard g(m_feed_mu);
  if (m_feed.joinable()) return;
  m_feed_ctx = Context::background().with_cancel();
  // Subscribed on the caller's thread, so updates sent before the new thread gets to run are not
  // missed.
  auto updates = m_rooms->subscribe_updates();
  m_feed = std::thread([this, ctx = *m_feed_ctx, updates = std::move(updates)]() mutable {
    run_feed(ctx, std::move(updates));
  });
}

void LiveTimeline::stop_feed() {
  // The thread is moved out under the lock and joined outside it, so m_feed_mu is not held during
  // the wait. A second call finds nothing to join.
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
  // Held across the request, unlike m_mu, so the feed goes on meanwhile. Without it two callers
  // could fetch from the same token and fold the same page twice.
  std::lock_guard pg(m_paginate_mu);
  MessagesOptions opts;
  opts.dir = Direction::Backward;
  // A count of 0 is raised to 1.
  opts.limit = static_cast<int>(std::max<uint32_t>(count, 1));
  {
    std::lock_guard g(m_mu);
    if (m_state->hit_start) return PaginationOutcome{true, 0};
    // Until `paginated` is set the request goes out without a start token.
    if (m_state->paginated) opts.from = m_state->back_token;
  }
  // A failed request returns here with the token untouched, so the same page can be asked for
  // again.
  auto page = MVX_TRY(get_messages(ctx, *m_rooms->client(), m_room, opts));
  PaginationOutcome out;
  out.events = page.chunk.size();
  // An empty page counts as the start even when it carries a token; later calls then answer {true,
  // 0} without a request.
  out.hit_start = !page.end.has_value() || page.chunk.empty();
  change([&](Ops& ops) {
    State& st = ops.st;
    for (const auto& ev : page.state) {
      if (ev.type() != "m.room.member") continue;
      auto key = ev.state_key();
      // Only gaps are filled: state that comes with an older page must not replace a profile
      // already known.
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
  // An event may be known without being in the list; if an item was built for it, that one is
  // returned.
  if (auto it = m_state->by_id.find(std::string(event_id)); it != m_state->by_id.end() && it->second->cached)
    if (const auto* e = it->second->cached->event()) return *e;
  return std::nullopt;
}

Status LiveTimeline::fetch_members(const Context& ctx) {
  auto members = MVX_TRY(m_rooms->fetch_members(ctx, m_room.str()));
  change([&](Ops& ops) {
    // Profiles are added or overwritten but not removed, so a sender missing from the answer keeps
    // the profile known before.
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
    // A transaction id that already has an echo is ignored, so a repeated call adds no second
    // item. The return leaves only the lambda; change() still finishes.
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
    // The probe carries just the type and content, enough to let content_kind_of() classify the
    // echo as it does a received event.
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
        // Erasing invalidates the iterators of the loop around it, so the return must follow
        // directly.
        std::erase_if(st.locals, [&](const State::Local& x) { return x.item.transaction_id == txn_id; });
        return;
      }
      l.item.send_state = state;
      // The event id is kept only for Sent and the error only for Failed: going from Failed back
      // to Sending clears the old error text.
      l.item.event_id = state == SendState::Sent ? event_id : std::string();
      l.item.send_error = state == SendState::Failed ? std::optional<std::string>(error) : std::nullopt;
      // The cached item was built from the old values.
      l.cached.reset();
      return;
    }
  });
}

void LiveTimeline::retry_decryption(const std::vector<std::string>& event_ids) {
  // Works in three steps: collect the undecryptable events under m_mu, decrypt them without it,
  // and store the successes through change(). An empty `event_ids` means all of them.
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
  // One deadline of 10 seconds covers the whole batch, not each event.
  const Context ctx = Context::background().with_timeout(std::chrono::seconds(10));
  for (auto& [id, raw] : todo) {
    TimelineEvent te = m_rooms->client()->resolve_event(ctx, m_room, raw);
    if (!te.unable_to_decrypt()) done.emplace_back(id, std::move(te));
  }
  if (done.empty()) return;
  change([&](Ops& ops) {
    for (auto& [id, te] : done) {
      auto it = ops.st.by_id.find(id);
      // Checked again because m_mu was free in between: the event may have gone or been decrypted
      // by another call, and then this result is dropped.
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

// An empty filter makes build() fall back to default_event_filter.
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
    // Profiles and the read position start from what the store already knows, before the feed
    // folds its first update.
    for (const auto& m : room->info().members())
      st.profiles[m.user_id] = Profile{m.display_name, m.avatar_url};
    if (!tl->m_own_user_id.empty())
      if (auto r = room->info().receipt("m.read", sync::kUnthreadedReceipt, tl->m_own_user_id))
        st.read_receipt_event = r->event_id;
  }
  // A limit of 0 means no room subscription. Otherwise the token is kept so that the destructor
  // can remove it.
  if (m_limit > 0) {
    tl->m_subscriptions = sync::RoomSubscriptions::of(m_rooms.get());
    tl->m_subscription_token = tl->m_subscriptions->add(
        m_room.str(), sync::RoomSubscription{m_limit, {{"m.room.member", "$LAZY"}, {"m.room.encryption", ""}}});
  }
  // Started last, because the feed thread reads the fields set above, such as m_own_user_id,
  // without a lock.
  if (m_follow) tl->start_feed();
  return tl;
}

}  // namespace mvx::matrix::timeline
