// The sync engine: `start_sync` and everything it starts for the signed-in client — the
// engine task (the layer's sync service, or a plain sliding-sync connection when that keeps
// failing or MORVEX_USE_RLS is "0"), the "sync-alive" heartbeat, the call-state and
// channel-state watchers, the invite sweep and the event handlers.
//
// Every task is bound to the client nonce it was started for: it ends when `sync_running` is
// false or the client slot holds another client, so a quick re-sign-in never leaves an old
// engine talking to (or expiring) the new session. The handlers are registered once per
// client, however often sync is started for it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/sync/room_update.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}  // namespace mvx::app

namespace mvx::sync {

// The sync service gave up in this start; the engine runs the raw engine until the next start.
inline std::atomic<bool> RLS_FAILED_OVER{false};
// Milliseconds since the Unix epoch of the last progress; 0 for none since start_sync.
inline std::atomic<uint64_t> LAST_SYNC_PROGRESS_MS{0};

inline constexpr std::string_view kRawConnectionId = "morvex-main";
inline constexpr uint32_t kServiceTimelineLimit = 50;
inline constexpr uint64_t kFirstBackoffSecs = 2;
inline constexpr uint64_t kMaxBackoffSecs = 60;
inline constexpr uint32_t kFailuresBeforeRaw = 5;
inline constexpr int64_t kFreshProgressMs = 90000;

// Tunable waits (tests shorten them; the defaults are the product's).
struct EngineTimings {
  std::chrono::milliseconds heartbeat_period{5000};
  std::chrono::milliseconds health_poll{5000};
  std::chrono::milliseconds invite_sweep_period{300000};
  std::chrono::milliseconds backoff_unit{1000};  // one "second" of backoff
  std::chrono::milliseconds service_poll_timeout{30000};
  std::chrono::milliseconds raw_poll_timeout{30000};
  // Deadline of the engine's single requests (builds, stop waits): every request is bounded.
  std::chrono::milliseconds request_deadline{30000};
  // Deadline of the homeserver probe before each build of the sync service.
  std::chrono::milliseconds probe_deadline{5000};
};
EngineTimings engine_timings();
void set_engine_timings(const EngineTimings& timings);

// Now in whole milliseconds since the Unix epoch (0 before the epoch).
uint64_t now_ms();

// A definite dead-token answer: the homeserver refused the token ("M_UNKNOWN_TOKEN") or the
// auth server refused the grant ("invalid_grant", "access grant is invalid"). A transient
// failure while refreshing a token is not one, whatever its text says about tokens.
bool is_dead_token_text(std::string_view text);
bool is_dead_token(const Error& error);

// The heartbeat's freshness test: progress recorded (not 0) and at most 90,000 ms old; a clock
// that went back counts as fresh.
bool progress_is_fresh(uint64_t last_progress_ms, uint64_t now);

// The probe of the homeserver before a build of the sync service found it not answering: no
// answer came (transport failure, the probe's deadline) or it answered 5xx. Any other answer,
// such as a 404 of a proxy in front of a working homeserver, is an answer.
bool probe_found_no_homeserver(const Error& error);

// The next backoff after a wait of `backoff` seconds.
inline uint64_t next_backoff(uint64_t backoff) { return std::min<uint64_t>(backoff * 2, kMaxBackoffSecs); }

// MORVEX_USE_RLS is exactly "0".
bool rls_disabled_by_env();
// The answer of `timeline_reactive_enabled`.
bool timeline_reactive_enabled();

// The command body of `start_sync` (answers null on success): "STORE_BUSY" when this process
// does not own the client store, "не залогинен" without a client.
Status start_sync(const Context& ctx, app::AppHandle& app);

// Takes the engine's handle out of `sync_task`, waits up to `timeout` for it to end by itself,
// then aborts it and waits at most 2 s more. Callers clear `sync_running` first.
void stop_sync_task(app::AppState& state, std::chrono::milliseconds timeout);

// Clears `sync_running`, ends every task the last start_sync of this state started (engine,
// heartbeat, sweep, watchers, handler work in flight) and waits for them. For shutdown and
// tests; the tasks also end by themselves.
void shutdown_sync(app::AppState& state);

// True while the slot holds a client with this nonce.
bool slot_holds_nonce(app::AppState& state, uint64_t nonce);
bool sync_running(app::AppState& state);

// Registers `task` with the tasks of the current start of this state, so shutdown_sync waits
// for it; false (and nothing is spawned) when sync is not running for this state.
bool spawn_sync_work(app::AppState& state, std::function<void(const Context&)> task);

// The call-state watcher of the calls subsystem: spawned by start_sync with its own room-update
// subscription and the new CALL_STATE_GEN; it ends when the counter moves or sync stops.
// Nothing is spawned until the calls subsystem installs its watcher.
using CallStateWatch = std::function<void(const Context&, app::AppHandle&,
                                          rt::Broadcast<matrix::sync::RoomUpdatesPtr>::Receiver, uint64_t generation)>;
void set_call_state_watch(CallStateWatch watch);

}  // namespace mvx::sync
