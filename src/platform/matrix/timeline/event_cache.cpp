/*
 * Keeps a process-wide registry from store address to event cache, and in each cache a bounded map
 * of events with their insertion order. of() and existing() first prune dead stores, then compare
 * ownership, because an address alone does not identify a store. The registry and each cache have
 * separate mutexes, so reading events does not hold up the registry.
 */
#include "platform/matrix/timeline/event_cache.h"

#include <map>

#include "platform/matrix/sync/room_store.h"

namespace mvx::matrix::timeline {

namespace {

// A cache lives as long as its store: entries whose store is gone are dropped, so a new store
// (another user's, perhaps at the same address) never sees the events of an old one.
struct Slot {
  std::weak_ptr<const sync::RoomStore> store;
  std::shared_ptr<EventCache> cache;
};
struct Registry {
  std::mutex mu;
  std::map<const sync::RoomStore*, Slot> caches;
};

// Call with r.mu held.
void prune_locked(Registry& r) {
  for (auto it = r.caches.begin(); it != r.caches.end();) {
    if (it->second.store.expired()) {
      it = r.caches.erase(it);
    } else {
      ++it;
    }
  }
}

Registry& registry() {
  // Never deleted, so it can still be used while other static objects are destroyed.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<EventCache> EventCache::of(const sync::RoomStore* store) {
  // Without a store the cache is registered nowhere, and two such calls share nothing.
  if (!store) return std::make_shared<EventCache>();
  auto& r = registry();
  std::lock_guard g(r.mu);
  prune_locked(r);
  auto owner = store->weak_from_this();
  auto& slot = r.caches[store];
  // Two weak pointers have the same owner when neither is ordered before the other. This works
  // without locking either of them.
  if (!slot.cache || slot.store.owner_before(owner) || owner.owner_before(slot.store)) {
    slot.store = owner;
    slot.cache = std::make_shared<EventCache>();
  }
  return slot.cache;
}

std::shared_ptr<EventCache> EventCache::existing(const sync::RoomStore* store) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  prune_locked(r);
  auto it = r.caches.find(store);
  if (it == r.caches.end() || !store) return nullptr;
  auto owner = store->weak_from_this();
  if (it->second.store.owner_before(owner) || owner.owner_before(it->second.store)) return nullptr;
  return it->second.cache;
}

// The newline keeps pairs apart: joined directly, ("a", "bc") and ("ab", "c") would give the same
// key.
std::string EventCache::key(std::string_view room_id, std::string_view event_id) {
  std::string k;
  k.reserve(room_id.size() + event_id.size() + 1);
  k.append(room_id);
  k.push_back('\n');
  k.append(event_id);
  return k;
}

void EventCache::put(const std::string& room_id, const std::string& event_id, CachedEvent event) {
  std::string k = key(room_id, event_id);
  std::lock_guard g(m_mu);
  // Replacing an event keeps its place in m_order, so a key stands there once and a refreshed
  // event still ages from its first insertion.
  auto [it, inserted] = m_events.insert_or_assign(k, std::move(event));
  if (!inserted) return;
  m_order.push_back(std::move(k));
  while (m_order.size() > kMaxEvents) {
    m_events.erase(m_order.front());
    m_order.pop_front();
  }
}

std::optional<CachedEvent> EventCache::find(std::string_view room_id, std::string_view event_id) const {
  const std::string k = key(room_id, event_id);
  std::lock_guard g(m_mu);
  auto it = m_events.find(k);
  if (it == m_events.end()) return std::nullopt;
  return it->second;
}

size_t EventCache::size() const {
  std::lock_guard g(m_mu);
  return m_events.size();
}

}  // namespace mvx::matrix::timeline
