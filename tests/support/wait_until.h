// Waiting on a condition instead of a fixed pause: polls `done` until it holds or the deadline
// passes. The default deadline is sized for a loaded two-core machine running eight tests side
// by side (Synapse's background work, a shared SQLite database, the window of an e2e test);
// a condition that holds returns at once, so the deadline costs nothing when all is well.
//
//   ASSERT_TRUE(testutil::wait_until([&] { return found(); })) << "what was waited for";
//   ASSERT_TRUE(testutil::wait_until([&] { return requests() >= 2; }, 20s, 10ms));
#pragma once

#include <chrono>
#include <thread>

namespace mvx::testutil {

inline constexpr std::chrono::milliseconds kLoadedMachineWait{120000};

template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds deadline = kLoadedMachineWait,
                std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace mvx::testutil
