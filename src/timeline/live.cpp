/*
 * Keeps one chat open at a time and pushes its whole message list to the UI whenever it changes. A
 * subscribe closes the previous timeline, builds and quickly fills a new one, then installs it in
 * `active_timeline` with two background tasks, one fetching members and one sending snapshots.
 * Concurrent calls are ordered by a global generation counter and by stop switches kept per room
 * and connection. Closing a timeline and forgetting its switch are separate steps under separate
 * locks, with the slot released before the switch map is taken. Pagination and late decryption
 * copy the timeline pointer out of the slot and work on it unlocked.
 */
#include "timeline/live.h"

#include <iostream>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/e2ee/utd_hook.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "sync/client_sync.h"
#include "sync/encryption_slot.h"
#include "sync/engine.h"
#include "timeline/active_timeline.h"
#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace mt = matrix::timeline;
namespace nb = session::neighbours;

namespace {

// Guards both the timings and the build hook. The three statics are allocated once and not
// destroyed, so a task still running at process exit can use them.
std::mutex& timings_mu() {
  static auto* m = new std::mutex();
  return *m;
}
LiveTimings& timings_storage() {
  static auto* t = new LiveTimings();
  return *t;
}
LiveBuildHook& build_hook_storage() {
  static auto* h = new LiveBuildHook();
  return *h;
}
// Answers a copy, so the hook runs without the mutex held. A hook that blocks inside a build then
// doesn't stop others from reading timings or replacing the hook.
LiveBuildHook build_hook() {
  std::lock_guard g(timings_mu());
  return build_hook_storage();
}

constexpr std::string_view kCancelledBuilding = "cancelled: subscribe отменён (обогнан новым открытием чата)";
constexpr std::string_view kCancelledInstalling = "cancelled: subscribe обогнан новым открытием чата";
constexpr std::string_view kNotActive = "timeline не активен для этой комнаты";
constexpr std::string_view kPaginateTimeout = "timeout: пагинация истории зависла (медленная сеть/хранилище)";

// Bounds the wait for a state lock to 30 seconds, or less when the caller's own context ends
// sooner.
Context slot_ctx(const Context& ctx) { return ctx.with_timeout(std::chrono::seconds(30)); }

// The hook of this nonce: the encryption subsystem's arming answers it once that subsystem
// provides one; until then the timeline is built without.
template <class R>
struct HookOf {
  // The cast depends on R, so this body is compiled only when `utd_hook_for` returns a value. The
  // void specialisation below still makes the call, but answers null.
  static std::shared_ptr<matrix::e2ee::UtdHookManager> get(uint64_t nonce, const std::shared_ptr<matrix::Client>& c) {
    return static_cast<R>(nb::utd_hook_for(nonce, c));
  }
};
template <>
struct HookOf<void> {
  static std::shared_ptr<matrix::e2ee::UtdHookManager> get(uint64_t nonce, const std::shared_ptr<matrix::Client>& c) {
    nb::utd_hook_for(nonce, c);
    return nullptr;
  }
};

std::shared_ptr<matrix::e2ee::UtdHookManager> hook_for(uint64_t nonce, const std::shared_ptr<matrix::Client>& client) {
  return HookOf<decltype(nb::utd_hook_for(nonce, client))>::get(nonce, client);
}

// Late keys of the client's engine reach the open timeline: one listener per engine, which
// asks the slot for the open timeline each time.
void follow_late_keys(app::AppState& state) {
  // The mutex and list are static, so an engine is wired once per process however many chats are
  // opened. Weak pointers keep the list from holding an old engine alive, and expired entries are
  // pruned on the next call.
  auto engine = sync::installed_encryption(state);
  if (!engine) return;
  static std::mutex mu;
  static std::vector<std::weak_ptr<matrix::e2ee::Encryption>> wired;
  {
    std::lock_guard g(mu);
    std::erase_if(wired, [](const auto& w) { return w.expired(); });
    for (const auto& w : wired)
      if (w.lock() == engine) return;
    wired.push_back(engine);
  }
  // The listener keeps a raw pointer, so the state has to outlive the engine's decryptor
  // callbacks.
  app::AppState* st = &state;
  engine->decryptor().on_late_decryptions(
      [st](const std::string& room_id, const std::string&, const std::vector<std::string>& event_ids) {
        // The pointer is copied under the slot's lock and used after its release. If the lock
        // isn't obtained within 2 seconds, or another room is open, these event ids are dropped
        // here.
        std::shared_ptr<mt::LiveTimeline> tl;
        if (auto slot = st->active_timeline.lock(Context::background().with_timeout(std::chrono::seconds(2)))) {
          const auto& active = **slot;
          if (active && active->timeline && active->timeline->room_id().str() == room_id) tl = active->timeline;
        }
        if (!tl) return;
        // Off the decryptor's thread: the retry decrypts through the client again.
        rt::spawn([tl, event_ids](const Context&) { tl->retry_decryption(event_ids); });
      });
}

// Folds a failure into null, so callers handle an unavailable store and an unknown room the same
// way.
std::shared_ptr<matrix::sync::RoomStore> rooms_of(const Context& ctx, const std::shared_ptr<matrix::Client>& client) {
  auto r = sync::rooms_for(ctx, client);
  return r.ok() ? *r : nullptr;
}

// One fill: pages of 50 until enough is displayable, the start is reached, the budget is
// spent or a page times out; a failed page counts as the start.
void fill(const Context& ctx, mt::LiveTimeline& tl, std::chrono::milliseconds page_timeout,
          std::chrono::milliseconds budget) {
  // The budget is checked only between pages, so it can be overrun by nearly one page timeout.
  // With the quick values, a page begun at 1.9 s may last 3 s more and end the fill near 4.9 s.
  // Twelve pages of 50 cap one fill at 600 requested events.
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t page = 0; page < kFillMaxPages && !ctx.done(); ++page) {
    const Context pc = ctx.with_timeout(page_timeout);
    auto r = tl.paginate_backwards(pc, kFillPageEvents);
    // The page's own context tells a timeout from a real failure. Both end the fill, and what was
    // loaded so far stays in the timeline.
    if (!r.ok() && pc.done()) return;  // the page timed out (or we were stopped)
    const bool hit_start = !r.ok() || r->hit_start;
    if (count_displayable(tl.items()) >= kEnoughDisplayable || hit_start) return;
    if (std::chrono::steady_clock::now() - start > budget) return;
  }
}

struct Built {
  std::shared_ptr<mt::LiveTimeline> timeline;
  rt::Broadcast<mt::DiffBatch>::Receiver changes;
};

// Runs the test hook first, so a held build is still subject to the build context's deadline and
// cancellation.
Result<Built> build_live_timeline(const Context& ctx, const std::shared_ptr<matrix::Client>& client, uint64_t nonce,
                                  const std::shared_ptr<matrix::sync::RoomStore>& rooms, const matrix::RoomId& room,
                                  const std::string& room_arg) {
  if (auto held = build_hook()) held(ctx, room_arg);
  auto hook = hook_for(nonce, client);
  auto tl = MVX_TRY(mt::LiveTimelineBuilder(rooms, room).utd_hook(hook).event_filter(timeline_event_filter).build(ctx));
  // Subscribed before the fill, so changes made by the fill are queued for the snapshot loop
  // rather than missed.
  auto changes = tl->subscribe();
  const LiveTimings t = live_timings();
  fill(ctx, *tl, t.quick_page_timeout, t.quick_fill_budget);
  // `fill` reports nothing, so cancellation has to be checked here. A page that merely timed out
  // leaves `ctx` alive, and the partly filled timeline is then returned as a success.
  if (auto s = ctx.check(); !s.ok()) return std::move(s).error();
  return Built{std::move(tl), std::move(changes)};
}

void emit_snapshot(app::AppHandle& app, const std::string& room_id, const mt::LiveTimeline& tl,
                   const std::string& own, bool buttons_disabled) {
  auto rows = map_live_items(tl.items(), own, buttons_disabled);
  // Decrypted messages go to the main window alone.
  app.emit_to(app::kMainWindowLabel, kTimelineSnapshotEvent, timeline_snapshot_json(room_id, rows));
}

void timeline_snapshot_loop(const Context& ctx, std::shared_ptr<mt::LiveTimeline> tl,
                            rt::Broadcast<mt::DiffBatch>::Receiver changes, std::string room_id, std::string own,
                            bool buttons_disabled, app::AppHandle* app) {
  // Timings are copied once per task, so a later `set_live_timings` affects only loops started
  // after it.
  const LiveTimings t = live_timings();
  // The quick fill may have stopped short to let the subscribe answer early. The remainder is
  // loaded here with longer limits, then sent as one snapshot even if it still falls short of 25.
  if (count_displayable(tl->items()) < kEnoughDisplayable) {
    fill(ctx, *tl, t.background_page_timeout, t.background_fill_budget);
    if (ctx.done()) return;
    emit_snapshot(*app, room_id, *tl, own, buttons_disabled);
  }
  while (!ctx.done()) {
    auto batch = changes.recv(ctx);
    if (!batch) return;  // the timeline is gone, or we were aborted
    // The pause merges a burst into one snapshot: five batches within 60 ms cause one emit, not
    // five.
    if (!ctx.sleep_for(t.batch_pause).ok()) return;
    // The queue is drained before the items are read. A change landing after the drain leaves its
    // batch queued and causes another snapshot; reading first and draining afterwards could
    // discard the only notice of it.
    while (changes.try_recv()) {
      // Changes of the pause are in the list we read now.
    }
    emit_snapshot(*app, room_id, *tl, own, buttons_disabled);
  }
}

struct EndedSubscription {
  // The key alone can't identify a subscription, because the same room and connection may
  // subscribe again. The generation tells the two apart.
  app::TimelineStopKey key;
  uint64_t gen = 0;
};

// Takes the open timeline out of the slot and stops its tasks; answers whose subscription that
// ended.
std::optional<EndedSubscription> close_active(std::optional<ActiveTimeline>& slot) {
  // The caller must hold the slot's lock. The key and generation are copied before the reset
  // destroys them, so the caller can pass them to `forget_stop` once the lock is released.
  if (!slot) return std::nullopt;
  slot->close();
  EndedSubscription ended{{slot->room_id, slot->conn_id}, slot->subscribe_gen};
  slot.reset();
  return ended;
}

// Removes the stop switch of a subscription that ended, unless a newer subscribe of the same
// key has put its own there. Runs even when the caller's context has ended.
void forget_stop(app::AppState& state, const std::optional<EndedSubscription>& ended) {
  if (!ended) return;
  if (auto stops = state.timeline_stops.lock(Context::background().with_timeout(std::chrono::seconds(30)))) {
    auto it = (*stops)->find(ended->key);
    // Suppose generation 7 ended while generation 8 of the same key is building. The entry then
    // holds 8 and stays. Erasing it would drop its sender, which the newer build takes as a stop.
    if (it != (*stops)->end() && it->second.subscribe_gen == ended->gen) (*stops)->erase(it);
  }
}

}  // namespace

LiveTimings live_timings() {
  std::lock_guard g(timings_mu());
  return timings_storage();
}

void set_live_timings(const LiveTimings& timings) {
  std::lock_guard g(timings_mu());
  timings_storage() = timings;
}

void set_live_build_hook(LiveBuildHook hook) {
  std::lock_guard g(timings_mu());
  build_hook_storage() = std::move(hook);
}

// Virtual items, polls, redacted events and other kinds don't count. A page of 50 with 20 messages
// and 30 membership changes gives 20, below the 25 needed, so `fill` asks for another page.
size_t count_displayable(const std::vector<mt::ItemPtr>& items) {
  size_t n = 0;
  for (const auto& i : items) {
    const auto* e = i->event();
    if (!e) continue;
    if (e->kind == mt::ContentKind::Message || e->kind == mt::ContentKind::Sticker ||
        e->kind == mt::ContentKind::UnableToDecrypt)
      ++n;
  }
  return n;
}

bool timeline_event_filter(const matrix::Event& event, std::string_view room_version) {
  const std::string& t = event.type();
  // These types are accepted before the default filter is asked, so its verdict and the room
  // version play no part for them.
  if (t == "m.call.invite.v2" || t == "m.call.answer.v2" || t == "m.call.hangup.v2" || t == "raveda.quorvel.call.log.v1" ||
      t == "raveda.quorvel.call.missed")
    return true;
  return mt::default_event_filter(event, room_version);
}

std::vector<TimelineItem> to_mapper_items(const std::vector<mt::ItemPtr>& items) {
  std::vector<TimelineItem> out;
  // Output has one entry per input in the same order. An item without an event still takes its
  // place, as a virtual entry with its other fields left at their defaults.
  out.reserve(items.size());
  for (const auto& ptr : items) {
    TimelineItem m;
    const auto* e = ptr->event();
    if (!e) {
      m.is_virtual = true;
      out.push_back(std::move(m));
      continue;
    }
    m.is_local = e->is_local;
    // Marks a local echo whose send has succeeded but which is still the local item. It stays
    // false for events from the server.
    m.local_sent = e->is_local && e->send_state == mt::SendState::Sent;
    m.event_id = e->event_id;
    if (!e->is_local && e->original_json) m.original_json = *e->original_json;
    if (e->latest_edit_json) m.latest_edit_json = *e->latest_edit_json;
    m.sender = e->sender;
    m.profile_loaded = e->profile.has_value();
    if (e->profile) m.sender_display_name = e->profile->display_name;
    m.is_own = e->is_own;
    m.ts = e->ts;
    switch (e->kind) {
      case mt::ContentKind::NotMessageLike: m.content = ItemContent::NotMessageLike; break;
      case mt::ContentKind::Message: m.content = ItemContent::Message; break;
      case mt::ContentKind::Sticker: m.content = ItemContent::Sticker; break;
      case mt::ContentKind::Poll: m.content = ItemContent::Poll; break;
      case mt::ContentKind::Redacted: m.content = ItemContent::Redacted; break;
      case mt::ContentKind::UnableToDecrypt: m.content = ItemContent::UnableToDecrypt; break;
      case mt::ContentKind::Other: m.content = ItemContent::Other; break;
    }
    // A missing `msgtype` or `body` becomes an empty string, while `format`, `formatted_body` and
    // `filename` stay unset, so their absence remains visible to the mapper.
    const auto& c = e->content;
    m.msgtype = matrix::string_member(c, "msgtype").value_or("");
    m.body = matrix::string_member(c, "body").value_or("");
    m.format = matrix::string_member(c, "format");
    m.formatted_body = matrix::string_member(c, "formatted_body");
    m.edited = e->edited;
    m.media.file_name = matrix::string_member(c, "filename");
    if (const auto* info = matrix::object_member(c, "info")) {
      // Rejects negative numbers before the cast. A width of -1 becomes unset; cast directly, it
      // would wrap to 18446744073709551615.
      auto uint_of = [&](const char* key) -> std::optional<uint64_t> {
        auto v = matrix::int_member(*info, key);
        if (v && *v >= 0) return static_cast<uint64_t>(*v);
        return std::nullopt;
      };
      m.media.size = uint_of("size");
      m.media.w = uint_of("w");
      m.media.h = uint_of("h");
      m.media.mimetype = matrix::string_member(*info, "mimetype");
      m.media.blurhash = matrix::string_member(*info, "xyz.amorgan.blurhash");
      // The prefixed key wins, and the plain one is read only when the first is absent.
      if (!m.media.blurhash) m.media.blurhash = matrix::string_member(*info, "blurhash");
    }
    if (e->in_reply_to) {
      ItemReply r;
      r.event_id = e->in_reply_to->event_id;
      // A reply whose target isn't available keeps its event id and leaves `loaded` unset. The
      // target's body is copied only for a message, so a sticker or undecryptable target carries
      // its sender without text.
      if (const auto& t = e->in_reply_to->target) {
        ItemReplyTarget lt;
        lt.sender = t->sender;
        if (t->profile) lt.sender_display_name = t->profile->display_name;
        if (t->kind == mt::ContentKind::Message) lt.message_body = t->body;
        r.loaded = std::move(lt);
      }
      m.reply = std::move(r);
    }
    m.thread_root = e->thread_root;
    for (const auto& g : e->reactions) {
      ItemReactionGroup rg;
      rg.key = g.key;
      for (const auto& s : g.senders) rg.senders.push_back({s.sender, s.event_id});
      m.reactions.push_back(std::move(rg));
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MessageDto> map_live_items(const std::vector<mt::ItemPtr>& items, const std::string& own_user_id,
                                       bool buttons_disabled) {
  ItemMapInput in;
  in.own_user_id = own_user_id;
  in.buttons_disabled = buttons_disabled;
  // Settings are read on each mapping, so a changed bot list shows from the next snapshot or page
  // on, without a new subscribe.
  in.trusted_bots = settings::current().trusted_bot_accounts;
  return map_timeline_items(to_mapper_items(items), in);
}

OJson timeline_snapshot_json(const std::string& room_id, const std::vector<MessageDto>& messages) {
  OJson rows = OJson::array();
  for (const auto& m : messages) rows.push_back(to_json(m));
  OJson out = OJson::object();
  out["roomId"] = room_id;
  out["messages"] = std::move(rows);
  return out;
}

Result<OJson> room_timeline_subscribe(const Context& ctx, app::AppHandle& app, const std::string& room_id,
                                      const std::optional<std::string>& conn_id) {
  app::AppState& state = app.state();
  // Everything up to the generation can fail without side effects on the open chat: an invalid or
  // unknown room returns its error while the previous timeline stays installed.
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(state));
  const std::string own = own_user_id(*client);
  auto rid = MVX_TRY(matrix::RoomId::parse(room_id));
  auto rooms = rooms_of(ctx, client);
  auto room = rooms ? rooms->room(rid.str()) : std::nullopt;
  if (!room) return make_error("комната не найдена");
  const bool buttons_disabled = buttons_disabled_for(ctx, *client, *room);

  // The generation is taken under the switches' lock, so that switches go in in the order of
  // their generations: an older subscribe of the same key can never replace (and so stop) the
  // switch of a newer one.
  uint64_t gen = 0;
  auto [stop_tx, stop_rx] = rt::Watch<bool>::channel(false);
  {
    auto stops = MVX_TRY(state.timeline_stops.lock(slot_ctx(ctx)));
    // `fetch_add` answers the old value, so a counter at 6 gives this subscribe generation 7.
    // Replacing the entry of the same key drops the older sender, which cancels that subscribe's
    // build if it is still running.
    gen = nb::TIMELINE_SUBSCRIBE_GEN.fetch_add(1, std::memory_order_seq_cst) + 1;
    stops->insert_or_assign(app::TimelineStopKey{room_id, conn_id}, StopSwitch(std::move(stop_tx), gen));
  }
  // Unless this subscribe installs its timeline, its switch goes when it answers.
  const EndedSubscription mine{{room_id, conn_id}, gen};
  bool installed = false;
  // Covers each return below, including those of `MVX_TRY`. It holds `installed` by reference, so
  // it sees the final value. The slot's lock lives in inner scopes and is released before this
  // destructor takes the switch map.
  struct ForgetUnlessInstalled {
    app::AppState& state;
    const EndedSubscription& mine;
    const bool& installed;
    ~ForgetUnlessInstalled() {
      if (!installed) forget_stop(state, mine);
    }
  } forget_guard{state, mine, installed};
  {
    std::optional<EndedSubscription> ended;
    {
      // The old timeline is closed before the build, so the slot stays empty meanwhile and a
      // pagination answers that no timeline is active.
      auto slot = MVX_TRY(state.active_timeline.lock(slot_ctx(ctx)));
      ended = close_active(*slot);
    }
    forget_stop(state, ended);
  }

  // The build races the stop switch: a switch that fires (or whose sender is dropped)
  // cancels the build at once.
  const LiveTimings t = live_timings();
  // A child context: cancelling it or reaching its deadline ends the build and leaves the caller's
  // `ctx` alive.
  const Context build_ctx = ctx.with_timeout(t.build_timeout);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto watcher = rt::spawn(
      [rx = stop_rx, build_ctx, fired](const Context& c) mutable {
        Status s = rx.changed(c);
        // Success means the switch changed. Failure while `c` is still live means the sender was
        // dropped, which also counts as a stop. Failure with `c` done is just the abort below or
        // the caller ending.
        if (s.ok() || !c.done()) {
          fired->store(true);
          build_ctx.cancel();
        }
      },
      ctx);
  auto built_r = build_live_timeline(build_ctx, client, nonce, rooms, rid, room_id);
  // The watcher is stopped and joined before `fired` is read. The flag is tested ahead of the
  // result, so a build that finished just as it was stopped is still discarded.
  watcher.abort();
  (void)watcher.join_for(std::chrono::seconds(2));
  if (fired->load()) return make_error(std::string(kCancelledBuilding));
  if (!built_r.ok()) {
    // Only the build's own deadline gets this message; if the caller's context ended too, the
    // build's error is passed on. The default 20000 ms prints as 20, and integer division drops
    // any fraction.
    if (build_ctx.expired() && !ctx.done())
      return make_error(fmt::format("timeout: таймлайн не собрался за {}с (медленная сеть/хранилище)",
                                    t.build_timeout.count() / 1000));
    return std::move(built_r).error();
  }
  Built built = std::move(built_r).value();
  auto first = map_live_items(built.timeline->items(), own, buttons_disabled);

  auto tl = built.timeline;
  follow_late_keys(state);
  // Runs beside the subscribe and its result is ignored, so a slow or failed member fetch neither
  // delays nor fails the answer. Unlike the watcher, neither task is given `ctx`, since both must
  // outlive this command.
  rt::Task<void> profile_task = rt::spawn([tl](const Context& c) {
    (void)tl->fetch_members(c.with_timeout(std::chrono::seconds(30)));
  });
  rt::Task<void> snapshot_task = rt::spawn(
      [tl, changes = std::move(built.changes), room_id, own, buttons_disabled, appp = &app](const Context& c) mutable {
        timeline_snapshot_loop(c, tl, std::move(changes), room_id, own, buttons_disabled, appp);
      });
  std::optional<EndedSubscription> replaced;
  {
    auto slot = state.active_timeline.lock(slot_ctx(ctx));
    // Checked while holding the slot. A newer subscribe or a teardown moves the counter before it
    // locks the slot, so it is either seen here or closes this timeline afterwards. An unsubscribe
    // doesn't move the counter, hence the look at the switch too.
    const bool overtaken = nb::TIMELINE_SUBSCRIBE_GEN.load(std::memory_order_seq_cst) != gen || stop_rx.get();
    if (!slot || overtaken) {
      snapshot_task.abort();
      profile_task.abort();
      return make_error(std::string(kCancelledInstalling));
    }
    // Closing before the assignment stops the tasks of any timeline found in the slot.
    replaced = close_active(**slot);
    **slot = ActiveTimeline{room_id, conn_id, tl, std::move(snapshot_task), std::move(profile_task), gen};
    // From here on the switch belongs to the open subscription, and the guard leaves it in the
    // map.
    installed = true;
  }
  forget_stop(state, replaced);
  OJson out = OJson::array();
  for (const auto& m : first) out.push_back(to_json(m));
  return out;
}

Result<OJson> room_timeline_paginate_back(const Context& ctx, app::AppState& state, const std::string& room_id) {
  auto client = MVX_TRY(session::client_from(state));
  const std::string own = own_user_id(*client);
  // Buttons stay disabled unless the room is found and `buttons_disabled_for` says otherwise; a
  // lookup failure doesn't fail the pagination.
  bool buttons_disabled = true;
  if (auto rid = matrix::RoomId::parse(room_id); rid.ok()) {
    if (auto rooms = rooms_of(ctx, client))
      if (auto room = rooms->room(rid->str())) buttons_disabled = buttons_disabled_for(ctx, *client, *room);
  }
  std::shared_ptr<mt::LiveTimeline> tl;
  {
    auto slot = MVX_TRY(state.active_timeline.lock(slot_ctx(ctx)));
    const auto& active = *slot;
    // Matches by room alone, whichever connection subscribed. The shared pointer keeps the
    // timeline alive if the chat is closed while the page is loading.
    if (active && active->room_id == room_id) tl = active->timeline;
  }
  if (!tl) return make_error(std::string(kNotActive));
  auto page = tl->paginate_backwards(ctx.with_timeout(live_timings().paginate_timeout), kFillPageEvents);
  if (!page.ok()) {
    // A timeout is recognised by the start of the error text, so this depends on the timeline's
    // wording. Other errors pass through unchanged.
    if (page.error().message.starts_with("timeout")) return make_error(std::string(kPaginateTimeout));
    return std::move(page).error();
  }
  OJson rows = OJson::array();
  // Answers the whole loaded list, not just the new page, so the UI can replace its rows.
  for (const auto& m : map_live_items(tl->items(), own, buttons_disabled)) rows.push_back(to_json(m));
  OJson out = OJson::object();
  out["hitStart"] = page->hit_start;
  out["messages"] = std::move(rows);
  return out;
}

void room_timeline_unsubscribe(const Context& ctx, app::AppState& state, const std::string& room_id,
                               const std::optional<std::string>& conn_id) {
  // The subscription ends: its switch fires (a build of this key gives up) and goes.
  if (auto stops = state.timeline_stops.lock(slot_ctx(ctx))) {
    auto it = (*stops)->find(app::TimelineStopKey{room_id, conn_id});
    if (it != (*stops)->end()) {
      // Fires before the entry is erased, so a build waiting on this key is cancelled by an
      // explicit signal.
      it->second.sender.send(true);
      (*stops)->erase(it);
    }
  }
  if (auto slot = state.active_timeline.lock(slot_ctx(ctx))) {
    auto& active = **slot;
    // Both room and connection must match. A late unsubscribe for a chat already left therefore
    // doesn't close the one opened since.
    if (active && active->room_id == room_id && active->conn_id == conn_id) (void)close_active(active);
  }
}

// MORVEX_USE_RLS exactly "0" answers false; otherwise true until the sync engine fell back.
bool timeline_reactive_enabled() { return sync::timeline_reactive_enabled(); }

void teardown_active_timeline(const Context& ctx, app::AppState& state) {
  // Moved before any lock is taken, so a build that finishes during the teardown finds itself
  // overtaken and doesn't install its timeline.
  nb::TIMELINE_SUBSCRIBE_GEN.fetch_add(1, std::memory_order_seq_cst);
  nb::CALL_MEMBER_GEN.fetch_add(1, std::memory_order_seq_cst);
  nb::CALL_STATE_GEN.fetch_add(1, std::memory_order_seq_cst);
  nb::CHANNEL_STATE_WATCH_GEN.fetch_add(1, std::memory_order_seq_cst);
  // Each lock on its own; a teardown must run even when the caller's context has ended.
  const Context c = Context::background().with_timeout(std::chrono::seconds(30));
  (void)ctx;
  // All steps share the single 30-second deadline of `c`. A lock that can't be taken skips its own
  // step, and the following ones are still tried.
  nb::clear_call_members(c, state);
  if (auto slot = state.active_timeline.lock(c)) (void)close_active(**slot);
  if (auto stops = state.timeline_stops.lock(c)) {
    // All switches fire, whatever their room or connection, so every build still registered is
    // told to give up before the map is emptied.
    for (auto& [key, sw] : **stops) sw.sender.send(true);
    (*stops)->clear();
  }
  if (auto sas = state.sas_flow.lock(c)) (*sas).get().reset();
  if (auto req = state.verification_request.lock(c)) (*req).get().reset();
}

}  // namespace mvx::timeline
