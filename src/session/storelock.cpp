/*
 * Holds the process-wide lock state and the demotion notice. The claiming calls, held_now,
 * try_once and probe, all pass through mark_held under the state's mutex, while held_by_us only
 * reads the state.
 */
#include "session/storelock.h"

namespace mvx::session::storelock {

namespace {

void mark_held(StoreLock& lock) {
  // A state already held keeps its value, so HeldWithFile is not replaced while it goes with an
  // open fd. NotTaken, FailOpen and Demoted all become HeldWithoutFile.
  if (lock.state != LockState::HeldWithFile && lock.state != LockState::HeldWithoutFile)
    lock.state = LockState::HeldWithoutFile;
}

}  // namespace

rt::BlockingMutex<StoreLock>& STATE() {
  // Created on first use and never destroyed, so threads still running at process exit can lock
  // it.
  static auto* state = new rt::BlockingMutex<StoreLock>();
  return *state;
}

rt::Notify& DEMOTED() {
  static auto* notify = new rt::Notify();
  return *notify;
}

bool held_now(const std::filesystem::path& /*data_dir*/) {
  auto g = STATE().lock();
  mark_held(*g);
  return true;
}

TryOnce try_once(const std::filesystem::path& data_dir, bool /*use_lock_file*/) {
  (void)held_now(data_dir);
  return TryOnce::Held;
}

Probe probe(const std::filesystem::path& data_dir) {
  (void)held_now(data_dir);
  return Probe{true, false};
}

Status wait_demotion(const Context& ctx) { return DEMOTED().notified(ctx); }

bool held_by_us() {
  auto g = STATE().lock();
  return g->state == LockState::HeldWithFile || g->state == LockState::HeldWithoutFile ||
         g->state == LockState::FailOpen;
}

}  // namespace mvx::session::storelock
