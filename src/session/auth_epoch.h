// The login epoch: one process-wide counter that every sign-in start, session restore, logout,
// local reset and store demotion moves by one. A flow remembers the value it moved the counter
// to and stops, without persisting or installing anything, at its next check once the counter
// has moved again.
#pragma once

#include <atomic>
#include <cstdint>

namespace mvx::session {

inline std::atomic<uint64_t> AUTH_EPOCH{0};

// Moves the epoch on and answers the new value (acquire-release).
inline uint64_t bump_auth_epoch() { return AUTH_EPOCH.fetch_add(1, std::memory_order_acq_rel) + 1; }

inline uint64_t current_auth_epoch() { return AUTH_EPOCH.load(std::memory_order_acquire); }

// The answer of a sign-in command whose epoch moved while it ran.
inline constexpr const char* kSigninRestarted = "вход перезапущен — повторите";

}  // namespace mvx::session
