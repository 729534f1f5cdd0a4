// Decryptor: the seam where end-to-end encryption plugs into the event path.
//
// Every room event the client hands out goes through Client::resolve_event(), which asks the
// installed decryptor about each "m.room.encrypted" event. Until an end-to-end encryption
// engine is installed, NoDecryptor answers every such event with a reason, so callers see a
// TimelineEvent that is still encrypted rather than an error.
#pragma once

#include <string>
#include <variant>

#include "platform/matrix/event.h"
#include "platform/matrix/ids.h"
#include "platform/runtime/context.h"

namespace mvx::matrix {

struct StillEncrypted {
  std::string reason;  // shown to the user as it is; never the key material
};

using DecryptOutcome = std::variant<Event, StillEncrypted>;

class Decryptor {
 public:
  virtual ~Decryptor() = default;
  // `encrypted` is an "m.room.encrypted" event of `room`. Answers the cleartext event (with
  // the room event's event_id, sender, origin_server_ts and room_id) or why it stays encrypted.
  virtual DecryptOutcome decrypt_room_event(const Context& ctx, const RoomId& room,
                                            const Event& encrypted) = 0;
};

// Marks the calling thread, while it lives, as one that must not wait on the network while it
// decrypts (the thread that applies a sync answer): a decryptor that would have to wait does
// that work in the background and answers for now without it.
class NoNetworkWaitScope {
 public:
  NoNetworkWaitScope() : m_outer(flag()) { flag() = true; }
  ~NoNetworkWaitScope() { flag() = m_outer; }
  NoNetworkWaitScope(const NoNetworkWaitScope&) = delete;
  NoNetworkWaitScope& operator=(const NoNetworkWaitScope&) = delete;
  static bool active() { return flag(); }

 private:
  static bool& flag() {
    thread_local bool on = false;
    return on;
  }
  bool m_outer;
};

inline constexpr std::string_view kNoCryptoReason = "end-to-end encryption is not available on this device yet";

class NoDecryptor final : public Decryptor {
 public:
  DecryptOutcome decrypt_room_event(const Context&, const RoomId&, const Event&) override {
    return StillEncrypted{std::string(kNoCryptoReason)};
  }
};

}  // namespace mvx::matrix
