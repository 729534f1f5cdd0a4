// The per-user encrypted mail cache handle held by the application state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace mvx::mail {

class MailCache {
 public:
  using Key = std::array<std::uint8_t, 32>;

  MailCache() = default;
  MailCache(const MailCache&) = delete;
  MailCache& operator=(const MailCache&) = delete;

  bool is_open() const { return false; }
  uint64_t epoch() const { return m_epoch.load(); }
  // Moves the epoch on (a wipe, or a logout that keeps the files); answers the new value.
  uint64_t bump_epoch() { return m_epoch.fetch_add(1, std::memory_order_acq_rel) + 1; }

  // The store key the cache opens its database with; none while the keychain fails.
  void set_key(std::optional<Key> key) {
    std::lock_guard g(m_key_mu);
    m_key = key;
  }
  std::optional<Key> key_snapshot() const {
    std::lock_guard g(m_key_mu);
    return m_key;
  }

 private:
  std::atomic<uint64_t> m_epoch{0};
  mutable std::mutex m_key_mu;
  std::optional<Key> m_key;
};

// Wall-clock time in milliseconds since the Unix epoch, 0 when the clock reads earlier. The
// cache and the key-value store stamp their rows with it.
inline int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace mvx::mail
