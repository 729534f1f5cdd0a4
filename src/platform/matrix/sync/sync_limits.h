// Bounds of sync answers. A sync answer may legitimately be far larger than any other Matrix
// answer (the initial sync of an account in many rooms), so it is not read under the HTTP
// client's general in-memory bound but under its own.
#pragma once

#include <cstdint>

namespace mvx::matrix::sync {

// Largest sync answer read into memory, sliding or classic (bytes after content decoding).
inline constexpr uint64_t kSyncMaxAnswerBytes = 256ull * 1024 * 1024;

}  // namespace mvx::matrix::sync
