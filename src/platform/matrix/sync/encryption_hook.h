// The seam where end-to-end encryption takes what sync delivers for it: to-device events,
// device-list changes and one-time-key counts.
//
// RoomStore hands every sync answer's share to the installed hook before the answer's position
// is saved, so a hook that keeps what it needs before returning loses nothing across a
// restart. A hook that could not keep it answers an error: the answer is then not applied and
// its position not saved, so the server sends the same share again. Until an encryption
// engine is installed, CollectingEncryptionHook keeps the to-device events and device-list
// changes (bounded, and in the client's store) for whoever asks.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/event.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::sync {

struct EncryptionSyncData {
  std::vector<Event> to_device_events;
  std::vector<std::string> device_lists_changed;
  std::vector<std::string> device_lists_left;
  std::map<std::string, int64_t> one_time_keys_count;
  std::optional<std::vector<std::string>> unused_fallback_key_types;

  bool empty() const {
    return to_device_events.empty() && device_lists_changed.empty() && device_lists_left.empty() &&
           one_time_keys_count.empty() && !unused_fallback_key_types;
  }
};

class EncryptionSyncHook {
 public:
  virtual ~EncryptionSyncHook() = default;
  // Called on the thread that applies the answer; keep it short. An error when the share was
  // not kept.
  virtual Status on_encryption_sync(const Context& ctx, EncryptionSyncData data) = 0;
};

// Until an encryption engine is installed (and again after it is closed) this hook keeps the
// to-device events and device-list changes (at most `max_events` to-device events, oldest
// dropped; each changed or left user once, at most 20000 of each). With a client it keeps them in the client's store as well, before the position
// that acknowledges them is saved, so that a restart before an engine takes them loses
// nothing: a new collector of that client starts with what the store holds.
class CollectingEncryptionHook final : public EncryptionSyncHook {
 public:
  explicit CollectingEncryptionHook(std::weak_ptr<Client> client = {}, size_t max_events = 1000)
      : m_client(std::move(client)), m_max(max_events) {}

  Status on_encryption_sync(const Context& ctx, EncryptionSyncData data) override;

  struct Collected {
    std::vector<Event> to_device_events;
    std::vector<std::string> device_lists_changed;
    std::vector<std::string> device_lists_left;
    std::map<std::string, int64_t> one_time_keys_count;  // the latest counts
    uint64_t dropped = 0;                                // to-device events lost to the bound
  };
  // Hands over (and forgets in memory) what was collected, the stored share included. The
  // store keeps its copy until forget_stored().
  Collected take(const Context& ctx);
  // Once whoever took the share has kept it: the store's copy goes too (what was collected
  // since the take stays).
  Status forget_stored(const Context& ctx);

 private:
  // Reads the store's copy once, before anything is added or taken.
  void load_locked(const Context& ctx);
  Status save_locked(const Context& ctx);

  std::weak_ptr<Client> m_client;
  std::mutex m_mu;
  size_t m_max;
  bool m_loaded = false;
  std::deque<Event> m_to_device;
  std::set<std::string> m_changed;
  std::set<std::string> m_left;
  std::map<std::string, int64_t> m_otk;
  uint64_t m_dropped = 0;
};

}  // namespace mvx::matrix::sync
