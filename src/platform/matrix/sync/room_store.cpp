/*
 * Loads room records and global account data from the client's store, hands them out as shared
 * snapshots, and folds sync answers and member fetches into new ones. A reader takes m_mu just
 * long enough to copy pointers or values, so a snapshot it holds stays as it was while newer ones
 * replace it in the map. apply() and fetch_members() work on private copies, write them to the
 * store and publish after the write has succeeded; an error before that leaves the published rooms
 * untouched. Where locks nest, the order is m_apply_mu, then m_hook_call_mu, then m_mu, and new
 * code has to keep it.
 */
#include "platform/matrix/sync/room_store.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/matrix/decryptor.h"

namespace mvx::matrix::sync {

namespace {

constexpr size_t kUpdatesCapacity = 64;

std::string room_key(std::string_view room_id) { return std::string(kRoomKeyPrefix) + std::string(room_id); }

// The user's rule set from "m.push_rules", else the default one.
std::shared_ptr<const PushRuleEvaluator> make_push_evaluator(const std::map<std::string, Json, std::less<>>& global,
                                                             const std::string& own) {
  // Stays empty when the type is missing or its content does not parse; the evaluator is then
  // built without a rule set.
  std::optional<PushRuleset> rules;
  if (auto it = global.find(kPushRulesType); it != global.end())
    if (auto parsed = parse_push_rules(it->second)) rules = std::move(parsed).value();
  return std::make_shared<const PushRuleEvaluator>(std::move(rules), own);
}

bool covers(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// --- Room ---

Room::Room(std::shared_ptr<RoomStore> store, std::shared_ptr<const RoomInfo> info)
    : m_store(std::move(store)), m_info(std::move(info)) {}

std::shared_ptr<const RoomSummary> Room::summary() const { return m_info->summary(m_store->own_user_id()); }

RoomDisplayName Room::display_name() const { return summary()->display_name; }

std::vector<RoomHero> Room::heroes() const { return summary()->heroes; }

std::vector<std::string> Room::direct_targets() const { return m_store->direct_targets(m_info->room_id); }

// Falls back in steps: a non-empty member display name, then the localpart, then the whole
// `user_id` when no localpart can be taken from it. A display name that is set but empty counts as
// none.
std::string Room::display_name_of(std::string_view user_id) const {
  auto m = m_info->member(user_id);
  if (m && m->display_name && !m->display_name->empty()) return *m->display_name;
  std::string local = localpart(user_id);
  return local.empty() ? std::string(user_id) : local;
}

// A room without power levels in its summary gives a default-constructed PowerLevel.
PowerLevel Room::own_power_level() const {
  auto s = summary();
  if (!s->power_levels) return {};
  return s->power_levels->user_level(s->own_user_id);
}

Result<std::vector<RoomMember>> Room::joined_members(const Context& ctx) const {
  if (!m_info->members_synced) {
    // fetch_members() answers members of every membership, so the joined ones are picked out here.
    // The fetch publishes a new snapshot but this Room keeps its old one: a later call on the same
    // object asks the server again, while refreshed() gives a Room that sees the complete list.
    auto all = MVX_TRY(m_store->fetch_members(ctx, m_info->room_id));
    std::vector<RoomMember> joined;
    for (auto& m : all)
      if (m.membership == "join") joined.push_back(std::move(m));
    return joined;
  }
  return m_info->members_with("join");
}

Room Room::refreshed() const {
  auto now = m_store->room(m_info->room_id);
  return now ? *now : *this;
}

// --- RoomStore ---

RoomStore::RoomStore(std::shared_ptr<Client> client)
    : m_client(std::move(client)),
      m_direct(std::make_shared<const DirectRooms>()),
      m_hook(std::make_shared<CollectingEncryptionHook>(m_client)),
      m_updates(rt::Broadcast<RoomUpdatesPtr>::channel(kUpdatesCapacity).first) {}

RoomStore::~RoomStore() = default;

Result<std::shared_ptr<RoomStore>> RoomStore::open(const Context& ctx, std::shared_ptr<Client> client) {
  if (!client) return Error(ErrorKind::Generic, "room store: no client");
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr before anyone asks for rooms, since those methods use shared_from_this().
  std::shared_ptr<RoomStore> rs(new RoomStore(std::move(client)));
  MVX_TRY(rs->load(ctx));
  return rs;
}

Status RoomStore::load(const Context& ctx) {
  Store& store = m_client->store();
  auto keys = MVX_TRY(store.keys_with_prefix(ctx, kRoomKeyPrefix));
  std::lock_guard g(m_mu);
  for (const auto& key : keys) {
    auto text = MVX_TRY(store.get(ctx, key));
    // A key that was listed but has no value any more is passed over without being counted as
    // skipped.
    if (!text) continue;
    auto json = parse_json(*text, "room record");
    auto info = json ? RoomInfo::from_json(*json) : Result<RoomInfo>(json.error());
    // The room id inside the record has to lead back to the key it was read from. A record under
    // "sync.room.!a:x" that names "!b:x" is counted as skipped, so it cannot take the place of the
    // real "!b:x" in the map.
    if (!info || room_key(info->room_id) != key) {
      ++m_skipped_records;
      continue;
    }
    // Copied out first, because the next line moves the RoomInfo that holds it.
    std::string id = info->room_id;
    m_rooms[id] = std::make_shared<const RoomInfo>(std::move(info).value());
  }
  if (auto text = MVX_TRY(store.get(ctx, kGlobalAccountDataKey))) {
    auto json = parse_json(*text, "global account data");
    if (json && json->is_object()) {
      for (auto it = json->begin(); it != json->end(); ++it) m_global_account_data[it.key()] = it.value();
    } else {
      ++m_skipped_records;
    }
  }
  // Both derived values are built from m_global_account_data, so they come after it is filled.
  // They also run when nothing was stored, which is how a new store gets its first push evaluator.
  rebuild_direct_locked();
  m_push_rules = make_push_evaluator(m_global_account_data, own_user_id());
  return ok_status();
}

const std::vector<std::string>& DirectRooms::of(std::string_view room_id) const {
  // Static, so that the reference returned for an unlisted room stays valid. A reference to a
  // listed room's users lives only as long as the DirectRooms it came from.
  static const std::vector<std::string> none;
  auto it = users.find(room_id);
  return it == users.end() ? none : it->second;
}

// A new snapshot only when the users of some room changed, so that readers that compare
// generations (the room list) see other global account data as no change.
void RoomStore::rebuild_direct_locked() {
  // Turns "m.direct" around, from user -> rooms to room -> users. With {"@a": ["!1", "!2"], "@b":
  // ["!1"]} the result is !1 -> [@a, @b] and !2 -> [@a]. Entries of the wrong JSON type are passed
  // over one by one, and a room listed twice by one user names that user once. The caller must
  // hold m_mu, except that nothing else can see the store yet during open().
  auto next = std::make_shared<DirectRooms>();
  auto it = m_global_account_data.find("m.direct");
  if (it != m_global_account_data.end() && it->second.is_object()) {
    for (auto u = it->second.begin(); u != it->second.end(); ++u) {
      if (!u.value().is_array()) continue;
      for (const auto& r : u.value()) {
        if (!r.is_string()) continue;
        auto& users = next->users[r.get<std::string>()];
        if (!covers(users, u.key())) users.push_back(u.key());
      }
    }
  }
  // Compares the user lists with their order, so the same users in another order also make a new
  // generation. A missing "m.direct" gives an empty map, which clears what was there before.
  if (m_direct->users == next->users) return;
  next->generation = m_direct->generation + 1;
  m_direct = std::move(next);
}

// Asked of the client each time and empty while it has no user id; apply() compares it with the id
// its push evaluator was built for.
std::string RoomStore::own_user_id() const {
  auto id = m_client->user_id();
  return id ? id->str() : std::string();
}

std::vector<Room> RoomStore::rooms() const {
  std::vector<Room> out;
  // A Room needs a non-const store because joined_members() may fetch and publish, hence the cast.
  // Each Room returned also keeps the store alive.
  auto self = std::const_pointer_cast<RoomStore>(shared_from_this());
  std::lock_guard g(m_mu);
  out.reserve(m_rooms.size());
  for (const auto& [id, info] : m_rooms) out.emplace_back(self, info);
  return out;
}

std::vector<Room> RoomStore::rooms_with(Membership membership) const {
  std::vector<Room> out;
  auto self = std::const_pointer_cast<RoomStore>(shared_from_this());
  std::lock_guard g(m_mu);
  out.reserve(m_rooms.size());
  for (const auto& [id, info] : m_rooms)
    if (info->membership == membership) out.emplace_back(self, info);
  return out;
}

std::optional<Room> RoomStore::room(std::string_view room_id) const {
  auto self = std::const_pointer_cast<RoomStore>(shared_from_this());
  std::lock_guard g(m_mu);
  auto it = m_rooms.find(room_id);
  if (it == m_rooms.end()) return std::nullopt;
  return Room(self, it->second);
}

size_t RoomStore::room_count() const {
  std::lock_guard g(m_mu);
  return m_rooms.size();
}

uint64_t RoomStore::rooms_generation() const {
  std::lock_guard g(m_mu);
  return m_rooms_generation;
}

std::optional<Json> RoomStore::global_account_data(std::string_view type) const {
  std::lock_guard g(m_mu);
  auto it = m_global_account_data.find(type);
  if (it == m_global_account_data.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RoomStore::direct_targets(std::string_view room_id) const {
  // The temporary snapshot lives until the end of this statement, so the list is copied out before
  // the reference into it can dangle.
  return direct_rooms()->of(room_id);
}

std::shared_ptr<const DirectRooms> RoomStore::direct_rooms() const {
  std::lock_guard g(m_mu);
  return m_direct;
}

std::shared_ptr<const PushRuleEvaluator> RoomStore::push_evaluator() const {
  std::lock_guard g(m_mu);
  return m_push_rules;
}

rt::Broadcast<RoomUpdatesPtr>::Receiver RoomStore::subscribe_updates() const { return m_updates.subscribe(); }

// Null puts a fresh CollectingEncryptionHook in place, so encryption_hook() does not answer null.
// m_hook_call_mu comes first, as in apply(); taking it is what waits for a hand-over in progress.
void RoomStore::set_encryption_hook(std::shared_ptr<EncryptionSyncHook> hook) {
  std::lock_guard call(m_hook_call_mu);
  std::lock_guard g(m_mu);
  m_hook = hook ? std::move(hook) : std::make_shared<CollectingEncryptionHook>(m_client);
}

std::shared_ptr<EncryptionSyncHook> RoomStore::encryption_hook() const {
  std::lock_guard g(m_mu);
  return m_hook;
}

Result<ApplyResult> RoomStore::apply(const Context& ctx, SlidingSyncResponse response, const ApplySettings& settings,
                                     std::vector<Store::KvWrite> extra_writes) {
  std::lock_guard apply_guard(m_apply_mu);
  // Checked once the lock is held, since the wait for another apply() may have outlasted the
  // context.
  MVX_TRY(ctx.check());
  // Events are decrypted here: nothing may wait on the network for them.
  NoNetworkWaitScope no_network_wait;
  const std::string own = own_user_id();
  ApplyOptions options{.own_user_id = own, .required_state_covers_encryption = settings.required_state_covers_encryption};

  // Global account data first: the push rules it may bring apply to this answer's events.
  auto& ext = response.extensions;
  bool global_changed = !ext.global_account_data.empty();
  std::map<std::string, Json, std::less<>> global;
  std::shared_ptr<const PushRuleEvaluator> push_rules = push_evaluator();
  if (global_changed) {
    {
      std::lock_guard g(m_mu);
      global = m_global_account_data;
    }
    bool rules_changed = false;
    for (const Event& ev : ext.global_account_data) {
      // Each event replaces the whole content of its type, and the last one wins when a type comes
      // twice. This happens on the copy, so a failed write leaves the published data as it was.
      global[ev.type()] = ev.content();
      rules_changed |= ev.type() == kPushRulesType;
    }
    if (rules_changed) push_rules = make_push_evaluator(global, own);
  }
  if (!push_rules || push_rules->own_user_id() != own) {  // opened before the session was known
    // The lock serves the case that reads m_global_account_data. `global` is filled only when this
    // answer brings account data and would otherwise yield an evaluator without the user's rules.
    std::lock_guard g(m_mu);
    push_rules = make_push_evaluator(global_changed ? global : m_global_account_data, own);
  }
  options.push_rules = push_rules;
  EventResolver resolve = [&](const RoomId& room, Event ev) { return m_client->resolve_event(ctx, room, std::move(ev)); };

  // Working copies of every room the answer touches, in the order they are met.
  // Room for every room the answer names, so that growing never copies a RoomInfo (its move
  // may throw, so the vector would copy).
  std::vector<std::pair<std::string, RoomInfo>> work;
  // An upper bound, as a room named in several parts takes one slot: 2 rooms, 1 account-data entry
  // and 3 receipts reserve 6. Staying within it also keeps the pointers from find_work and
  // add_work valid.
  work.reserve(response.rooms.size() + ext.room_account_data.size() + ext.receipts.size());
  std::unordered_map<std::string, size_t> work_index;
  work_index.reserve(work.capacity());
  auto updates = std::make_shared<RoomUpdates>();
  std::unordered_map<std::string, size_t> update_index;
  auto find_work = [&](const std::string& id) -> RoomInfo* {
    auto it = work_index.find(id);
    return it == work_index.end() ? nullptr : &work[it->second].second;
  };
  auto add_work = [&](const std::string& id, RoomInfo info) -> RoomInfo* {
    work_index[id] = work.size();
    work.emplace_back(id, std::move(info));
    return &work.back().second;
  };
  auto existing = [&](const std::string& id) -> std::shared_ptr<const RoomInfo> {
    std::lock_guard g(m_mu);
    auto it = m_rooms.find(id);
    return it == m_rooms.end() ? nullptr : it->second;
  };
  // Finds or adds the room's single entry in the update. The reference is good only until the next
  // call, because adding a room may move the vector.
  auto update_for = [&](const RoomId& id) -> RoomUpdate& {
    auto it = update_index.find(id.str());
    if (it != update_index.end()) return updates->rooms[it->second];
    update_index[id.str()] = updates->rooms.size();
    updates->rooms.emplace_back(id);
    return updates->rooms.back();
  };
  // A room known before or met earlier in this answer; rooms nobody has seen are not made up
  // from extension data alone.
  auto known_room = [&](const RoomId& id) -> RoomInfo* {
    if (RoomInfo* w = find_work(id.str())) return w;
    auto old = existing(id.str());
    if (!old) return nullptr;
    return add_work(id.str(), *old);
  };

  // A room's receipts of this answer go in before its timeline: the bounds of its recent events
  // then keep what they read as read (an entry a receipt names is not dropped on its own).
  std::unordered_map<std::string, std::vector<size_t>> receipts_of;
  // Maps a room to the indexes of its receipts, as one answer may carry several for a room.
  // receipts_applied marks those done with the timeline, so the later pass publishes them without
  // applying them again.
  for (size_t i = 0; i < ext.receipts.size(); ++i) receipts_of[ext.receipts[i].first.str()].push_back(i);
  std::vector<bool> receipts_applied(ext.receipts.size(), false);
  for (SlidingSyncRoom& r : response.rooms) {
    RoomInfo* info = find_work(r.room_id.str());
    if (!info) {
      auto old = existing(r.room_id.str());
      // A room without a snapshot starts from an empty RoomInfo; unlike extension data, the
      // answer's room list may introduce rooms.
      info = add_work(r.room_id.str(), old ? *old : RoomInfo{});
    }
    if (auto it = receipts_of.find(r.room_id.str()); it != receipts_of.end()) {
      for (size_t i : it->second) {
        if (receipts_applied[i]) continue;
        apply_receipts(*info, ext.receipts[i].second);
        receipts_applied[i] = true;
      }
    }
    // Copied because `r` is moved in the same call that needs its id, and the order in which
    // arguments are evaluated is not fixed.
    RoomId id = r.room_id;
    apply_room(*info, std::move(r), options, resolve, update_for(id));
  }

  for (auto& [id, events] : ext.room_account_data) {
    RoomInfo* info = known_room(id);
    if (!info) continue;
    // Has to run before the loop below moves the events into the update.
    apply_room_account_data(*info, events);
    auto& u = update_for(id);
    u.membership = info->membership;
    for (auto& ev : events) u.account_data.push_back(std::move(ev));
  }
  for (size_t i = 0; i < ext.receipts.size(); ++i) {
    auto& [id, ev] = ext.receipts[i];
    RoomInfo* info = known_room(id);
    if (!info) continue;
    if (!receipts_applied[i]) apply_receipts(*info, ev);
    auto& u = update_for(id);
    u.membership = info->membership;
    u.receipts = std::move(ev);
  }
  // Typing changes nothing that is kept: the room is neither copied nor written for it.
  std::unordered_map<std::string, std::shared_ptr<const RoomInfo>> typing_only;
  for (auto& [id, users] : ext.typing) {
    Membership membership;
    if (const RoomInfo* w = find_work(id.str())) {
      membership = w->membership;
    } else if (auto old = existing(id.str())) {
      membership = old->membership;
      // The membership is read first, as this moves the pointer away. The snapshot is kept for the
      // handlers, which find no working copy for such a room.
      typing_only[id.str()] = std::move(old);
    } else {
      continue;
    }
    auto& u = update_for(id);
    u.membership = membership;
    u.typing = std::move(users);
  }
  // Done once per working copy, after timelines, account data and receipts are all in, so the
  // counts come from the room's final state.
  for (auto& [id, info] : work) recompute_unread(info, own);

  if (global_changed) updates->global_account_data = std::move(ext.global_account_data);

  // Encryption's share, before the position that acknowledges it is saved.
  EncryptionSyncData enc;
  enc.to_device_events = std::move(ext.to_device_events);
  enc.device_lists_changed = std::move(ext.device_lists_changed);
  enc.device_lists_left = std::move(ext.device_lists_left);
  enc.one_time_keys_count = std::move(ext.one_time_keys_count);
  enc.unused_fallback_key_types = std::move(ext.unused_fallback_key_types);
  // The hook that takes it stays installed until its writes are settled.
  std::unique_lock hook_call(m_hook_call_mu, std::defer_lock);
  std::shared_ptr<EncryptionSyncHook> hook;
  std::vector<Store::KvWrite> enc_writes;
  if (!enc.empty()) {
    hook_call.lock();
    // Read under m_hook_call_mu, so that the hook prepared here is the installed one and cannot be
    // replaced before it is settled.
    hook = encryption_hook();
    // A failure leaves apply() with nothing written or published; the lock is released on the way
    // out and settle_encryption_sync() is not called.
    enc_writes = MVX_TRY(hook->prepare_encryption_sync(ctx, std::move(enc)));
  }

  // Persist the rooms, the position and what keeps the encryption share together.
  std::vector<Store::KvWrite> writes;
  // The extra place is for the global account data. With 2 rooms, 1 position write and 3
  // encryption writes that makes 7.
  writes.reserve(work.size() + extra_writes.size() + enc_writes.size() + 1);
  for (const auto& [id, info] : work) writes.push_back({room_key(id), info.to_text()});
  if (global_changed) {
    Json g = Json::object();
    for (const auto& [type, content] : global) g[type] = content;
    writes.push_back({std::string(kGlobalAccountDataKey), dump_json(g)});
  }
  for (auto& w : extra_writes) writes.push_back(std::move(w));
  for (auto& w : enc_writes) writes.push_back(std::move(w));
  Status written = writes.empty() ? ok_status() : m_client->store().write_batch(ctx, writes);
  if (hook) {
    // Told of success and failure alike, and before a failed write returns below. The lock is then
    // let go, so it is not held while handlers run.
    hook->settle_encryption_sync(written.ok());
    hook_call.unlock();
  }
  MVX_TRY(written);

  // Publish.
  std::vector<std::pair<std::string, std::shared_ptr<const RoomInfo>>> published;
  published.reserve(work.size());
  // Keeps the order of `work`, so an index from work_index also finds the room here. The RoomInfo
  // objects in `work` are moved from and must not be read afterwards.
  for (auto& [id, info] : work) published.emplace_back(id, std::make_shared<const RoomInfo>(std::move(info)));
  {
    std::lock_guard g(m_mu);
    for (const auto& [id, snap] : published) m_rooms[id] = snap;
    // One step per answer, however many rooms it replaced, and under the same lock as the
    // replacement. An answer with only typing or global account data leaves it alone.
    if (!published.empty()) ++m_rooms_generation;
    if (global_changed) {
      m_global_account_data = std::move(global);
      rebuild_direct_locked();
    }
    m_push_rules = push_rules;
  }
  m_skipped_items += response.skipped;

  ApplyResult result;
  result.skipped = response.skipped;
  for (const auto& u : updates->rooms) result.changed_rooms.push_back(u.room_id);

  // Handlers see the rooms as published.
  auto self = shared_from_this();
  // m_mu is free here, so a handler may read the store. m_apply_mu is still held: a handler that
  // runs on this thread must not call apply() or fetch_members().
  for (const RoomUpdate& u : updates->rooms) {
    std::shared_ptr<const RoomInfo> snap;
    if (auto it = work_index.find(u.room_id.str()); it != work_index.end()) {
      snap = published[it->second].second;
    } else if (auto t = typing_only.find(u.room_id.str()); t != typing_only.end()) {
      snap = t->second;
    } else {
      continue;
    }
    Room room(self, std::move(snap));
    if (u.membership == Membership::Invited) {
      for (const auto& ev : u.state)
        if (ev->type() == "m.room.member") m_handlers.dispatch_stripped_member(room, *ev);
    }
    // Events sent again were handed over when they first came.
    for (size_t i = 0, k = 0; i < u.timeline.size(); ++i) {
      if (k < u.known.size() && u.known[k] == i) {
        ++k;
        continue;
      }
      m_handlers.dispatch_timeline(room, u.timeline[i]);
    }
    if (u.typing) m_handlers.dispatch_typing(room, *u.typing);
  }
  // Comes last because it gives the updates away, and the loops above still refer to them.
  m_updates.send(std::move(updates));
  return result;
}

Result<std::vector<RoomMember>> RoomStore::fetch_members(const Context& ctx, std::string_view room_id) {
  auto id = MVX_TRY(RoomId::parse(room_id));
  Json body = MVX_TRY(m_client->request(ctx, "GET", {"_matrix", "client", "v3", "rooms", id.str(), "members"}));
  size_t skipped = 0;
  std::vector<Event> events = parse_events(array_member(body, "chunk"), &skipped);
  m_skipped_items += skipped;

  // Taken after the request, so a slow server does not hold up apply(). The snapshot is then read
  // under it, so no answer can replace the room between this copy and its publication.
  std::lock_guard apply_guard(m_apply_mu);
  auto old = [&]() -> std::shared_ptr<const RoomInfo> {
    std::lock_guard g(m_mu);
    auto it = m_rooms.find(room_id);
    return it == m_rooms.end() ? nullptr : it->second;
  }();
  if (!old) return Error(ErrorKind::Generic, "room store: the room is not known");
  RoomInfo info = *old;
  // Emptied first, so members the server no longer lists disappear. Other state in the copy is
  // kept.
  auto& members = info.state["m.room.member"];
  members.clear();
  for (Event& ev : events) {
    if (ev.type() != "m.room.member" || !ev.state_key()) continue;
    // Copied before the event that owns it is moved. If two events share a state key, the later
    // one stays.
    std::string key = *ev.state_key();
    members[key] = std::make_shared<const Event>(std::move(ev));
  }
  info.members_synced = true;
  // Written before it is published: on an error the old snapshot stays, with members_synced as it
  // was.
  MVX_TRY(m_client->store().write_batch(ctx, {{room_key(info.room_id), info.to_text()}}));
  auto snap = std::make_shared<const RoomInfo>(std::move(info));
  {
    std::lock_guard g(m_mu);
    m_rooms[snap->room_id] = snap;
    ++m_rooms_generation;
  }
  return snap->members();
}

}  // namespace mvx::matrix::sync
