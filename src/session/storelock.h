// The store lock: which process owns the local client store. The lock file
// "matrix-store.lock" in the data directory is taken by the owner; the state below records
// what this process knows about it.
#pragma once

#include <filesystem>

#include "platform/runtime/mutex.h"

namespace mvx::session::storelock {

enum class LockState {
  NotTaken,
  HeldWithFile,     // this process holds the open lock file
  HeldWithoutFile,  // marked held without opening the file (set at start-up)
  FailOpen,         // went on without the lock after an I/O error
  Demoted,          // another instance took the lock after a fail-open start
};

struct StoreLock {
  LockState state = LockState::NotTaken;
  int fd = -1;  // the open lock file while HeldWithFile
};

// The process-wide store-lock state.
rt::BlockingMutex<StoreLock>& STATE();

// Marks the store as held by this process unless it already is; always true.
bool held_now(const std::filesystem::path& data_dir);

// Whether this process counts as owning the store.
bool held_by_us();

}  // namespace mvx::session::storelock
