// CallMemberBook: the process's book of the user's own call memberships, held by AppState in
// `call_members` behind an async mutex.
//
//   auto book = MVX_TRY(state.call_members.lock(ctx));      // short sections only
//   book->published[calls::member_key(room, call)] = ...;
//
// Lock order: a room's lock (`room_locks`, taken through member_room_lock) first, then the
// book; the book is never held while a request runs or while waiting for a room lock. The
// timeline teardown of sign-in, logout and account changes empties all five maps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/mutex.h"

namespace mvx::calls {

// One membership this process has begun to publish, keyed by member key ("room|call").
struct PublishedMember {
  std::vector<std::string> targets;  // from the first publish of the key
  std::string notify = "silent";     // what the last successful write said
  uint64_t started = 0;              // ms since the Unix epoch, first publish
  uint64_t last_sent = 0;            // start of the command whose write last succeeded; 0 = never
  bool initiator = false;
  bool ring = false;
  bool video = false;                // switched on by any publish with video, never off
};

using RoomLock = std::shared_ptr<rt::AsyncMutex<>>;

struct CallMemberBook {
  std::map<std::string, PublishedMember> published;  // member key -> record
  std::map<std::string, uint64_t> hangups;           // room id -> hang-ups begun
  std::map<std::string, uint64_t> debounce;          // member key -> last hang-up start (ms)
  std::set<std::string> preparing;                   // rooms taken in hand by room preparation
  std::map<std::string, RoomLock> room_locks;        // room id -> the room's write order

  void clear() {
    published.clear();
    hangups.clear();
    debounce.clear();
    preparing.clear();
    room_locks.clear();
  }
  // A `published` key begins with the room id followed by "|".
  bool room_has_published(const std::string& room_id) const {
    auto it = published.lower_bound(room_id + "|");
    return it != published.end() && it->first.starts_with(room_id + "|");
  }
};

}  // namespace mvx::calls
