/*
 * Builds last-message previews by reading a room's history backwards from the homeserver,
 * decrypting each event and taking the first one that examine() accepts. Edits met on the way are
 * kept in PendingEdits and lend their text to the older message. room_previews() spreads the rooms
 * over a few workers, which share the client, the store and two process-wide memos: rooms whose
 * history was refused and rooms where further pages held nothing to show. A memo entry counts only
 * while the room's recency stamp is the one it was stored with. A reset also moves a generation
 * on, so a fetch begun before it cannot change the refusal memo afterwards.
 */
#include "sync/previews.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/matrix/room_actions.h"
#include "platform/runtime/task.h"
#include "sync/channelsign.h"
#include "sync/event_reading.h"
#include "sync/people.h"
#include "sync/previewpick.h"

namespace mvx::sync {
namespace {

using MJson = matrix::Json;
using Clock = std::chrono::steady_clock;

constexpr size_t kInFlight = 8;
// One room asks for at most 6 + 2 × 30 = 66 events.
constexpr int kFirstPage = 6;
constexpr int kFurtherPage = 30;
constexpr int kFurtherPagesMax = 2;
constexpr auto kForbiddenWindow = std::chrono::seconds(540);
constexpr size_t kForbiddenCap = 512;
constexpr auto kPageDeadline = std::chrono::seconds(20);
constexpr auto kReceiptDeadline = std::chrono::seconds(10);

struct ForbiddenEntry {
  // Compared as an optional: a room without a stamp matches an entry stored without one.
  std::optional<int64_t> stamp;
  Clock::time_point when;
};
std::mutex g_forbidden_mu;
std::map<std::string, ForbiddenEntry, std::less<>> g_forbidden;
// Changed under g_forbidden_mu; atomic because a fetch reads it at its start without that mutex.
std::atomic<uint64_t> g_forbidden_gen{0};

struct BarrenEntry {
  int64_t stamp = 0;
  // Ids of redacted or empty messages found by the long walk. A later fetch loads just the first
  // page and needs them to reject edits of those messages.
  std::vector<std::string> gone;
};
std::mutex g_barren_mu;
std::map<std::string, BarrenEntry, std::less<>> g_barren;

app::Json opt_json(const std::optional<std::string>& v) { return v ? app::Json(*v) : app::Json(nullptr); }

bool is_redacted(const MJson& ev) {
  const MJson* u = matrix::object_member(ev, "unsigned");
  return u && u->contains("redacted_because");
}

// Missing, non-object and empty content all count as none.
bool has_content(const MJson& ev) {
  const MJson* c = matrix::member(ev, "content");
  return c && c->is_object() && !c->empty();
}

// An edit or a reaction that could not be read: nothing of its own to show. (Full mode notes
// such an edit with the others first; it has no text to lend its message.)
bool is_unreadable_relation(const MJson& ev) {
  const MJson* content = matrix::object_member(ev, "content");
  const MJson* rel = content ? matrix::object_member(*content, "m.relates_to") : nullptr;
  return matrix::is_undecryptable_edit_or_reaction(matrix::string_member(ev, "type").value_or(""),
                                                   rel ? matrix::string_member(*rel, "rel_type") : std::nullopt);
}

// Filtering on the server keeps other event types from using up a page's limit.
MJson filter_json() { return MJson{{"types", {"m.room.message", "m.room.encrypted", "m.sticker"}}}; }

struct Page {
  std::vector<MJson> events;
  std::optional<std::string> end;
};

Result<Page> history_page(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, int limit,
                          std::optional<std::string> from) {
  matrix::MessagesOptions opt;
  opt.dir = matrix::Direction::Backward;
  opt.from = std::move(from);
  opt.limit = limit;
  opt.filter = filter_json();
  auto r = MVX_TRY(matrix::get_messages(ctx.with_timeout(kPageDeadline), client, room, opt));
  Page page;
  page.events.reserve(r.chunk.size());
  // The order of the answer is kept, newest first, because examine() depends on meeting an edit
  // before its message.
  for (auto& ev : r.chunk) page.events.push_back(ev.event.json());
  page.end = std::move(r.end);
  return page;
}

// The event as the preview reads it: unchanged unless encrypted, then decrypted when possible.
std::optional<MJson> readable_event(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                   const MJson& raw) {
  if (matrix::string_member(raw, "type") != matrix::kEncryptedEventType) return raw;
  // The decrypted event goes through text to become a matrix::Json. One that is still of the
  // encrypted type gets the placeholder label in examine(); one that gives no JSON is skipped by
  // the caller.
  auto j = decrypted_event_json_opt(ctx, client, room, matrix::dump_json(raw), true);
  if (!j) return std::nullopt;
  auto back = matrix::parse_json(j->dump(), "event");
  if (!back.ok()) return std::nullopt;
  return std::move(back).value();
}

// What one event contributes to the preview. The my_last fields and thread_root are filled only
// when the shown event is the user's own in a chat with a known peer.
struct Shown {
  std::string text;
  int64_t ts = 0;
  std::optional<std::string> event_id;
  std::optional<std::string> utd_event_id;
  std::optional<std::string> utd_session_id;
  bool mine = false;
  int64_t my_last_ts = 0;
  std::optional<std::string> my_last_event_id;
  std::optional<std::string> thread_root;
};

struct RoomView {
  // Borrowed: the room must outlive the view.
  const matrix::sync::Room* room;
  bool group = false;
  bool full = false;
  std::optional<std::string> own;
  // Set in full mode only, and only for a direct chat that comes from no known bridge; it turns on
  // the read-mark lookup.
  std::optional<std::string> peer;
};

// The own user shows as "Вы" ("You"); others by their local display name if clean_display_name()
// accepts it, else by localpart.
std::string sender_name(const RoomView& v, const std::string& sender) {
  if (v.own && *v.own == sender) return "Вы";
  if (matrix::UserId::parse(sender).ok()) {
    if (auto m = v.room->info().member(sender))
      if (auto name = clean_display_name(m->display_name)) return *name;
  }
  return localpart(sender);
}

// Steps 13 to 20: whether this event is shown, and how.
std::optional<Shown> examine(const RoomView& v, previewpick::PendingEdits& edits, const MJson& ev) {
  if (v.full) {
    // Comes before the edit test, so a redacted edit is not noted and lends no text.
    if (is_redacted(ev) || !has_content(ev)) {
      // Lets fallback_event() skip a newer edit, already noted, of this removed message.
      if (auto id = matrix::string_member(ev, "event_id")) edits.gone.insert(*id);
      return std::nullopt;
    }
    if (previewpick::replace_target(ev)) {
      edits.note(ev);
      return std::nullopt;
    }
  }
  Shown s;
  s.ts = previewpick::event_ts(ev);
  s.event_id = matrix::string_member(ev, "event_id");
  const std::string type = matrix::string_member(ev, "type").value_or("");
  const MJson* content = matrix::object_member(ev, "content");
  if (type == "m.sticker") {
    s.text = "🖼️ Стикер";
  } else if (type == matrix::kEncryptedEventType) {
    if (is_redacted(ev) || !has_content(ev)) return std::nullopt;  // deleted, not undecryptable
    if (is_unreadable_relation(ev)) return std::nullopt;
    s.utd_session_id = utd_session_id_of(matrix::member(ev, "content"));
    // The event id is given only together with a session id.
    if (s.utd_session_id && s.event_id) s.utd_event_id = s.event_id;
    s.text = std::string(kEncryptedLabel);
  } else if (type == "m.room.message") {
    const auto msgtype = content ? matrix::string_member(*content, "msgtype") : std::nullopt;
    // Media types are tested before edits, so an edited photo keeps its label instead of showing
    // the edit's text.
    if (msgtype == "m.image") {
      s.text = "📷 Фото";
    } else if (msgtype == "m.video") {
      s.text = "🎥 Видео";
    } else if (msgtype == "m.audio") {
      s.text = "🎤 Аудио";
    } else if (msgtype == "m.file") {
      s.text = "📎 Файл";
    } else if (auto edited = edits.body_for(ev)) {
      s.text = std::move(*edited);
    } else if (content) {
      s.text = matrix::string_member(*content, "body").value_or("");
    }
    // A message without text is passed over and the walk goes on to an older event.
    if (s.text.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::string sender = matrix::string_member(ev, "sender").value_or("");
  // A timestamp below 1 is left out because peer_read_mark() takes a my_last_ts of 0 as no message
  // of mine.
  if (v.peer && s.ts >= 1 && !sender.empty() && v.own && sender == *v.own && s.event_id) {
    s.my_last_ts = s.ts;
    s.my_last_event_id = s.event_id;
    if (content) {
      if (const MJson* rel = matrix::object_member(*content, "m.relates_to")) {
        if (matrix::string_member(*rel, "rel_type") == "m.thread") s.thread_root = matrix::string_member(*rel, "event_id");
      }
    }
  }
  if (v.group) {
    auto pl = v.room->info().power_levels();
    std::optional<bool> personal =
        channelsign::channel_publication_of(pl.ok() ? &pl.value() : nullptr, sender);
    // `personal` has three states; the sender's name is put in front only for a definite true, so
    // false and unknown both leave the text bare.
    if (personal == true) s.text = sender_name(v, sender) + ": " + s.text;
  }
  s.mine = v.own && !sender.empty() && sender == *v.own;
  return s;
}

// The latest origin time found among the events the peer's receipts point to, or 0. It looks at
// the unthreaded receipt first, then at the one of the message's thread, or of the main timeline
// when there is no valid thread root.
int64_t peer_read_mark(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room,
                       const matrix::RoomId& room_id, const std::string& peer, const Shown& s) {
  int64_t hwm = 0;
  if (s.my_last_ts <= 0 || !matrix::UserId::parse(peer).ok()) return 0;
  std::vector<std::string> slots{std::string(matrix::sync::kUnthreadedReceipt)};
  if (s.thread_root && matrix::EventId::parse(*s.thread_root).ok()) {
    slots.push_back(*s.thread_root);
  } else {
    slots.push_back(std::string(matrix::sync::kMainThreadReceipt));
  }
  for (const auto& thread : slots) {
    if (auto receipt = room.info().receipt("m.read", thread, peer)) {
      auto ts = receipt_event_origin_ts(ctx.with_timeout(kReceiptDeadline), client, room_id, receipt->event_id);
      // Clamped before the cast, so a value above INT64_MAX does not turn negative.
      if (ts && static_cast<int64_t>(std::min<uint64_t>(*ts, INT64_MAX)) > hwm)
        hwm = static_cast<int64_t>(std::min<uint64_t>(*ts, INT64_MAX));
    }
    // Stops once the mark covers my message, which saves a request. With my_last_ts 1000 and an
    // unthreaded receipt on an event from 1200, the second slot is not asked and 1200 is returned.
    if (hwm >= s.my_last_ts) break;
  }
  return hwm;
}

bool forbidden_hit(std::string_view room, const std::optional<int64_t>& stamp) {
  std::lock_guard lock(g_forbidden_mu);
  auto it = g_forbidden.find(room);
  if (it == g_forbidden.end() || it->second.stamp != stamp) return false;
  // Whole seconds are compared: an entry still counts at 539.9 s and no longer at 540 s.
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.when) < kForbiddenWindow;
}

void forbidden_remember(const std::string& room, const std::optional<int64_t>& stamp, uint64_t start_gen) {
  std::lock_guard lock(g_forbidden_mu);
  // A reset since the fetch began makes its outcome stale, so it is dropped.
  if (g_forbidden_gen.load() != start_gen) return;
  // At the cap the whole map is emptied instead of choosing an entry to evict; the cost is one
  // more refused request per forgotten room.
  if (g_forbidden.size() >= kForbiddenCap) g_forbidden.clear();
  g_forbidden[room] = ForbiddenEntry{stamp, Clock::now()};
}

void forbidden_forget(std::string_view room, uint64_t start_gen) {
  std::lock_guard lock(g_forbidden_mu);
  // Without this check a fetch from before a reset could remove an entry stored after it.
  if (g_forbidden_gen.load() != start_gen) return;
  if (auto it = g_forbidden.find(room); it != g_forbidden.end()) g_forbidden.erase(it);
}

}  // namespace

app::Json PreviewDto::to_json() const {
  app::Json j = app::Json::object();
  j["id"] = id;
  j["preview"] = preview;
  j["ts"] = ts;
  j["lastEventId"] = opt_json(last_event_id);
  j["utdEventId"] = opt_json(utd_event_id);
  j["utdSessionId"] = opt_json(utd_session_id);
  j["myLastTs"] = my_last_ts;
  j["peerHwmTs"] = peer_hwm_ts;
  j["myLastEventId"] = opt_json(my_last_event_id);
  j["mine"] = mine;
  return j;
}

std::optional<std::string> utd_session_id_of(const MJson* content) {
  if (!content) return std::nullopt;
  return matrix::string_member(*content, "session_id");
}

// Works on events as received, so an encrypted message counts without being decrypted. A page of
// nothing but edits, unreadable relations and removed messages has no candidate and makes the full
// fetch read further.
bool page_has_candidate(const std::vector<MJson>& events) {
  return std::any_of(events.begin(), events.end(), [](const MJson& ev) {
    return ev.is_object() && !is_redacted(ev) && has_content(ev) && !previewpick::replace_target(ev) &&
           !is_unreadable_relation(ev);
  });
}

// Returns nothing for an invalid id, an unknown room, a remembered refusal or a failed first page.
// History that was read but holds nothing to show gives a PreviewDto with an empty text instead.
std::optional<PreviewDto> fetch_preview_inner(const Context& ctx, matrix::Client& client,
                                              const matrix::sync::RoomStore& rooms, std::string_view room_text,
                                              bool full) {
  auto room_id = matrix::RoomId::parse(room_text);
  if (!room_id.ok()) return std::nullopt;
  auto room = rooms.room(room_text);
  if (!room) return std::nullopt;
  const std::string room_key(room_text);

  RoomView v;
  v.room = &*room;
  v.full = full;
  v.group = room->info().active_members_count() > 2;
  if (auto u = client.user_id()) v.own = u->str();
  if (full && v.own && !v.own->empty() && !room->info().is_space() && !room_source(*room)) {
    // dm_peer_user_id() may fall back to the first hero without comparing it with the own id,
    // hence the last test.
    if (auto p = dm_peer_user_id(*room, *v.own); p && !source_from_ids({*p}) && *p != *v.own) v.peer = p;
  }
  const std::optional<int64_t> stamp = room->info().recency_stamp;
  // Taken before the request, so that a reset during it is noticed when the outcome is stored.
  const uint64_t start_gen = g_forbidden_gen.load();

  if (forbidden_hit(room_text, stamp)) return std::nullopt;

  auto first = history_page(ctx, client, *room_id, kFirstPage, std::nullopt);
  if (!first.ok()) {
    const Error& e = first.error();
    // Only this refusal is remembered; after a timeout or another error the next call asks again.
    if (e.kind == ErrorKind::Http && e.http_status == 403 && e.errcode == "M_FORBIDDEN")
      forbidden_remember(room_key, stamp, start_gen);
    return std::nullopt;
  }
  // A readable page proves that an earlier refusal no longer holds.
  forbidden_forget(room_text, start_gen);
  std::vector<MJson> loaded = std::move(first->events);
  std::optional<std::string> end = std::move(first->end);

  std::optional<std::vector<std::string>> barren;
  // Without a stamp there is nothing to tell whether the memo is still current, so it is not
  // consulted.
  if (stamp) {
    std::lock_guard lock(g_barren_mu);
    if (auto it = g_barren.find(room_text); it != g_barren.end() && it->second.stamp == *stamp)
      barren = it->second.gone;
  }
  bool deep = false;
  int further = 0;
  // Reads further only in full mode, and only while nothing loaded so far could be shown. A
  // matching barren memo skips this, since the same walk ended without a result before.
  while (full && !barren && further < kFurtherPagesMax && !loaded.empty() && !page_has_candidate(loaded) && end) {
    auto page = history_page(ctx, client, *room_id, kFurtherPage, end);
    if (!page.ok()) break;
    ++further;
    // Stays true only if further pages were read and none had a candidate; it is what allows the
    // barren memo below.
    deep = true;
    const bool candidate = page_has_candidate(page->events);
    const bool empty = page->events.empty();
    for (auto& ev : page->events) loaded.push_back(std::move(ev));
    end = std::move(page->end);
    if (candidate) {
      deep = false;
      break;
    }
    if (empty) break;
  }

  previewpick::PendingEdits edits;
  // These ids come from pages not loaded this time; without them the fallback could show an edit
  // of a message known to be removed.
  if (barren) edits.gone.insert(barren->begin(), barren->end());
  std::optional<Shown> shown;
  for (const auto& raw : loaded) {
    auto ev = readable_event(ctx, client, *room_id, raw);
    if (!ev) continue;
    // `edits` grows from call to call, so the events must be examined in the loaded order.
    shown = examine(v, edits, *ev);
    if (shown) break;
  }
  if (!shown) {
    // Stored before the fallback is tried: a text borrowed from an edit does not mean that a
    // message was found.
    if (deep && stamp) {
      std::lock_guard lock(g_barren_mu);
      g_barren[room_key] = BarrenEntry{*stamp, std::vector<std::string>(edits.gone.begin(), edits.gone.end())};
    }
    // The fallback passes through examine() too, so it gets the same sender prefix and own-message
    // fields as a real message.
    if (auto fb = edits.fallback_event()) shown = examine(v, edits, *fb);
  }

  PreviewDto dto;
  dto.id = room_key;
  if (!shown) return dto;
  dto.preview = std::move(shown->text);
  dto.ts = shown->ts;
  dto.last_event_id = shown->event_id;
  dto.utd_event_id = shown->utd_event_id;
  dto.utd_session_id = shown->utd_session_id;
  dto.mine = shown->mine;
  dto.my_last_ts = shown->my_last_ts;
  dto.my_last_event_id = shown->my_last_event_id;
  // May wait for the homeserver, once per receipt looked up.
  if (v.peer) dto.peer_hwm_ts = peer_read_mark(ctx, client, *room, *room_id, *v.peer, *shown);
  return dto;
}

// Rooms appear in the order their fetches finish, not in that of room_ids, and those without a
// result are left out. Each entry carries its id, so the caller must match by that.
app::Json room_previews(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms,
                        const std::vector<std::string>& room_ids) {
  std::mutex mu;
  std::vector<PreviewDto> done;
  std::atomic<size_t> next{0};
  auto worker = [&](const Context& wctx) {
    for (;;) {
      // The shared counter hands each index to one worker. After cancellation a worker takes no
      // further room, and the finished previews are still returned.
      const size_t i = next.fetch_add(1);
      if (i >= room_ids.size() || wctx.done()) return;
      auto p = fetch_preview_inner(wctx, client, rooms, room_ids[i], true);
      if (!p) continue;
      std::lock_guard lock(mu);
      done.push_back(std::move(*p));
    }
  };
  // No rooms means no workers and an empty array.
  const size_t workers = std::min(kInFlight, room_ids.size());
  std::vector<rt::Task<void>> tasks;
  tasks.reserve(workers);
  for (size_t w = 0; w < workers; ++w) tasks.push_back(rt::spawn(worker, ctx));
  // Workers end on their own (each request is bounded); wait for them whatever the caller's
  // context says, since they refer to this frame.
  for (auto& t : tasks) (void)t.join(Context::background());
  app::Json out = app::Json::array();
  for (const auto& p : done) out.push_back(p.to_json());
  return out;
}

void preview_memos_reset() {
  {
    std::lock_guard lock(g_forbidden_mu);
    // Moved on under the mutex that forbidden_remember() checks it under: a late writer either
    // stores before the clear or sees the new generation.
    g_forbidden_gen.fetch_add(1);
    g_forbidden.clear();
  }
  std::lock_guard lock(g_barren_mu);
  g_barren.clear();
}

// The next full fetch may then read further pages again even though the room's stamp is unchanged.
void preview_barren_forget(std::string_view room_id) {
  std::lock_guard lock(g_barren_mu);
  if (auto it = g_barren.find(room_id); it != g_barren.end()) g_barren.erase(it);
}

size_t preview_forbidden_size() {
  std::lock_guard lock(g_forbidden_mu);
  return g_forbidden.size();
}

// Aged entries count as well; unlike forbidden_hit() this looks at neither the window nor the
// stamp.
bool preview_forbidden_contains(std::string_view room_id) {
  std::lock_guard lock(g_forbidden_mu);
  return g_forbidden.find(room_id) != g_forbidden.end();
}

bool preview_barren_contains(std::string_view room_id) {
  std::lock_guard lock(g_barren_mu);
  return g_barren.find(room_id) != g_barren.end();
}

// Backdates the entry: with age_s 541 and an equal stamp forbidden_hit() already answers false.
// The cap and the generation are not consulted.
void preview_forbidden_put_aged(const std::string& room_id, std::optional<int64_t> stamp, int age_s) {
  std::lock_guard lock(g_forbidden_mu);
  g_forbidden[room_id] = ForbiddenEntry{stamp, Clock::now() - std::chrono::seconds(age_s)};
}

}  // namespace mvx::sync
