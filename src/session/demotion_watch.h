// The store demotion watch: gives the local data up when another instance has taken the store
// lock. It waits for a demotion notice (at most 15 s a time), probes, and when this process
// has lost the store stops the client and sync and tells the UI with "store-busy". Session
// restore starts it only after its lock step went on without the lock (fail-open), which the
// start-up marking of the lock rules out in this system; the sequence is kept for that case.
#pragma once

#include <chrono>
#include <functional>
#include <filesystem>

#include "platform/runtime/context.h"
#include "session/storelock.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

inline constexpr std::chrono::seconds kDemotionWait{15};

// Starts the watch task, detached, unless STORE_WATCH_STARTED was already set (one exchange).
void spawn_store_demotion_watch(app::AppHandle& app);

using StoreProbe = std::function<storelock::Probe(const std::filesystem::path& data_dir)>;

// The watch loop: wait (notice or `wait`), probe; held and keep watching: again; held and not
// keep watching: end; not held: the demotion sequence, then end.
void store_watch_loop(const Context& ctx, app::AppHandle& app, const StoreProbe& probe = storelock::probe,
                      std::chrono::milliseconds wait = kDemotionWait);

// The demotion sequence: STORE_YIELDED; under auth_lock: AUTH_EPOCH + 1, tear down the
// timeline, the token persister and the QR task, clear sync, stop the sync task (12 s),
// release the hook, empty the slot and the pending sign-ins, log, record the "demoted" mark;
// then emit "store-busy". Nothing of the stored data is touched.
void yield_store_after_demotion(const Context& ctx, app::AppHandle& app);

}  // namespace mvx::session
