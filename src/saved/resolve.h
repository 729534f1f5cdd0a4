// Finding, and on request creating, the user's saved-messages room ("Избранное").
//
//   auto room = MVX_TRY(saved::ensure_saved_room(ctx, state, /*create=*/true, session));
//   // room: the id of a room a verdict has just confirmed as the user's own solo room, or
//   // one this process has just created; none on the read path when there is none.
//
// The resolution reads the memo, then the account-data pointer, then scans the joined rooms
// for the creation marker, and creates a room only when that scan was complete and found
// nothing. It never creates a second room while a creation may still be under way (120 s), and
// never answers a room with anyone else in it. Along the way it keeps the pointer and the
// memo current, so the room list and saving agree on one room.
//
// Concurrency: per session nonce one resolution at a time runs past the memo check (the
// session's flight, an async mutex held across all requests). The scan asks up to eight
// verdicts at once and is bounded by 20 s; the whole command by 110 s.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::saved {

inline constexpr std::string_view kSavedRoomName = "Избранное";

struct MineEntry {
  std::string room;
  int64_t created_ts = 0;
  uint64_t latest_ts = 0;
};

struct ScanOutcome {
  enum Kind { Found, Nothing, Outsider, Incomplete };
  Kind kind = Nothing;
  std::string room;
};

// The winner among marked solo rooms: newest latest event, then oldest creation, then the
// smallest room id; `entries` is not empty.
std::string pick_saved_room(const std::vector<MineEntry>& entries);

// The flight of a session nonce (entries of lower nonces that nobody holds are removed).
std::shared_ptr<rt::AsyncMutex<>> saved_room_flight(uint64_t nonce);
size_t saved_room_flight_count();

// The command body without the 110 s limit.
Result<std::optional<std::string>> ensure_saved_room_inner(const Context& ctx, app::AppState& state, bool create,
                                                           const std::optional<std::string>& session);
// The command: ensure_saved_room_inner under the 110 s limit.
Result<std::optional<std::string>> ensure_saved_room(const Context& ctx, app::AppState& state, bool create,
                                                     const std::optional<std::string>& session);

}  // namespace mvx::saved
