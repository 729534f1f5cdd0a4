// RoomSubscriptions: the rooms a sliding-sync connection follows one by one, beside its lists,
// each with its own timeline limit (an open chat wants more events per answer than the room
// list). Shared by everyone who works on one RoomStore: a live timeline adds its room, every
// SlidingSync over that store sends the current set as "room_subscriptions" with each request.
//
//   auto subs = RoomSubscriptions::of(rooms);
//   auto token = subs->add(room_id, {.timeline_limit = 100});
//   ...                                    // the next request of every connection carries it
//   subs->remove(token);
//
// A room added twice is asked for once, with the larger limit; it stays until every token that
// names it is removed. An addition that changes what is asked for (a new room, a larger limit,
// more state) is told to every listener at once, so a connection cuts its long poll short and
// asks again with the new set; a removal takes effect with the next request.
//
// Threads: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/matrix/json_util.h"

namespace mvx::matrix::sync {

class RoomStore;

struct RoomSubscription {
  uint32_t timeline_limit = 100;
  // Pairs of (type, state key); empty: the connection's defaults.
  std::vector<std::pair<std::string, std::string>> required_state{};
};

class RoomSubscriptions {
 public:
  // The set of `store`, made on first use; it lives while someone holds it.
  static std::shared_ptr<RoomSubscriptions> of(const RoomStore* store);

  uint64_t add(const std::string& room_id, RoomSubscription sub);
  void remove(uint64_t token);
  // The "room_subscriptions" object of a request (empty when nothing is subscribed).
  Json request_json() const;
  size_t size() const;

  // `fn` is called, on the adding thread and with no lock held, after every addition that
  // changed the request; it must not block. The token ends it (drop_listener).
  uint64_t listen(std::function<void()> fn);
  void drop_listener(uint64_t token);

 private:
  struct Entry {
    std::string room_id;
    RoomSubscription sub;
  };
  mutable std::mutex m_mu;
  Json request_json_locked() const;

  std::map<uint64_t, Entry> m_entries;
  std::map<uint64_t, std::function<void()>> m_listeners;
  uint64_t m_next = 1;
};

}  // namespace mvx::matrix::sync
