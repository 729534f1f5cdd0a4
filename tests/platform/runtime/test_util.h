// Small helpers shared by the runtime tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/runtime/context.h"

namespace mvx::rt::testing {

using namespace std::chrono_literals;

inline Millis elapsed_since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// Polls pred until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& pred, Millis limit = 5000ms) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Generous bound for "returned promptly" that still fails a wait that never ended; kept
// loose so that sanitizer builds on a loaded machine pass.
inline constexpr Millis kPrompt = 3000ms;

}  // namespace mvx::rt::testing
