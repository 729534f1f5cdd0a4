// A name server that does not answer, for the tests of request bounds. A test binary that
// compiles stalled_lookup.cpp has its own getaddrinfo in place of the C library's, for the whole
// process (curl's resolver threads and the HTTP/2 path alike): a name ending in
// kStalledSuffix hangs for kStalledLookup and then fails as an unanswered lookup does
// (EAI_AGAIN); every other name goes to the C library's own.
#pragma once

#include <chrono>
#include <string_view>

namespace mvx::testutil {

inline constexpr std::string_view kStalledSuffix = ".stall.test";
inline constexpr std::chrono::seconds kStalledLookup{10};

}  // namespace mvx::testutil
