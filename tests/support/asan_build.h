// MVX_ASAN_BUILD is defined when the test is built with AddressSanitizer, whose quarantine and
// own heap make memory figures meaningless: memory tests skip themselves then. g++ says so by
// __SANITIZE_ADDRESS__, clang by __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define MVX_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MVX_ASAN_BUILD 1
#endif
#endif
