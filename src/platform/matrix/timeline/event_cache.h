// EventCache: the room events a client's timelines have seen, by room and event id, so that
// readers of single events (the origin time a read receipt points at) find them without a
// request. One cache per RoomStore, shared by every timeline over it and kept after they close.
//
//   auto cache = EventCache::of(rooms.get());
//   if (auto ev = cache->find(room_id, event_id)) use(ev->origin_server_ts);
//
// Bounded: past kMaxEvents entries the oldest inserted are dropped. Threads: any.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace mvx::matrix::sync {
class RoomStore;
}

namespace mvx::matrix::timeline {

struct CachedEvent {
  std::optional<int64_t> origin_server_ts;
  std::shared_ptr<const std::string> json;  // the event as the timeline holds it
};

class EventCache {
 public:
  static constexpr size_t kMaxEvents = 20000;

  // The cache of `store`, made on first use; it lives while the store's timelines or a
  // reader hold it, and as long as the registry can tell the store is alive.
  static std::shared_ptr<EventCache> of(const sync::RoomStore* store);
  // The cache of `store` when one was made; never makes one.
  static std::shared_ptr<EventCache> existing(const sync::RoomStore* store);

  void put(const std::string& room_id, const std::string& event_id, CachedEvent event);
  std::optional<CachedEvent> find(std::string_view room_id, std::string_view event_id) const;
  size_t size() const;

 private:
  static std::string key(std::string_view room_id, std::string_view event_id);
  mutable std::mutex m_mu;
  std::unordered_map<std::string, CachedEvent> m_events;
  std::deque<std::string> m_order;
};

}  // namespace mvx::matrix::timeline
