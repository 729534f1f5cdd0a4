/*
 * Shares one set of room subscriptions between the users of a RoomStore and merges its entries
 * into a single request object. of() finds or creates the set, add() and listen() hand out tokens
 * from one counter, and those tokens are what remove() and drop_listener() take.
 */
#include "platform/matrix/sync/room_subscriptions.h"

#include <algorithm>

namespace mvx::matrix::sync {

namespace {

struct Registry {
  std::mutex mu;
  // Weak, so a set lives only as long as someone outside holds it. The store pointer serves as a
  // key and is not dereferenced.
  std::map<const RoomStore*, std::weak_ptr<RoomSubscriptions>> sets;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: connections may outlive static teardown
  return *r;
}

}  // namespace

std::shared_ptr<RoomSubscriptions> RoomSubscriptions::of(const RoomStore* store) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  for (auto it = r.sets.begin(); it != r.sets.end();) {
    if (it->second.expired() && it->first != store) {
      it = r.sets.erase(it);
    } else {
      ++it;
    }
  }
  auto& slot = r.sets[store];
  if (auto held = slot.lock()) return held;
  auto made = std::make_shared<RoomSubscriptions>();
  slot = made;
  return made;
}

uint64_t RoomSubscriptions::add(const std::string& room_id, RoomSubscription sub) {
  uint64_t token = 0;
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard g(m_mu);
    const Json before = request_json_locked();
    token = m_next++;
    m_entries.emplace(token, Entry{room_id, std::move(sub)});
    // Listeners hear of an entry only if it changes the merged request; remove() tells nobody.
    // They are copied here and called after unlocking, so they may call back into this object.
    if (request_json_locked() != before)
      for (const auto& [id, fn] : m_listeners) tell.push_back(fn);
  }
  for (const auto& fn : tell) fn();
  return token;
}

uint64_t RoomSubscriptions::listen(std::function<void()> fn) {
  std::lock_guard g(m_mu);
  const uint64_t token = m_next++;
  m_listeners.emplace(token, std::move(fn));
  return token;
}

void RoomSubscriptions::drop_listener(uint64_t token) {
  std::lock_guard g(m_mu);
  m_listeners.erase(token);
}

void RoomSubscriptions::remove(uint64_t token) {
  std::lock_guard g(m_mu);
  m_entries.erase(token);
}

size_t RoomSubscriptions::size() const {
  std::lock_guard g(m_mu);
  return m_entries.size();
}

Json RoomSubscriptions::request_json() const {
  std::lock_guard g(m_mu);
  return request_json_locked();
}

Json RoomSubscriptions::request_json_locked() const {
  Json out = Json::object();
  for (const auto& [token, e] : m_entries) {
    Json& room = out[e.room_id];
    // The largest limit wins: 10 and 20 for one room give 20. State pairs are joined without
    // duplicates.
    const uint32_t limit = room.contains("timeline_limit") ? room["timeline_limit"].get<uint32_t>() : 0;
    room["timeline_limit"] = std::max(limit, e.sub.timeline_limit);
    if (!room.contains("required_state")) room["required_state"] = Json::array();
    for (const auto& [type, key] : e.sub.required_state) {
      Json pair = Json::array({type, key});
      auto& rs = room["required_state"];
      if (std::find(rs.begin(), rs.end(), pair) == rs.end()) rs.push_back(std::move(pair));
    }
  }
  return out;
}

}  // namespace mvx::matrix::sync
