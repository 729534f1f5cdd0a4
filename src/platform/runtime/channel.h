// What the channels (watch, broadcast, oneshot) share: the error a receiver gets once the
// other side is gone and nothing is left to receive.
#pragma once

#include "platform/runtime/result.h"

namespace mvx::rt {

inline constexpr const char* kChannelClosed = "канал закрыт";

inline Error channel_closed_error() { return Error(ErrorKind::Generic, kChannelClosed); }
inline bool is_channel_closed(const Error& e) {
  return e.kind == ErrorKind::Generic && e.message == kChannelClosed;
}

}  // namespace mvx::rt
