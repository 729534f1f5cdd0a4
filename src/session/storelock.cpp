#include "session/storelock.h"

namespace mvx::session::storelock {

rt::BlockingMutex<StoreLock>& STATE() {
  static auto* state = new rt::BlockingMutex<StoreLock>();
  return *state;
}

bool held_now(const std::filesystem::path& /*data_dir*/) {
  auto g = STATE().lock();
  if (g->state != LockState::HeldWithFile && g->state != LockState::HeldWithoutFile)
    g->state = LockState::HeldWithoutFile;
  return true;
}

bool held_by_us() {
  auto g = STATE().lock();
  return g->state == LockState::HeldWithFile || g->state == LockState::HeldWithoutFile ||
         g->state == LockState::FailOpen;
}

}  // namespace mvx::session::storelock
