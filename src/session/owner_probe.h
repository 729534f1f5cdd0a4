// Store ownership: whether this process still owns the local client store. Sign-in, restore,
// logout, reset, the token persister and the instance-mark commands ask before they touch
// per-user data. The store lock marks this process as the owner at start-up, so the answer is
// always true here; callers treat false as "another instance owns the store".
#pragma once

#include "platform/runtime/context.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

// Runs the store lock's held check on the blocking pool and answers it; when that job gives no
// answer (it failed or was cancelled), waits out a lock step in progress and answers true.
bool owner_probe(const Context& ctx, app::AppHandle& app);

// The `store_owned` answer: waits out a lock step in progress, then true.
bool store_owned();

}  // namespace mvx::session
