// SlidingSync: one simplified sliding-sync connection (MSC4186) that its owner drives, request
// by request or as a stream of answers.
//
//   SlidingSyncConfig cfg{.connection_id = "morvex-main"};
//   cfg.lists.push_back({.name = "all", .batch_size = 50, .timeline_limit = 10,
//                        .required_state = {{"m.room.name", ""}, {"m.room.member", "$LAZY"}}});
//   cfg.extensions = {.to_device = true, .e2ee = true, .account_data = true, .receipts = true};
//   auto ss = MVX_TRY(SlidingSync::build(ctx, rooms, cfg));
//   auto stream = ss->stream();
//   while (auto item = stream.next(ctx)) {           // an error ends the stream
//     if (!item->has_value()) break;                 // the stream ended
//     use((*item)->rooms);                           // the ids of the rooms the answer changed
//   }
//
// Rooms subscribed one by one on the store (RoomSubscriptions, e.g. the open chat) are sent as
// "room_subscriptions" with every request. A subscription added while a request long-polls
// cuts that request short: it is sent again at once, from the same position, with the new set,
// so the newly subscribed room comes with the next answer instead of after the poll timeout.
//
// Every answer is applied to the RoomStore (rooms, extensions, handlers, broadcast) before it
// is handed out. Lists: a growing list asks for rooms [0, batch-1] first and widens its range
// by one batch after every answer until it covers every room the server counts (or
// maximum_number_of_rooms); a selective list asks for fixed ranges. While a list is still
// growing (until an answered request covered all its rooms), and before the first answer,
// requests do not wait on the server (timeout 0);
// afterwards they long-poll for poll_timeout.
//
// The position ("pos"), the to-device position and the lists' ranges are saved in the store
// under "sync.connection.<connection id>" with the rooms of each answer, so a connection built
// again over the same store continues where it stopped. An answer M_UNKNOWN_POS makes the
// connection forget its position and ask again from scratch (once per call).
//
// Size: an answer is read under its own bound, `max_answer_bytes` (bytes after decoding;
// default kSyncMaxAnswerBytes, sync_limits.h), not the HTTP client's general one.
//
// Memory: after large answers (1 MiB of text or more) the memory their parsing took is
// returned to the system (malloc_trim), so an initial sync does not leave the process at its
// peak. It is returned when the next request is one the server holds (the catch-up is over),
// or when the connection goes; between answers that follow one another it is kept, so each
// does not fault the same pages in again.
//
// Threads: one request at a time (calls are serialised); stop() may be called from any
// thread and cancels the request in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/room_subscriptions.h"
#include "platform/matrix/sync/sync_limits.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::sync {

inline constexpr std::string_view kConnectionKeyPrefix = "sync.connection.";
inline constexpr std::string_view kUnknownPos = "M_UNKNOWN_POS";

struct RequiredStateEntry {
  std::string type{};     // "*" for every type
  std::string state_key{};  // "" , "*", "$LAZY", "$ME" or a user id
  bool operator==(const RequiredStateEntry&) const = default;
};

enum class ListSyncMode { Growing, Selective };

struct SlidingSyncListConfig {
  std::string name{};
  ListSyncMode mode = ListSyncMode::Growing;
  uint32_t batch_size = 50;                                // Growing
  std::optional<uint32_t> maximum_number_of_rooms{};         // Growing: never ask beyond
  std::vector<std::pair<uint32_t, uint32_t>> ranges{};       // Selective: inclusive ranges
  uint32_t timeline_limit = 10;
  std::vector<RequiredStateEntry> required_state{};
  std::optional<Json> filters{};
};

struct SlidingSyncExtensionsConfig {
  bool to_device = false;
  bool e2ee = false;
  bool account_data = false;
  bool receipts = false;
  bool typing = false;
};

struct SlidingSyncConfig {
  std::string connection_id{};
  std::vector<SlidingSyncListConfig> lists{};
  SlidingSyncExtensionsConfig extensions{};
  std::chrono::milliseconds poll_timeout{30000};
  std::chrono::milliseconds network_timeout{30000};  // allowed on top of the poll timeout
  uint64_t max_answer_bytes = kSyncMaxAnswerBytes;
};

// What one answer changed.
struct SlidingSyncUpdate {
  std::vector<RoomId> rooms;       // in the order the answer lists them
  std::vector<std::string> lists;  // the lists the answer reported on
  size_t skipped = 0;              // malformed parts of the answer
};

// What returns freed memory to the system after large answers (see Memory above); a test puts
// a counter in its place. Answers the one it replaced; null puts the default back.
using MemoryGiveBack = void (*)();
MemoryGiveBack set_memory_give_back(MemoryGiveBack fn);

class SlidingSync : public std::enable_shared_from_this<SlidingSync> {
 public:
  // Checks the configuration and reads the saved position; makes no request.
  static Result<std::shared_ptr<SlidingSync>> build(const Context& ctx, std::shared_ptr<RoomStore> rooms,
                                                    SlidingSyncConfig config);
  ~SlidingSync();

  const SlidingSyncConfig& config() const { return m_config; }
  const std::shared_ptr<RoomStore>& rooms() const { return m_rooms; }

  // The body and query of the next request.
  Json request_body() const;
  Query request_query() const;
  // The next request is one the server holds until something happens (a long poll).
  bool next_request_waits() const;
  std::optional<std::string> pos() const;
  // The list's room count as the server last gave it.
  std::optional<int64_t> list_count(std::string_view list) const;
  // The end of the range the list will ask for next (Growing lists).
  std::optional<uint32_t> list_range_end(std::string_view list) const;
  // All lists have grown to their full size.
  bool fully_loaded() const;

  // One request and its answer, applied.
  Result<SlidingSyncUpdate> sync_once(const Context& ctx);

  // Answers one after the other. next(): an update; nothing once the stream has ended (after
  // stop(), a cancelled context, or an error it answered before); the error of a failed
  // request, which ends the stream.
  class Stream {
   public:
    Result<std::optional<SlidingSyncUpdate>> next(const Context& ctx);

   private:
    friend class SlidingSync;
    explicit Stream(std::shared_ptr<SlidingSync> owner, uint64_t generation)
        : m_owner(std::move(owner)), m_generation(generation) {}
    std::shared_ptr<SlidingSync> m_owner;
    uint64_t m_generation;
    bool m_ended = false;
  };
  Stream stream();
  // Cancels the request in flight and ends the streams made so far.
  void stop();
  // Forgets the position (the next request starts the connection afresh).
  void expire_session();

 private:
  struct ListState {
    std::optional<int64_t> count;
    uint32_t range_end = 0;
    bool loaded = false;  // an answered request covered every room of the list
  };
  SlidingSync(std::shared_ptr<RoomStore> rooms, SlidingSyncConfig config);
  Status load_position(const Context& ctx);
  std::string position_record_locked() const;
  Result<SlidingSyncUpdate> sync_attempt(const Context& ctx, size_t& answer_bytes);
  bool fully_loaded_locked() const;
  bool next_request_waits_locked() const;
  // The store's subscriptions changed: a long poll in flight is sent again with them.
  void resend_for_subscriptions();

  std::shared_ptr<RoomStore> m_rooms;
  std::shared_ptr<RoomSubscriptions> m_subscriptions;  // the store's single-room subscriptions
  SlidingSyncConfig m_config;
  bool m_covers_encryption = false;

  std::mutex m_request_mu;  // one request at a time
  bool m_give_back = false;  // under m_request_mu
  mutable std::mutex m_mu;  // guards what follows
  std::optional<std::string> m_pos;
  std::optional<std::string> m_to_device_since;
  std::vector<ListState> m_lists;  // as m_config.lists
  uint64_t m_generation = 0;       // moved on by stop()
  struct Flight {
    Context ctx;
    uint64_t generation = 0;
    bool long_poll = false;
    bool stale = false;  // the subscriptions changed after its body was made
  };
  std::map<uint64_t, Flight> m_in_flight;
  uint64_t m_listener = 0;  // on m_subscriptions
  uint64_t m_next_flight = 0;
};

}  // namespace mvx::matrix::sync
