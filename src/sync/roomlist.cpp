#include "sync/roomlist.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/utf8.h"
#include "sync/people.h"
#include "sync/space_children.h"
#include "sync/tags.h"

namespace mvx::sync {
namespace {

using matrix::sync::EncryptionState;
using matrix::sync::Room;

constexpr auto kMemberFetchDeadline = std::chrono::seconds(10);

app::Json opt_text(const std::optional<std::string>& v) { return v ? app::Json(*v) : app::Json(nullptr); }

bool is_user_id(std::string_view text) { return matrix::UserId::parse(text).ok(); }

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

app::Json recency_json(const Room& room) {
  auto stamp = room.info().recency_stamp;
  if (!stamp || *stamp < 0) return nullptr;
  return static_cast<uint64_t>(*stamp);
}

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

// The row helpers read the room's state through its summary: it is made once per snapshot,
// where each read of the state parses the event again.
std::optional<std::string> room_explicit_name(const Room& room) {
  const auto summary = room.summary();
  if (const auto& name = summary->explicit_name) {
    const std::string valid = app::utf8::lossy(*name);
    auto trimmed = app::utf8::trim(valid);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return summary->canonical_alias;
}

std::optional<std::string> room_avatar_url(const Room& room) { return room_avatar_url_with(room, room.heroes()); }

std::optional<std::string> room_avatar_url_with(const Room& room, const std::vector<matrix::sync::RoomHero>& heroes) {
  const auto summary = room.summary();
  if (summary->avatar_url) return summary->avatar_url;
  const auto targets = room.direct_targets();
  const bool named = summary->explicit_name.has_value();
  if (targets.size() != 1 && named) return std::nullopt;
  if (summary->active_members() != 2) return std::nullopt;
  std::optional<std::string> target;
  if (named && targets.size() == 1 && is_user_id(targets[0])) target = targets[0];
  for (const auto& hero : heroes) {
    if (target) {
      if (hero.user_id == *target) return hero.avatar_url;
    } else if (hero.avatar_url) {
      return hero.avatar_url;
    }
  }
  return std::nullopt;
}

ChannelFacts channel_list_facts(const Room& room, bool bridged) {
  ChannelFacts f;
  if (bridged) return f;
  const bool unnamed = !room_explicit_name(room).has_value();
  // The summary's power levels: read once per room value, not on every listing.
  const auto summary = room.summary();
  const bool pair = summary->active_members() == 2;
  if (!pair && !unnamed) return f;
  const std::optional<matrix::sync::PowerLevels>& pl = summary->power_levels;
  if (!pl) {
    f.unknown = pair;
    f.unknown_unnamed = pair && unnamed;
    return f;
  }
  const int64_t m = pl->event_level("m.room.message", false);
  const int64_t e = pl->event_level("m.room.encrypted", false);
  if (pl->users_default < m && pl->users_default < e) {
    f.pair = pair;
    f.unnamed = unnamed;
  }
  return f;
}

std::string channel_list_name(const ChannelFacts& facts, const std::string& name) {
  if (facts.unnamed) return "Канал";
  if (facts.unknown_unnamed) return "Чат";
  return name;
}

std::string room_row_name(const Room& room) {
  const auto summary = room.summary();
  if (!summary->display_name.text.empty()) return summary->display_name.text;
  if (summary->explicit_name) return *summary->explicit_name;
  return room.id();
}

bool is_bridge_notice_room(const Context& ctx, const Room& room, std::string_view own) {
  const int64_t n = room.info().joined_members_count();
  if (n < 1 || n > 4) return false;
  const PeopleConfig cfg = people_config();
  if (cfg.bridge_bot_ids.empty()) return false;  // no bot to find
  auto allowed = [&](const std::string& id) {
    return id == own || contains(cfg.bridge_bot_ids, id) || id == cfg.notice_room_extra_bot_id;
  };
  // A joined member the local state already knows who is neither of those settles it without
  // asking the server for the list.
  for (const auto& id : room.summary()->joined_member_ids)
    if (!allowed(id)) return false;
  auto members = room.joined_members(ctx.with_timeout(kMemberFetchDeadline));
  if (!members.ok() || static_cast<int64_t>(members->size()) != n) return false;
  bool bot = false;
  for (const auto& m : *members) {
    if (m.user_id == own || m.user_id == cfg.notice_room_extra_bot_id) continue;
    if (contains(cfg.bridge_bot_ids, m.user_id)) {
      bot = true;
      continue;
    }
    return false;
  }
  return bot;
}

namespace {

using matrix::sync::RoomInfo;
using matrix::sync::RoomStore;
using Clock = std::chrono::steady_clock;

// A cached "none" of the room-source cache is looked at again after this long (see
// room_source_deep), so rows without a source are made again after it.
constexpr auto kSourcelessRowLife = std::chrono::seconds(300);

// What a row was made from, besides the room's snapshot and the process-wide inputs that
// the cache checks once per call (own user id, people settings, room-source cache).
struct RowInputs {
  std::vector<std::string> direct;  // the room's "m.direct" users
  bool saved = false;
  size_t space_children = 0;
};

struct CachedRow {
  std::weak_ptr<const RoomInfo> snapshot;
  RowInputs inputs;
  uint64_t direct_generation = 0;  // of the "m.direct" snapshot last found to hold inputs.direct
  Clock::time_point made;
  bool sourceless = false;
  // The row's JSON text, shared with answers being joined; null: the room is left out.
  std::shared_ptr<const std::string> text;
};

// The last answer of one room store, whole: while the store shows the same rooms and nothing
// else a row is made from changed, the rows would all be taken from the cache in the same
// order, so the answer is this text again.
struct AnswerMemo {
  uint64_t rooms_generation = 0;
  uint64_t direct_generation = 0;
  std::optional<std::string> saved;
  Clock::time_point until;  // when its first row without a source is to be made again
  std::string text;
};

// The rows made for one room store, reused while nothing they depend on changed.
struct RowCache {
  std::weak_ptr<const RoomStore> rooms;
  std::string own;
  PeopleConfig people;
  uint64_t source_generation = 0;
  std::unordered_map<std::string, CachedRow> rows;
  // The entries the previous call used, by the room's place among the joined rooms (in the
  // store's order, which sync rarely changes): a room whose entry is at its place is found
  // without hashing its id. Entries are dropped only by clearing (counted in `clears`, and
  // emptying this too) or when their snapshot is gone, so the pointers to entries of live
  // snapshots stay good between two clears.
  std::vector<CachedRow*> by_place;
  uint64_t clears = 0;
  std::optional<AnswerMemo> answer;  // dropped with the rows
};

std::mutex g_rows_mu;
std::vector<std::unique_ptr<RowCache>> g_row_caches;

bool same_owner(const std::weak_ptr<const RoomInfo>& a, const std::shared_ptr<const RoomInfo>& b) {
  return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

// The cache of `rooms`. A change of the own user id or of the people settings drops every row;
// a change of the source cache only the rows of the rooms it changed for (a row reads only its
// own room's source), or every row when it was emptied. Either counts as a clear: pointers to
// entries taken before may be gone.
RowCache& row_cache_locked(const RoomStore& rooms, const std::string& own, const PeopleConfig& people,
                           uint64_t source_generation) {
  std::erase_if(g_row_caches, [](const auto& c) { return c->rooms.expired(); });
  auto self = rooms.weak_from_this();
  for (auto& c : g_row_caches) {
    if (c->rooms.owner_before(self) || self.owner_before(c->rooms)) continue;
    if (c->own != own || !(c->people == people)) {
      c->own = own;
      c->people = people;
      c->rows.clear();
    } else if (c->source_generation != source_generation) {
      const RoomSourceChanges changed = room_source_cache_changes_since(c->source_generation);
      if (changed.all) {
        c->rows.clear();
      } else {
        for (const auto& id : changed.room_ids) c->rows.erase(id);
      }
    } else {
      return *c;
    }
    c->source_generation = source_generation;
    c->by_place.clear();
    c->answer.reset();
    ++c->clears;
    return *c;
  }
  g_row_caches.push_back(std::make_unique<RowCache>(RowCache{self, own, people, source_generation, {}, {}, 0, {}}));
  return *g_row_caches.back();
}

// The entry of the room at `place` whose row was made from this very snapshot, else nothing.
CachedRow* fresh_entry_locked(RowCache& cache, size_t place, const Room& room) {
  const auto snapshot = room.snapshot();
  if (place < cache.by_place.size()) {
    CachedRow* e = cache.by_place[place];
    if (e && same_owner(e->snapshot, snapshot)) return e;
  }
  auto it = cache.rows.find(room.id());
  if (it == cache.rows.end() || !same_owner(it->second.snapshot, snapshot)) return nullptr;
  return &it->second;
}

// Whether the row of `e` still stands for inputs it was not made from. The "m.direct" users
// are compared only when "m.direct" changed since they were last found the same.
bool inputs_hold_locked(CachedRow& e, const Room& room, const matrix::sync::DirectRooms& direct, bool saved,
                        size_t space_children, Clock::time_point now) {
  if (e.inputs.saved != saved || e.inputs.space_children != space_children) return false;
  if (e.sourceless && now - e.made >= kSourcelessRowLife) return false;
  if (e.direct_generation != direct.generation) {
    if (e.inputs.direct != direct.of(room.id())) return false;
    e.direct_generation = direct.generation;
  }
  return true;
}

// One row, or nothing when the room is not listed.
std::optional<app::Json> make_row(const Context& ctx, const Room& room, const std::string& own, const RowInputs& in,
                                  std::optional<std::string>& source_out) {
  const auto& info = room.info();
  const auto heroes = room.heroes();
  const auto source = room_source_deep(room, heroes);
  source_out = source;
  app::Json row = app::Json::object();
  if (room.summary()->is_space()) {  // the summary's: it reads the create event once per snapshot
    if (!source) return std::nullopt;
    row["id"] = room.id();
    row["name"] = room_row_name(room);
    row["source"] = opt_text(source);
    row["unread"] = non_negative(info.unread_messages);
    row["notif"] = non_negative(info.unread_notification_count());
    row["mentions"] = non_negative(info.unread_highlight_count());
    row["avatarUrl"] = opt_text(room.summary()->avatar_url);
    row["members"] = in.space_children;
    row["kind"] = "space";
    row["pinned"] = false;
    row["pinOrder"] = nullptr;
    row["archived"] = false;
    row["isLive"] = true;
    row["markedUnread"] = info.marked_unread();
    row["folders"] = app::Json::array();
    row["dmUserId"] = nullptr;
    row["recency"] = recency_json(room);
    return row;
  }
  if (source == "email") return std::nullopt;
  if (is_bridge_notice_room(ctx, room, own)) return std::nullopt;

  const std::string display = room_row_name(room);
  bool pinned = false, archived = false;
  std::optional<double> pin_order;
  app::Json folders = app::Json::array();
  if (auto tags = info.tags(); tags && !tags->empty()) {
    if (auto it = tags->find(std::string(kPinTag)); it != tags->end()) {
      pinned = true;
      if (it->second && std::isfinite(*it->second)) pin_order = it->second;
    }
    archived = tags->contains(std::string(kArchiveTag));
    for (const auto& [name, order] : *tags)
      if (name.starts_with("u.")) folders.push_back(name);
  }
  const auto summary = room.summary();
  const auto& explicit_name = summary->explicit_name;
  const bool is_live = (explicit_name && !explicit_name->empty()) || summary->canonical_alias ||
                       summary->encryption_state == EncryptionState::Encrypted || summary->latest_event_ts ||
                       info.unread_messages != 0;
  const ChannelFacts facts = channel_list_facts(room, source.has_value());
  std::optional<std::string> dm;
  if (!source && !facts.pair && !facts.unknown) dm = dm_peer_user_id(room, own, heroes);
  const std::optional<std::string> avatar =
      (facts.pair || facts.unknown) ? summary->avatar_url : room_avatar_url_with(room, heroes);

  row["id"] = room.id();
  row["name"] = channel_list_name(facts, display);
  row["source"] = opt_text(source);
  row["unread"] = non_negative(info.unread_messages);
  row["notif"] = non_negative(info.unread_notification_count());
  row["mentions"] = non_negative(info.unread_highlight_count());
  row["avatarUrl"] = opt_text(avatar);
  row["members"] = non_negative(summary->active_members());
  row["kind"] = "room";
  row["pinned"] = pinned;
  row["pinOrder"] = pin_order ? app::Json(*pin_order) : app::Json(nullptr);
  row["archived"] = archived;
  row["isLive"] = is_live;
  row["markedUnread"] = info.marked_unread();
  row["folders"] = std::move(folders);
  row["dmUserId"] = opt_text(dm);
  if (facts.pair) row["channelPair"] = true;
  if (facts.unnamed) row["channelUnnamed"] = true;
  if (facts.unknown) row["channelUnknown"] = true;
  if (in.saved) row["saved"] = true;
  row["recency"] = recency_json(room);
  return row;
}

// The JSON text of a row, written as the reply path writes a value; null for no row.
std::shared_ptr<const std::string> row_text(std::optional<app::Json> row) {
  if (!row) return nullptr;
  return std::make_shared<const std::string>(shell::ReplyBody(std::move(*row)).to_text());
}

// The text of the array of the rows there are, in order.
shell::JsonText joined_rows(const std::vector<std::shared_ptr<const std::string>>& rows) {
  size_t size = 2 + rows.size();
  for (const auto& r : rows)
    if (r) size += r->size();
  shell::JsonText out;
  out.text.reserve(size);
  out.text.push_back('[');
  for (const auto& r : rows) {
    if (!r) continue;
    if (out.text.size() > 1) out.text.push_back(',');
    out.text.append(*r);
  }
  out.text.push_back(']');
  return out;
}

std::mutex& saved_room_hook_mu() {
  static std::mutex m;
  return m;
}

SavedRoomHook& saved_room_hook() {
  static SavedRoomHook hook;
  return hook;
}

std::optional<std::string> saved_room_of(const matrix::sync::RoomStore& rooms, uint64_t nonce) {
  SavedRoomHook hook;
  {
    std::lock_guard g(saved_room_hook_mu());
    hook = saved_room_hook();
  }
  if (!hook) return std::nullopt;
  return hook(rooms, nonce);
}

}  // namespace

void set_saved_room_hook(SavedRoomHook hook) {
  std::lock_guard g(saved_room_hook_mu());
  saved_room_hook() = std::move(hook);
}

// Rows are made from a room's snapshot and a few inputs from outside it, and kept per room
// store as their JSON text: a room whose snapshot (sync replaces it on every change),
// "m.direct" entry, saved flag, child count or room-source entry changed gets a new row; a
// change of the own user id or the people settings makes every row again. The answer is the
// rows' texts joined; each text is shared, so the join needs no lock.
shell::JsonText list_rooms(const Context& ctx, const matrix::sync::RoomStore& rooms, uint64_t nonce) {
  const auto saved = saved_room_of(rooms, nonce);

  // Read before the rooms: an answer kept under it is never newer than the rooms it shows.
  const uint64_t rooms_generation = rooms.rooms_generation();
  const auto direct = rooms.direct_rooms();
  const std::string own = rooms.own_user_id();
  const PeopleConfig people = people_config();
  const auto now = room_source_now();
  {
    std::lock_guard lock(g_rows_mu);
    auto& cache = row_cache_locked(rooms, own, people, room_source_cache_generation());
    const auto& a = cache.answer;
    if (a && a->rooms_generation == rooms_generation && a->direct_generation == direct->generation &&
        a->saved == saved && now < a->until)
      return shell::JsonText{a->text};
  }

  const std::vector<Room> joined = rooms.joined_rooms();  // ascending room id
  // The places of the rooms by newest activity first (ties keep the store's order).
  std::vector<uint32_t> order(joined.size());
  std::vector<int64_t> stamp(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    order[i] = static_cast<uint32_t>(i);
    stamp[i] = joined[i].info().recency_stamp.value_or(0);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return stamp[a] > stamp[b]; });

  // Whether each room is a space, from its summary (kept with its snapshot).
  std::vector<char> is_space(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) is_space[i] = joined[i].info().summary(own)->is_space();

  std::unordered_map<std::string, size_t> space_child_count;
  std::unordered_set<std::string> bridged_space_children;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (!is_space[i] || !room_source_deep(joined[i])) continue;
    auto children = space_child_ids(joined[i].info());
    space_child_count[joined[i].id()] = children.size();
    for (auto& c : children) bridged_space_children.insert(std::move(c));
  }

  // The listed rooms by their place in `joined`, newest first. Rows still good are taken from
  // the cache; the others are made outside its lock (making one may fetch a member list).
  std::vector<uint32_t> listed;
  listed.reserve(joined.size());
  for (uint32_t p : order)
    if (is_space[p] || bridged_space_children.empty() || !bridged_space_children.contains(joined[p].id()))
      listed.push_back(p);
  std::vector<std::shared_ptr<const std::string>> rows(listed.size());
  std::vector<size_t> to_make;
  std::vector<CachedRow*> entries(joined.size(), nullptr);
  auto is_saved = [&](const Room& room) { return saved && *saved == room.id(); };
  auto children_of = [&](const Room& room) -> size_t {
    if (space_child_count.empty()) return 0;
    auto c = space_child_count.find(room.id());
    return c == space_child_count.end() ? 0 : c->second;
  };
  uint64_t clears = 0;
  uint64_t source_generation = 0;
  Clock::time_point until = Clock::time_point::max();  // of the answer: see AnswerMemo
  {
    std::lock_guard lock(g_rows_mu);
    source_generation = room_source_cache_generation();
    auto& cache = row_cache_locked(rooms, own, people, source_generation);
    clears = cache.clears;
    for (size_t i = 0; i < listed.size(); ++i) {
      const Room& room = joined[listed[i]];
      CachedRow* e = fresh_entry_locked(cache, listed[i], room);
      if (e && inputs_hold_locked(*e, room, *direct, is_saved(room), children_of(room), now)) {
        entries[listed[i]] = e;
        rows[i] = e->text;
        if (e->sourceless) until = std::min(until, e->made + kSourcelessRowLife);
      } else {
        to_make.push_back(i);
      }
    }
    if (to_make.empty()) cache.by_place = entries;
  }
  std::vector<CachedRow> made;
  made.reserve(to_make.size());
  for (size_t i : to_make) {
    const Room& room = joined[listed[i]];
    RowInputs in{direct->of(room.id()), is_saved(room), children_of(room)};
    std::optional<std::string> source;
    rows[i] = row_text(make_row(ctx, room, own, in, source));
    made.push_back(CachedRow{room.snapshot(), std::move(in), direct->generation, now, !source, rows[i]});
    if (!source) until = std::min(until, now + kSourcelessRowLife);
  }
  if (!made.empty()) {
    std::lock_guard lock(g_rows_mu);
    auto& cache = row_cache_locked(rooms, own, people, room_source_cache_generation());
    if (cache.clears != clears) std::fill(entries.begin(), entries.end(), nullptr);  // gone with the clear
    for (size_t k = 0; k < to_make.size(); ++k) {
      const uint32_t p = listed[to_make[k]];
      CachedRow& e = cache.rows[joined[p].id()];
      e = std::move(made[k]);
      entries[p] = &e;
    }
    if (cache.rows.size() > 2 * joined.size() + 64)
      std::erase_if(cache.rows, [](const auto& kv) { return kv.second.snapshot.expired(); });
    cache.by_place = std::move(entries);
  }

  shell::JsonText answer = joined_rows(rows);
  {
    // Kept only while every row of it is in the cache as it was used, under the inputs it was
    // made from.
    std::lock_guard lock(g_rows_mu);
    auto& cache = row_cache_locked(rooms, own, people, room_source_cache_generation());
    if (cache.clears == clears && room_source_cache_generation() == source_generation)
      cache.answer = AnswerMemo{rooms_generation, direct->generation, saved, until, answer.text};
  }
  return answer;
}

}  // namespace mvx::sync
