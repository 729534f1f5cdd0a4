#include "sync/roomlist.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/utf8.h"
#include "saved/saved_memo.h"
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

std::optional<std::string> room_explicit_name(const Room& room) {
  if (auto name = room.info().explicit_name()) {
    const std::string valid = app::utf8::lossy(*name);
    auto trimmed = app::utf8::trim(valid);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return room.info().canonical_alias();
}

std::optional<std::string> room_avatar_url(const Room& room) { return room_avatar_url_with(room, room.heroes()); }

std::optional<std::string> room_avatar_url_with(const Room& room, const std::vector<matrix::sync::RoomHero>& heroes) {
  const auto& info = room.info();
  if (auto own = info.avatar_url()) return own;
  const auto targets = room.direct_targets();
  const bool named = info.explicit_name().has_value();
  if (targets.size() != 1 && named) return std::nullopt;
  if (info.active_members_count() != 2) return std::nullopt;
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
  const bool pair = room.info().active_members_count() == 2;
  if (!pair && !unnamed) return f;
  auto pl = room.info().power_levels();
  if (!pl.ok()) {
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
  auto dn = room.display_name();
  if (!dn.text.empty()) return dn.text;
  if (auto name = room.info().explicit_name()) return *name;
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
  for (const auto& m : room.info().members_with("join"))
    if (!allowed(m.user_id)) return false;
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
  bool operator==(const RowInputs&) const = default;
};

struct CachedRow {
  std::weak_ptr<const RoomInfo> snapshot;
  RowInputs inputs;
  Clock::time_point made;
  bool sourceless = false;
  std::optional<app::Json> row;  // nothing: the room is left out of the list
};

// The rows made for one room store, reused while nothing they depend on changed.
struct RowCache {
  std::weak_ptr<const RoomStore> rooms;
  std::string own;
  PeopleConfig people;
  uint64_t source_generation = 0;
  std::unordered_map<std::string, CachedRow> rows;
};

std::mutex g_rows_mu;
std::vector<RowCache> g_row_caches;

bool same_owner(const std::weak_ptr<const RoomInfo>& a, const std::shared_ptr<const RoomInfo>& b) {
  return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

// The cache of `rooms`, emptied when an input of every row changed.
RowCache& row_cache_locked(const RoomStore& rooms, const std::string& own, const PeopleConfig& people,
                           uint64_t source_generation) {
  std::erase_if(g_row_caches, [](const RowCache& c) { return c.rooms.expired(); });
  auto self = rooms.weak_from_this();
  RowCache* cache = nullptr;
  for (auto& c : g_row_caches)
    if (!c.rooms.owner_before(self) && !self.owner_before(c.rooms)) cache = &c;
  if (!cache) {
    g_row_caches.push_back(RowCache{self, own, people, source_generation, {}});
    return g_row_caches.back();
  }
  if (cache->own != own || !(cache->people == people) || cache->source_generation != source_generation) {
    cache->own = own;
    cache->people = people;
    cache->source_generation = source_generation;
    cache->rows.clear();
  }
  return *cache;
}

// One row, or nothing when the room is not listed.
std::optional<app::Json> make_row(const Context& ctx, const Room& room, const std::string& own, const RowInputs& in,
                                  std::optional<std::string>& source_out) {
  const auto& info = room.info();
  const auto heroes = room.heroes();
  const auto source = room_source_deep(room, heroes);
  source_out = source;
  app::Json row = app::Json::object();
  if (info.is_space()) {
    if (!source) return std::nullopt;
    row["id"] = room.id();
    row["name"] = room_row_name(room);
    row["source"] = opt_text(source);
    row["unread"] = non_negative(info.unread_messages);
    row["notif"] = non_negative(info.unread_notification_count());
    row["mentions"] = non_negative(info.unread_highlight_count());
    row["avatarUrl"] = opt_text(info.avatar_url());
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
  const bool is_live = (info.explicit_name() && !info.explicit_name()->empty()) || info.canonical_alias() ||
                       info.encryption_state() == EncryptionState::Encrypted || info.latest_event_ts() ||
                       info.unread_messages != 0;
  const ChannelFacts facts = channel_list_facts(room, source.has_value());
  std::optional<std::string> dm;
  if (!source && !facts.pair && !facts.unknown) dm = dm_peer_user_id(room, own, heroes);
  const std::optional<std::string> avatar = (facts.pair || facts.unknown) ? info.avatar_url() : room_avatar_url_with(room, heroes);

  row["id"] = room.id();
  row["name"] = channel_list_name(facts, display);
  row["source"] = opt_text(source);
  row["unread"] = non_negative(info.unread_messages);
  row["notif"] = non_negative(info.unread_notification_count());
  row["mentions"] = non_negative(info.unread_highlight_count());
  row["avatarUrl"] = opt_text(avatar);
  row["members"] = non_negative(info.active_members_count());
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

}  // namespace

// Rows are made from a room's snapshot and a few inputs from outside it, and kept per room
// store: a room whose snapshot (sync replaces it on every change), "m.direct" entry, saved
// flag or child count changed gets a new row; a change of the own user id, the people
// settings or the room-source cache makes every row again.
app::Json list_rooms(const Context& ctx, const matrix::sync::RoomStore& rooms, uint64_t nonce) {
  const auto saved = saved::saved_row_room(saved::saved_room_pointer_from_store(rooms), saved::memo_room(nonce));

  std::vector<Room> sorted = rooms.joined_rooms();
  std::stable_sort(sorted.begin(), sorted.end(), [](const Room& a, const Room& b) {
    return a.info().recency_stamp.value_or(0) > b.info().recency_stamp.value_or(0);
  });

  const std::string own = rooms.own_user_id();
  // Whether each room is a space, from its summary (kept with its snapshot).
  std::vector<char> is_space(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) is_space[i] = sorted[i].info().summary(own)->is_space();

  std::unordered_map<std::string, size_t> space_child_count;
  std::unordered_set<std::string> bridged_space_children;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Room& room = sorted[i];
    if (!is_space[i] || !room_source_deep(room)) continue;
    auto children = space_child_ids(room.info());
    space_child_count[room.id()] = children.size();
    for (auto& c : children) bridged_space_children.insert(std::move(c));
  }

  const PeopleConfig people = people_config();
  const auto now = Clock::now();

  // Rows still good are taken from the cache; the others are made outside its lock (making
  // one may fetch a member list).
  std::vector<const Room*> listed;
  std::vector<RowInputs> inputs;
  std::vector<std::optional<app::Json>> rows;
  std::vector<size_t> to_make;
  listed.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Room& room = sorted[i];
    if (!is_space[i] && bridged_space_children.contains(room.id())) continue;
    RowInputs in;
    in.direct = room.direct_targets();
    in.saved = saved && *saved == room.id();
    if (auto c = space_child_count.find(room.id()); c != space_child_count.end()) in.space_children = c->second;
    listed.push_back(&room);
    inputs.push_back(std::move(in));
  }
  rows.resize(listed.size());
  {
    std::lock_guard lock(g_rows_mu);
    auto& cache = row_cache_locked(rooms, own, people, room_source_cache_generation());
    for (size_t i = 0; i < listed.size(); ++i) {
      auto it = cache.rows.find(listed[i]->id());
      const bool good = it != cache.rows.end() && same_owner(it->second.snapshot, listed[i]->snapshot()) &&
                        it->second.inputs == inputs[i] &&
                        !(it->second.sourceless && now - it->second.made >= kSourcelessRowLife);
      if (good) {
        if (it->second.row) rows[i] = *it->second.row;
      } else {
        to_make.push_back(i);
      }
    }
  }
  std::vector<CachedRow> made;
  made.reserve(to_make.size());
  for (size_t i : to_make) {
    std::optional<std::string> source;
    rows[i] = make_row(ctx, *listed[i], own, inputs[i], source);
    made.push_back(CachedRow{listed[i]->snapshot(), inputs[i], now, !source, rows[i]});
  }
  if (!made.empty()) {
    std::lock_guard lock(g_rows_mu);
    auto& cache = row_cache_locked(rooms, own, people, room_source_cache_generation());
    for (size_t k = 0; k < to_make.size(); ++k) cache.rows[listed[to_make[k]]->id()] = std::move(made[k]);
    if (cache.rows.size() > 2 * sorted.size() + 64)
      std::erase_if(cache.rows, [](const auto& kv) { return kv.second.snapshot.expired(); });
  }

  app::Json out = app::Json::array();
  auto& array = out.get_ref<app::Json::array_t&>();
  array.reserve(rows.size());
  for (auto& r : rows)
    if (r) array.push_back(std::move(*r));
  return out;
}

}  // namespace mvx::sync
