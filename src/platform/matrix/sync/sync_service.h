// SyncService: the layer's own long-lived sync loop. It keeps one sliding-sync connection to
// the homeserver with a growing list of every room ("all"), the room model current and the
// to-device/encryption extensions flowing to the RoomStore's encryption hook.
//
//   auto service = MVX_TRY(SyncService::build(ctx, rooms, {.timeline_limit = 50}));
//   MVX_TRY(service->start());
//   auto state = service->state();             // rt::Watch receiver
//   ...
//   service->stop();                           // cancels the request in flight, joins
//
// States: Idle before the first start() and after stop(); Running while the loop runs;
// Terminated when the loop ended by itself without an error (the client has no session any
// more); Error when it gave up, with the error's text (a refused token reads
// "M_UNKNOWN_TOKEN: ... (HTTP 401)"). Transport failures, time-outs, 5xx answers and rate
// limits are retried with a doubling delay, up to max_transient_failures in a row; any other
// failure ends the loop at once. start() after Terminated or Error starts again from the
// saved position.
//
// Threads: the loop runs on a thread of its own, where the answers are applied and the event
// handlers run. start() and stop() may be called from any thread but the loop's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/matrix/sync/sliding_sync.h"
#include "platform/runtime/watch.h"

namespace mvx::matrix::sync {

inline constexpr std::string_view kSyncServiceConnectionId = "morvex-sync-service";

struct SyncServiceState {
  enum class Kind { Idle, Running, Terminated, Error };
  Kind kind = Kind::Idle;
  std::string error;  // Error: the failure's text
  bool operator==(const SyncServiceState&) const = default;
};
std::string_view sync_state_name(SyncServiceState::Kind kind);  // "idle", "running", ...

// The room list's required state, unless configured otherwise.
std::vector<RequiredStateEntry> default_room_list_required_state();

struct SyncServiceConfig {
  uint32_t timeline_limit = 1;  // events per room in each answer
  uint32_t batch_size = 100;    // rooms added to the list per request while it grows
  std::vector<RequiredStateEntry> required_state = default_room_list_required_state();
  std::string connection_id = std::string(kSyncServiceConnectionId);
  std::chrono::milliseconds poll_timeout{30000};
  std::chrono::milliseconds network_timeout{30000};
  uint32_t max_transient_failures = 3;
  std::chrono::milliseconds first_retry_delay{1000};
  std::chrono::milliseconds max_retry_delay{30000};
};

class SyncService {
 public:
  static Result<std::shared_ptr<SyncService>> build(const Context& ctx, std::shared_ptr<RoomStore> rooms,
                                                    SyncServiceConfig config = {});
  ~SyncService();  // stops the loop
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Starts the loop; nothing when it runs already.
  Status start();
  // Ends the loop and waits for it: the request in flight is cancelled.
  void stop();

  rt::Watch<SyncServiceState>::Receiver state() const { return m_state_tx.subscribe(); }
  SyncServiceState current_state() const { return m_state_tx.get(); }
  const std::shared_ptr<RoomStore>& rooms() const { return m_rooms; }
  const std::shared_ptr<SlidingSync>& connection() const { return m_sliding; }
  // Answers applied since build().
  uint64_t answers() const;

 private:
  SyncService(std::shared_ptr<RoomStore> rooms, std::shared_ptr<SlidingSync> sliding, SyncServiceConfig config);
  void run(Context ctx);

  std::shared_ptr<RoomStore> m_rooms;
  std::shared_ptr<SlidingSync> m_sliding;
  SyncServiceConfig m_config;
  rt::Watch<SyncServiceState>::Sender m_state_tx;

  std::mutex m_mu;  // start/stop
  std::thread m_thread;
  std::optional<Context> m_run_ctx;
  mutable std::mutex m_count_mu;
  uint64_t m_answers = 0;
};

}  // namespace mvx::matrix::sync
