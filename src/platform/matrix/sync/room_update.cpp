#include "platform/matrix/sync/room_update.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "platform/matrix/json_view.h"

namespace mvx::matrix::sync {

namespace {

bool is_message_like(std::string_view type) {
  return type == "m.room.message" || type == "m.room.encrypted" || type == "m.sticker" || type == "m.poll.start" ||
         type == "org.matrix.msc3381.poll.start" || type == "m.call.invite";
}

// An edit, or an edit or reaction that could not be read: neither is a message of its own.
bool is_folded(std::string_view type, const Json& content) {
  const Json* rel = object_member(content, "m.relates_to");
  const auto rel_type = rel ? string_member(*rel, "rel_type") : std::nullopt;
  return rel_type == "m.replace" || is_undecryptable_edit_or_reaction(type, rel_type);
}

// is_latest_event_candidate over the event's tree.
bool latest_candidate(const Event& ev, const Json& tree) {
  return is_message_like(ev.type()) && !ev.is_state() && !is_folded(ev.type(), event_content(tree)) &&
         !event_is_redacted(tree);
}

// event_is_redacted, and latest_candidate, over a view of the event.
bool view_is_redacted(const JsonView& ev) {
  const JsonView u = ev.get("unsigned");
  return u.is_object() && u.get("redacted_because").is_object();
}
bool latest_candidate(const Event& ev, const JsonView& view) {
  if (!is_message_like(ev.type()) || ev.is_state() || view_is_redacted(view)) return false;
  const JsonView rel = view.get("content").get("m.relates_to");
  if (!rel.is_object()) return true;
  const auto rel_type = rel.get("rel_type").str();
  return !(rel_type == "m.replace" || is_undecryptable_edit_or_reaction(ev.type(), rel_type));
}

// An edit or reaction that could not be read: it notifies no more than it counts as unread.
bool undecryptable_relation(const Event& ev, const JsonView& view) {
  const JsonView rel = view.get("content").get("m.relates_to");
  return rel.is_object() && is_undecryptable_edit_or_reaction(ev.type(), rel.get("rel_type").str());
}

// The event id a redaction names: content.redacts (newer room versions) or top-level redacts.
std::optional<std::string> redacted_id(const Event& redaction) {
  if (auto id = string_member(redaction.content(), "redacts")) return id;
  return string_member(redaction.json(), "redacts");
}

void put_state(RoomInfo& info, EventPtr ev) {
  auto key = ev->state_key();
  if (!key) return;
  info.state[ev->type()][*key] = std::move(ev);
}

Json redacted_copy(const Json& ev, const Json& redaction) {
  Json out = ev;
  out["content"] = Json::object();
  if (!out.contains("unsigned") || !out["unsigned"].is_object()) out["unsigned"] = Json::object();
  out["unsigned"]["redacted_because"] = redaction;
  return out;
}

// The events the own read receipts name (public and private, unthreaded and main thread).
std::vector<std::string> own_read_event_ids(const RoomInfo& info, std::string_view own_user_id) {
  std::vector<std::string> ids;
  for (std::string_view type : {"m.read", "m.read.private"}) {
    for (std::string_view thread : {kUnthreadedReceipt, kMainThreadReceipt}) {
      if (auto r = info.receipt(type, thread, own_user_id)) ids.push_back(r->event_id);
    }
  }
  return ids;
}

// Keeps `recent` within its bounds, by the role of each entry rather than its kind. The entries
// that count, notify or highlight, and the read points (the own events, the own join), are one
// class; every other entry, state or not (a reaction, an edit, a beacon, a member event), is
// kept only as a place a receipt may name, and is the other class. Each class holds at most
// `limit` entries, so that no flood of the second kind ever pushes an unread message out.
// When the first class is too full its oldest entries go (with whatever is older still). When
// only the second is, its oldest entry goes alone, together with everything before it when a
// receipt of ours names it (what came before is read): what stays is read as it was.
class RecentBounds {
 public:
  RecentBounds(const std::deque<RecentEvent>& recent, size_t limit, std::string_view own) : m_limit(limit), m_own(own) {
    for (const auto& r : recent) ++(keeps(r) ? m_kept : m_places);
  }
  // Clears the marks of the entry `event_id` (a redaction came for it).
  void unmark(std::deque<RecentEvent>& recent, std::string_view event_id) {
    for (size_t i = 0; i < recent.size(); ++i) {
      if (recent[i].event_id != event_id) continue;
      RecentEvent r = take(recent, i);
      r.counts = r.notify = r.highlight = false;
      insert(recent, i, std::move(r));
    }
  }
  // An entry of the first class.
  bool keeps(const RecentEvent& r) const { return r.counts || r.notify || r.highlight || r.sender == m_own; }
  void insert(std::deque<RecentEvent>& recent, size_t at, RecentEvent entry) {
    ++(keeps(entry) ? m_kept : m_places);
    recent.insert(recent.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  }
  RecentEvent take(std::deque<RecentEvent>& recent, size_t at) {
    RecentEvent out = std::move(recent[at]);
    --(keeps(out) ? m_kept : m_places);
    recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  }
  template <class Reads>
  void trim(std::deque<RecentEvent>& recent, const Reads& reads) {
    while (!recent.empty() && (m_kept > m_limit || (m_places > m_limit && !keeps(recent.front())))) take(recent, 0);
    while (m_places > m_limit) {
      const auto first = std::find_if(recent.begin(), recent.end(), [&](const RecentEvent& r) { return !keeps(r); });
      const auto at = static_cast<size_t>(first - recent.begin());
      if (reads(*first)) {
        for (size_t k = 0; k <= at; ++k) take(recent, 0);
      } else {
        take(recent, at);
      }
    }
  }

 private:
  size_t m_limit;
  std::string_view m_own;
  size_t m_kept = 0;
  size_t m_places = 0;
};

}  // namespace

bool is_latest_event_candidate(const Event& effective) { return latest_candidate(effective, effective.json()); }

namespace {

PushRoomContext push_room_context_with(const RoomInfo& info, std::string_view own_user_id, std::string_view sender,
                                       const Result<PowerLevels>& levels) {
  PushRoomContext c;
  c.room_id = info.room_id;
  c.member_count = info.joined_members_count();
  if (auto me = info.member(own_user_id); me && me->display_name) c.own_display_name = *me->display_name;
  if (levels) {
    c.sender_power_level = levels->user_level(sender).as_integer();
    c.notification_power_levels["room"] = levels->notifications_room;
  }
  return c;
}

}  // namespace

PushRoomContext push_room_context(const RoomInfo& info, std::string_view own_user_id, std::string_view sender) {
  return push_room_context_with(info, own_user_id, sender, info.power_levels());
}

bool counts_as_unread(const Event& effective, std::string_view own_user_id) {
  if (!is_latest_event_candidate(effective)) return false;
  return effective.sender().value_or("") != own_user_id;
}

void apply_room(RoomInfo& info, SlidingSyncRoom&& room, const ApplyOptions& options, const EventResolver& resolve,
                RoomUpdate& update) {
  const std::string& own = options.own_user_id;
  if (info.room_id.empty()) info.room_id = room.room_id.str();
  update.initial = room.initial;
  update.limited = room.limited;
  update.prev_batch = room.prev_batch;

  if (room.invite_state) {
    info.membership = Membership::Invited;
    info.state.clear();
    info.stripped_state = true;
    info.members_synced = false;
    for (Event& ev : *room.invite_state) {
      if (!ev.is_state()) continue;
      auto ptr = std::make_shared<const Event>(std::move(ev));
      put_state(info, ptr);
      update.state.push_back(std::move(ptr));
    }
  } else {
    if (info.stripped_state) {
      info.state.clear();
      info.stripped_state = false;
      if (info.membership == Membership::Invited) info.membership = Membership::Joined;
    }
    if (room.initial && options.required_state_covers_encryption) info.encryption_state_synced = true;

    std::optional<std::string> own_membership;
    // The membership of the own member event kept before each own member event of this answer
    // (the stored one, then the answer's own), for the membership it replaced when the event's
    // "unsigned" does not say.
    std::optional<std::string> own_before;
    if (const Event* m = info.state_event("m.room.member", own)) own_before = content_string(*m, "membership");
    const std::vector<std::string> own_read = own_read_event_ids(info, own);
    // Every answer is merged into `recent`, whatever kind it is. The server sends events once
    // more when it widens a room's timeline (the open room), sends a room afresh (a new
    // connection, or one it expired) or after a gap: an event met again is the same entry, with
    // its marks, and is not handed to the event handlers again; it moves to its place among this
    // answer's events, at the end. Events new to the room that come before the first event met
    // again are older than it (the window reaches back past what is kept): they go where that
    // event stood. With none met again (news, or a real gap) the answer goes after everything
    // kept. So the entries older than the answer stay with their counts, and what the receipts
    // and the own events read stays read.
    const bool kept_before = !info.recent.empty();
    RecentBounds bounds(info.recent, options.recent_limit, own);
    std::vector<RecentEvent> ahead;  // new events before the first event met again
    bool met_again = false;
    std::optional<std::string> first_id;
    auto remember = [&](RecentEvent entry, size_t at, bool redacted) {
      if (!first_id) first_id = entry.event_id;
      const auto seen = std::find_if(info.recent.begin(), info.recent.end(),
                                     [&](const RecentEvent& r) { return r.event_id == entry.event_id; });
      if (seen == info.recent.end()) {
        if (met_again) {
          bounds.insert(info.recent, info.recent.size(), std::move(entry));
        } else {
          ahead.push_back(std::move(entry));
        }
        return;
      }
      update.known.push_back(at);
      size_t k = static_cast<size_t>(seen - info.recent.begin());
      RecentEvent kept = bounds.take(info.recent, k);
      if (redacted) kept.counts = kept.notify = kept.highlight = false;
      if (!met_again) {
        for (auto& a : ahead) bounds.insert(info.recent, k++, std::move(a));
        ahead.clear();
        met_again = true;
      }
      bounds.insert(info.recent, info.recent.size(), std::move(kept));
    };
    // The new events are read through views of their parsed text (or their trees): the events
    // passed on keep only their text, and no tree is built for them here but the latest
    // event's. First the state: the push rules read the room as it stands after this answer.
    const size_t first_new = update.timeline.size();
    update.timeline.reserve(update.timeline.size() + room.timeline.size());
    for (Event& raw : room.timeline) {
      update.timeline.push_back(resolve(room.room_id, std::move(raw)));  // reserved: never moves
      const TimelineEvent& te = update.timeline.back();
      if (te.event.is_state()) put_state(info, std::make_shared<const Event>(te.event));
    }
    // Required state is the state at the end of the timeline: it wins.
    std::optional<std::string> required_membership;
    for (Event& ev : room.required_state) {
      if (!ev.is_state()) continue;
      auto ptr = std::make_shared<const Event>(std::move(ev));
      if (ptr->type() == "m.room.member" && ptr->state_key() == own)
        required_membership = content_string(*ptr, "membership");
      put_state(info, ptr);
      update.state.push_back(std::move(ptr));
    }
    if (room.joined_count) info.joined_count = room.joined_count;

    // The room's push context once, its power levels read once: only the sender's level changes.
    std::optional<PushRoomContext> context;
    std::optional<Result<PowerLevels>> levels;
    std::string context_sender;
    auto push_actions = [&](const JsonView& ev, const std::string& sender) {
      if (!context) {
        levels = info.power_levels();
        context = push_room_context_with(info, own, sender, *levels);
        context_sender = sender;
      } else if (context_sender != sender) {
        context->sender_power_level = *levels ? (*levels)->user_level(sender).as_integer() : 0;
        context_sender = sender;
      }
      return options.push_rules->evaluate_view(ev, *context);
    };

    // The newest candidate for the latest event, copied into `info` once (not once per event).
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t latest_at = kNone;
    auto settle_latest = [&] {
      if (latest_at == kNone) return;
      const TimelineEvent& te = update.timeline[latest_at];
      std::optional<Json> scratch;
      const Json& tree = te.event.peek_json(scratch);
      info.latest_event = scratch ? std::move(*scratch) : tree;
      if (te.decrypted) {
        info.latest_event_decrypted = te.decrypted->json();
      } else {
        info.latest_event_decrypted.reset();
      }
      latest_at = kNone;
    };
    // One parse of each event's text; a decrypted event kept as text has a parser of its own.
    thread_local JsonViewParser received_parser, decrypted_parser;
    for (size_t at = first_new; at < update.timeline.size(); ++at) {
      const TimelineEvent& te = update.timeline[at];
      const JsonView received = te.event.peek_view(received_parser);
      const JsonView effective = te.decrypted ? te.decrypted->peek_view(decrypted_parser) : received;
      const auto event_id = received.get("event_id").str();
      RecentEvent entry;  // as `recent` keeps it
      if (event_id) entry.event_id = std::string(*event_id);
      if (te.event.is_state()) {
        entry.state = true;
        bool own_join = false;
        if (te.event.type() == "m.room.member" && te.event.state_key() == own) {
          const auto membership = received.get("content").get("membership").str();
          // A join reads what came before it only when it changes the membership: a profile
          // change (join to join) does not.
          // Without "unsigned" the kept one says; when the kept one is this very event, sent
          // once more, it changes nothing now.
          std::optional<std::string> prev;
          const JsonView prev_content = received.get("unsigned").get("prev_content");
          if (prev_content.is_object()) {
            if (auto p = prev_content.get("membership").str()) prev = std::string(*p);
          } else {
            prev = own_before;
          }
          own_membership = membership ? std::optional<std::string>(*membership) : std::nullopt;
          own_join = membership == "join" && received.get("sender").str() == own && prev != "join";
          own_before = own_membership;
        }
        // Never unread itself, but a read receipt may sit on it (marking a room read puts it
        // on the room's newest event, whatever its kind). Of the own state events only the
        // join reads what came before it, so only its sender is kept. Someone else's may
        // notify (a tombstone, a call that rings us): the push rules say, as for a message.
        if (own_join) entry.sender = own;
        const auto sender = received.get("sender").str().value_or("");
        if (options.push_rules && event_id && sender != own && !view_is_redacted(received)) {
          const PushActions a = push_actions(received, std::string(sender));
          entry.notify = a.notify;
          entry.highlight = a.notify && a.highlight;
        }
      } else {
        const Event& ev = te.effective();
        if (ev.type() == "m.room.redaction") {
          settle_latest();
          if (auto target = redacted_id(ev)) {
            if (info.latest_event && string_member(*info.latest_event, "event_id") == *target) {
              info.latest_event = redacted_copy(*info.latest_event, ev.json());
              if (info.latest_event_decrypted)
                info.latest_event_decrypted = redacted_copy(*info.latest_event_decrypted, ev.json());
            }
            bounds.unmark(info.recent, *target);
            for (auto& a : ahead)
              if (a.event_id == *target) a.counts = a.notify = a.highlight = false;
          }
        }
        const bool candidate = latest_candidate(ev, effective);
        if (candidate) latest_at = at;
        entry.sender = std::string(received.get("sender").str().value_or(""));
        entry.counts = candidate && effective.get("sender").str().value_or("") != own;  // as counts_as_unread()
        if (options.push_rules && event_id && entry.sender != own && !view_is_redacted(effective) &&
            !effective.get("state_key").present() && !undecryptable_relation(ev, effective)) {
          const PushActions a = push_actions(effective, entry.sender);
          entry.notify = a.notify;
          entry.highlight = a.notify && a.highlight;
        }
      }
      if (event_id) remember(std::move(entry), at, view_is_redacted(received) || view_is_redacted(effective));
    }
    settle_latest();
    // Nothing was met again: news, or a gap before this answer. Either way the answer goes on
    // top of what is kept.
    const bool gap = room.limited && kept_before && !met_again && !ahead.empty();
    for (auto& a : ahead) bounds.insert(info.recent, info.recent.size(), std::move(a));
    bounds.trim(info.recent, [&](const RecentEvent& r) {
      return r.sender == own || std::find(own_read.begin(), own_read.end(), r.event_id) != own_read.end();
    });
    // The events of a gap are unknown here. A server that counts for itself (its count is not
    // zero) knows them: the count goes by the larger of its count and the local one, until a
    // read point after the gap.
    if (gap && room.notification_count.value_or(0) > 0) {
      info.gap_after = first_id;
      info.gap_unread = 0;
      recompute_unread(info, own);
      info.gap_unread = std::max<int64_t>(*room.notification_count - info.unread_messages, 0);
      if (info.gap_unread == 0) info.gap_after.reset();
    }
    if (required_membership) own_membership = std::move(required_membership);
    if (own_membership) {
      if (auto m = membership_from_text(*own_membership)) info.membership = *m;
    } else if (info.membership == Membership::Invited && room.initial) {
      info.membership = Membership::Joined;
    }
  }

  if (room.heroes) {
    std::vector<RoomHero> heroes;
    for (auto& h : *room.heroes) heroes.push_back({std::move(h.user_id), std::move(h.display_name), std::move(h.avatar_url)});
    info.heroes = std::move(heroes);
  } else if (room.initial) {
    info.heroes.reset();
  }
  if (room.joined_count) info.joined_count = room.joined_count;
  if (room.invited_count) info.invited_count = room.invited_count;
  if (room.notification_count) info.notification_count = std::max<int64_t>(*room.notification_count, 0);
  if (room.highlight_count) info.highlight_count = std::max<int64_t>(*room.highlight_count, 0);
  if (room.bump_stamp) info.recency_stamp = room.bump_stamp;
  if (room.prev_batch) info.prev_batch = room.prev_batch;
  update.membership = info.membership;
}

void apply_room_account_data(RoomInfo& info, const std::vector<Event>& events) {
  for (const Event& ev : events) info.account_data[ev.type()] = ev.content();
}

void apply_receipts(RoomInfo& info, const Event& receipt_event) {
  const Json& content = receipt_event.content();
  for (auto e = content.begin(); e != content.end(); ++e) {
    if (!e.value().is_object()) continue;
    for (auto t = e.value().begin(); t != e.value().end(); ++t) {
      if (!t.value().is_object()) continue;
      for (auto u = t.value().begin(); u != t.value().end(); ++u) {
        if (!u.value().is_object()) continue;
        std::string thread = string_member(u.value(), "thread_id").value_or(std::string(kUnthreadedReceipt));
        info.receipts[t.key()][thread][u.key()] = Receipt{e.key(), int_member(u.value(), "ts")};
      }
    }
  }
}

void recompute_unread(RoomInfo& info, std::string_view own_user_id) {
  const std::vector<std::string> own_read = own_read_event_ids(info, own_user_id);
  size_t start = 0;  // first index that may be unread
  for (size_t i = info.recent.size(); i-- > 0;) {
    const auto& r = info.recent[i];
    if (r.sender == own_user_id ||
        std::find(own_read.begin(), own_read.end(), r.event_id) != own_read.end()) {
      start = i + 1;
      break;
    }
  }
  int64_t n = 0, notify = 0, highlight = 0;
  for (size_t i = start; i < info.recent.size(); ++i) {
    const auto& r = info.recent[i];
    n += r.counts;
    notify += r.notify;
    highlight += r.highlight;
  }
  // What the server counted in a gap, while nothing after the gap read it.
  if (info.gap_after) {
    const auto g = std::find_if(info.recent.begin(), info.recent.end(),
                                [&](const RecentEvent& r) { return r.event_id == *info.gap_after; });
    const bool unread = g == info.recent.end() ? start == 0 : start <= static_cast<size_t>(g - info.recent.begin());
    if (unread) {
      n += info.gap_unread;
    } else {
      info.gap_after.reset();
      info.gap_unread = 0;
    }
  }
  info.unread_messages = n;
  info.local_notification_count = notify;
  info.local_highlight_count = highlight;
}

}  // namespace mvx::matrix::sync
