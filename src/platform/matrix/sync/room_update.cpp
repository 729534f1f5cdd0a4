#include "platform/matrix/sync/room_update.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace mvx::matrix::sync {

namespace {

bool is_message_like(std::string_view type) {
  return type == "m.room.message" || type == "m.room.encrypted" || type == "m.sticker" || type == "m.poll.start" ||
         type == "org.matrix.msc3381.poll.start" || type == "m.call.invite";
}

bool is_edit(const Json& content) {
  const Json* rel = object_member(content, "m.relates_to");
  return rel && string_member(*rel, "rel_type") == "m.replace";
}

// is_latest_event_candidate over the event's tree.
bool latest_candidate(const Event& ev, const Json& tree) {
  return is_message_like(ev.type()) && !ev.is_state() && !is_edit(event_content(tree)) && !event_is_redacted(tree);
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
    // Events of `recent` met again are ones the server sends once more (a widened timeline, a
    // room sent afresh): counted once, and not handed to the event handlers again.
    std::deque<RecentEvent> before;  // what a fresh or gapped timeline replaces
    if (room.initial || room.limited) before = std::exchange(info.recent, {});
    if (room.initial && options.required_state_covers_encryption) info.encryption_state_synced = true;

    std::optional<std::string> own_membership;
    std::vector<size_t> recent_added;  // indices into update.timeline of the events added to `recent`
    // The entries of `recent` from earlier answers (its front). An event found there again
    // moves to its place among this answer's events.
    size_t earlier = info.recent.size();
    auto remember = [&](const std::string& id, std::string sender, bool counts, size_t at) {
      auto same = [&](const RecentEvent& r) { return r.event_id == id; };
      bool known = false;
      if (earlier > 0) {
        const auto end = info.recent.begin() + static_cast<std::ptrdiff_t>(earlier);
        auto seen = std::find_if(info.recent.begin(), end, same);
        if (seen != end) {
          info.recent.erase(seen);
          --earlier;
          known = true;
        }
      }
      if (!known && !before.empty()) known = std::any_of(before.begin(), before.end(), same);
      if (known) update.known.push_back(at);
      info.recent.push_back({id, std::move(sender), counts});
      recent_added.push_back(at);
      while (info.recent.size() > options.recent_limit) {
        info.recent.pop_front();
        if (earlier > 0) --earlier;
      }
    };
    // The trees of the new events while this room is applied: events kept as text are read
    // through a tree parsed for this alone, so that the events passed on keep only their text.
    const size_t first_new = update.timeline.size();
    std::vector<std::optional<Json>> scratch(room.timeline.size());
    std::vector<const Json*> received_tree, effective_tree;  // by index from first_new
    received_tree.reserve(room.timeline.size());
    effective_tree.reserve(room.timeline.size());
    // The newest candidate for the latest event, copied into `info` once (not once per event).
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t latest_at = kNone;
    auto settle_latest = [&] {
      if (latest_at == kNone) return;
      const TimelineEvent& te = update.timeline[latest_at];
      info.latest_event = *received_tree[latest_at - first_new];
      if (te.decrypted) {
        info.latest_event_decrypted = te.decrypted->json();
      } else {
        info.latest_event_decrypted.reset();
      }
      latest_at = kNone;
    };
    update.timeline.reserve(update.timeline.size() + room.timeline.size());
    for (Event& raw : room.timeline) {
      update.timeline.push_back(resolve(room.room_id, std::move(raw)));  // reserved: never moves
      const size_t at = update.timeline.size() - 1;
      const TimelineEvent& te = update.timeline[at];
      const Json& received = te.event.peek_json(scratch[at - first_new]);
      const Json& effective = te.decrypted ? te.decrypted->json() : received;
      received_tree.push_back(&received);
      effective_tree.push_back(&effective);
      const Event& ev = te.effective();
      if (te.event.is_state()) {
        auto ptr = std::make_shared<const Event>(te.event);
        bool own_join = false;
        if (ptr->type() == "m.room.member" && ptr->state_key() == own) {
          own_membership = string_member(event_content(received), "membership");
          own_join = own_membership == "join" && string_member(received, "sender") == own;
        }
        put_state(info, std::move(ptr));
        // Never unread itself, but a read receipt may sit on it (marking a room read puts it
        // on the room's newest event, whatever its kind). Of the own state events only the
        // join reads what came before it, so only its sender is kept.
        if (auto id = string_member(received, "event_id")) remember(*id, own_join ? own : std::string(), false, at);
      } else {
        if (ev.type() == "m.room.redaction") {
          settle_latest();
          if (auto target = redacted_id(ev)) {
            if (info.latest_event && string_member(*info.latest_event, "event_id") == *target) {
              info.latest_event = redacted_copy(*info.latest_event, ev.json());
              if (info.latest_event_decrypted)
                info.latest_event_decrypted = redacted_copy(*info.latest_event_decrypted, ev.json());
            }
            for (auto& r : info.recent)
              if (r.event_id == *target) r.counts = r.notify = r.highlight = false;
          }
        }
        const bool candidate = latest_candidate(ev, effective);
        if (candidate) latest_at = at;
        if (auto id = string_member(received, "event_id")) {
          const bool counts = candidate && string_member(effective, "sender").value_or("") != own;  // as counts_as_unread()
          remember(*id, string_member(received, "sender").value_or(""), counts, at);
        }
      }
    }
    settle_latest();
    // Required state is the state at the end of the timeline: it wins.
    for (Event& ev : room.required_state) {
      if (!ev.is_state()) continue;
      auto ptr = std::make_shared<const Event>(std::move(ev));
      if (ptr->type() == "m.room.member" && ptr->state_key() == own) {
        std::optional<Json> scratch;  // the event stays as it was kept: its tree is not built for this
        own_membership = string_member(event_content(ptr->peek_json(scratch)), "membership");
      }
      put_state(info, ptr);
      update.state.push_back(std::move(ptr));
    }
    if (own_membership) {
      if (auto m = membership_from_text(*own_membership)) info.membership = *m;
    } else if (info.membership == Membership::Invited && room.initial) {
      info.membership = Membership::Joined;
    }
    if (room.joined_count) info.joined_count = room.joined_count;
    // Push rules, once the room's state is complete for this answer.
    const size_t marked = std::min(recent_added.size(), info.recent.size());
    if (options.push_rules && marked > 0) {
      // The room's context once, its power levels read once: only the sender's level changes.
      std::optional<PushRoomContext> context;
      std::optional<Result<PowerLevels>> levels;
      std::string context_sender;
      for (size_t k = 0; k < marked; ++k) {
        RecentEvent& r = info.recent[info.recent.size() - marked + k];
        const Json& ev = *effective_tree[recent_added[recent_added.size() - marked + k] - first_new];
        if (r.sender == own || event_is_redacted(ev) || member(ev, "state_key")) continue;
        if (!context) {
          levels = info.power_levels();
          context = push_room_context_with(info, own, r.sender, *levels);
          context_sender = r.sender;
        } else if (context_sender != r.sender) {
          context->sender_power_level = *levels ? (*levels)->user_level(r.sender).as_integer() : 0;
          context_sender = r.sender;
        }
        PushActions a = options.push_rules->evaluate(ev, *context);
        r.notify = a.notify;
        r.highlight = a.notify && a.highlight;
      }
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
  std::vector<std::string> own_read;
  for (std::string_view type : {"m.read", "m.read.private"}) {
    for (std::string_view thread : {kUnthreadedReceipt, kMainThreadReceipt}) {
      if (auto r = info.receipt(type, thread, own_user_id)) own_read.push_back(r->event_id);
    }
  }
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
  info.unread_messages = n;
  info.local_notification_count = notify;
  info.local_highlight_count = highlight;
}

}  // namespace mvx::matrix::sync
