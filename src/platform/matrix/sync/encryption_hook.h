// The seam where end-to-end encryption takes what sync delivers for it: to-device events,
// device-list changes and one-time-key counts.
//
// RoomStore hands every sync answer's share to the installed hook before the answer's position
// is saved, so a hook that keeps what it needs before returning loses nothing across a
// restart. A hook that could not keep it answers an error: the answer is then not applied and
// its position not saved, so the server sends the same share again. Until an encryption engine is installed, CollectingEncryptionHook keeps the
// to-device events and device-list changes (bounded) for whoever asks.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

class CollectingEncryptionHook final : public EncryptionSyncHook {
 public:
  explicit CollectingEncryptionHook(size_t max_events = 1000) : m_max(max_events) {}

  Status on_encryption_sync(const Context&, EncryptionSyncData data) override {
    std::lock_guard g(m_mu);
    for (auto& ev : data.to_device_events) {
      m_to_device.push_back(std::move(ev));
      if (m_to_device.size() > m_max) {
        m_to_device.pop_front();
        ++m_dropped;
      }
    }
    for (auto& u : data.device_lists_changed) m_changed.push_back(std::move(u));
    for (auto& u : data.device_lists_left) m_left.push_back(std::move(u));
    if (!data.one_time_keys_count.empty()) m_otk = std::move(data.one_time_keys_count);
    return ok_status();
  }

  struct Collected {
    std::vector<Event> to_device_events;
    std::vector<std::string> device_lists_changed;
    std::vector<std::string> device_lists_left;
    std::map<std::string, int64_t> one_time_keys_count;  // the latest counts
    uint64_t dropped = 0;                                // to-device events lost to the bound
  };
  // Hands over (and forgets) what was collected.
  Collected take() {
    std::lock_guard g(m_mu);
    Collected out;
    out.to_device_events.assign(std::make_move_iterator(m_to_device.begin()), std::make_move_iterator(m_to_device.end()));
    m_to_device.clear();
    out.device_lists_changed = std::exchange(m_changed, {});
    out.device_lists_left = std::exchange(m_left, {});
    out.one_time_keys_count = m_otk;
    out.dropped = std::exchange(m_dropped, 0);
    return out;
  }

 private:
  std::mutex m_mu;
  size_t m_max;
  std::deque<Event> m_to_device;
  std::vector<std::string> m_changed;
  std::vector<std::string> m_left;
  std::map<std::string, int64_t> m_otk;
  uint64_t m_dropped = 0;
};

}  // namespace mvx::matrix::sync
