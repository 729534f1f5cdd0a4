// The store lock: which running copy of the application owns the local data (the client store
// directory and the files beside it). In this system the claim is made without a lock file:
// the start-up hook marks this process as the owner and every later question is answered with
// "held". The other states are kept so that the callers' paths for a busy store, a fail-open
// start and a demotion stay meaningful; nothing here produces them. The lock file of those
// paths would be "matrix-store.lock" in the data directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/notify.h"

namespace mvx::session::storelock {

inline constexpr std::string_view kLockFileName = "matrix-store.lock";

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

// The process-wide store-lock state. Held only for a few instructions, never across a wait.
rt::BlockingMutex<StoreLock>& STATE();

// Marks the store as held by this process unless it already is; always true.
bool held_now(const std::filesystem::path& data_dir);

// The store step of session restore.
enum class TryOnce {
  Held,         // this process owns the store
  Busy,         // another instance holds it (not produced here)
  WithoutLock,  // went on without the lock after an I/O error (not produced here)
};
// With the lock file off (the only way it is called): marks the state held and answers Held.
TryOnce try_once(const std::filesystem::path& data_dir, bool use_lock_file = false);

// The answer of the demotion watch's probe.
struct Probe {
  bool held = true;
  bool keep_watching = false;
};
// Marks the state held; answers held, stop watching.
Probe probe(const std::filesystem::path& data_dir);

// The notice that another instance took the store after a fail-open start. Nothing in this
// system sends it; a notice given while nobody waits is kept for the next wait.
rt::Notify& DEMOTED();
// Waits for the next demotion notice; the context bounds the wait.
Status wait_demotion(const Context& ctx);

// Whether this process counts as owning the store (held, with or without the file, or
// fail-open).
bool held_by_us();

}  // namespace mvx::session::storelock
