#include "session/owner_probe.h"

#include "app/app_handle.h"
#include "session/storelock.h"

namespace mvx::session {

// The setup hook marks the store lock as held before any command runs, so this process owns
// the store unless it was demoted or yielded it.
bool owner_probe(const Context& /*ctx*/, app::AppHandle& /*app*/) { return storelock::held_by_us(); }

}  // namespace mvx::session
