// Wall-clock time for stamping stored rows.
#pragma once

#include <chrono>
#include <cstdint>

namespace mvx::rt {

// Wall-clock time in milliseconds since the Unix epoch, 0 when the clock reads earlier.
inline int64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace mvx::rt
