// Process-wide flags of the store ownership: read by the instance marks, set by the session's
// store demotion watch.
#pragma once

#include <atomic>

namespace mvx::app {

// Set when this process gave the client store up to another instance; never cleared.
inline std::atomic<bool> STORE_YIELDED{false};

// Set (by one exchange) when the store demotion watch was started; never cleared.
inline std::atomic<bool> STORE_WATCH_STARTED{false};

}  // namespace mvx::app
