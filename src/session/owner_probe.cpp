/*
 * Answers ownership questions through the store lock, taking and dropping its state lock to wait
 * for a step in progress.
 */
#include "session/owner_probe.h"

#include "app/app_handle.h"
#include "platform/runtime/task.h"
#include "session/storelock.h"

namespace mvx::session {

bool owner_probe(const Context& ctx, app::AppHandle& app) {
  const auto dir = app.data_dir();
  // Joining with a background context keeps waiting for the job's outcome even after ctx ends.
  auto held = rt::spawn_blocking([dir](const Context&) { return storelock::held_now(dir); }, ctx)
                  .join(Context::background());
  if (held.ok()) return held.value();
  { auto g = storelock::STATE().lock(); }
  return true;
}

bool store_owned() {
  { auto g = storelock::STATE().lock(); }
  return true;
}

}  // namespace mvx::session
