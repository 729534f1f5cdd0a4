// Read receipts: up to where the other members have read (`room_read_receipts`, with floors
// that keep a member's shown position from moving back), the origin times of the newest events
// our own receipts name (`my_read_receipts`), and sending our receipt (`mark_read`).
//
// Event times come from local sources only while a command answers (the process-wide time
// cache, the store's event cache, the open live timeline); the ids still missing go to one
// background resolver per room (at most 8 lookups at once, 6 s in all), so a later call shows
// the resolved positions.
//
//   auto rows = MVX_TRY(room_read_receipts(ctx, state, room_id));   // ReceiptDto[]
//
// Threads: the floor table, the attempt table and the flight set each have a blocking mutex held
// for one operation (the attempt table for the caller's sort), never across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "timeline/records.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

struct StoredReceipt {
  std::string event_id;
  std::optional<uint64_t> ts;
};

struct ReceiptPosition {
  std::optional<uint64_t> event_ts;
  uint64_t ts = 0;
  bool event_ts_is_floor = false;
  bool ts_from_event = false;
  bool operator==(const ReceiptPosition&) const = default;
};

struct ReceiptFloorMap {
  std::map<std::pair<std::string, std::string>, std::pair<uint64_t, uint64_t>> entries;  // floor, sequence
  uint64_t generation = 0;
  uint64_t counter = 0;
};

inline constexpr size_t kReceiptFloorLimit = 50000;

// The process-wide floors, behind their mutex.
std::mutex& receipt_floors_mu();
ReceiptFloorMap& RECEIPT_CONFIRMED_FLOORS();

// Both with the floor lock held.
std::optional<uint64_t> receipt_floor_get(ReceiptFloorMap& map, uint64_t generation, const std::string& room_id,
                                          const std::string& user_id);
std::optional<uint64_t> receipt_floor_raise(ReceiptFloorMap& map, uint64_t generation, const std::string& room_id,
                                            const std::string& user_id, uint64_t t);

std::optional<ReceiptPosition> pick_receipt_position(const std::vector<StoredReceipt>& receipts,
                                                     const std::map<std::string, uint64_t>& times,
                                                     std::optional<uint64_t> floor);

OJson receipt_dto_json(const std::string& user_id, const ReceiptPosition& pos,
                       const std::optional<std::string>& display_name, const std::optional<std::string>& avatar_url);

// --- event times (the background part) ---

enum class CachedTs { Known, Suppressed, Unresolved };
struct CachedTsAnswer {
  CachedTs kind = CachedTs::Unresolved;
  uint64_t ts = 0;
};
// What the process-wide time cache says about `event_id` now.
CachedTsAnswer receipt_event_ts_cached(std::string_view event_id);
// The store's event cache, then the open live timeline of this room; never a request.
std::optional<uint64_t> receipt_event_ts_local(const Context& ctx, app::AppState& state,
                                               const matrix::sync::Room& room, std::string_view event_id);

inline constexpr size_t kReceiptAttemptLimit = 50000;
inline constexpr size_t kResolveInFlight = 8;
inline constexpr std::chrono::seconds kResolveBudget{6};
inline constexpr int64_t kAbortNegativeMs = 60000;

// The last time the resolver started to look each id up (Unix ms).
std::mutex& receipt_attempt_mu();
std::map<std::string, int64_t>& RECEIPT_ATTEMPT_AT();
// Room ids whose resolver runs.
bool receipt_resolve_running(const std::string& room_id);

// Starts the room's resolver unless one runs. The task holds the client and the room for its
// life and stops looking up once the slot no longer holds the client of `nonce`. Lookups still
// running at the 6 s deadline record nothing; the back-fill and its log line follow.
void spawn_receipt_resolve(app::AppState& state, uint64_t nonce, std::shared_ptr<matrix::Client> client,
                           matrix::sync::Room room, const std::string& room_id, std::vector<std::string> event_ids);
// Under one hold of the time cache's lock: negative entries of 60 s for the ids that have no
// entry (those with any entry keep it). Written when a resolver runs out of its 6 s.
void receipt_abort_backfill(const std::vector<std::string>& event_ids, int64_t now_ms);

// --- the commands ---
Result<OJson> room_read_receipts(const Context& ctx, app::AppState& state, const std::string& room_id);
inline constexpr size_t kMyReceiptsMaxRooms = 200;
inline constexpr std::chrono::seconds kMyReceiptsBudget{10};
Result<OJson> my_read_receipts(const Context& ctx, app::AppState& state);
Status mark_read(const Context& ctx, app::AppState& state, const std::string& room_id,
                 const std::optional<std::string>& event_id, bool private_receipt);

}  // namespace mvx::timeline
