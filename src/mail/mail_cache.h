// The per-user encrypted mail cache handle held by the application state.
#pragma once

#include <atomic>
#include <cstdint>

namespace mvx::mail {

class MailCache {
 public:
  MailCache() = default;
  MailCache(const MailCache&) = delete;
  MailCache& operator=(const MailCache&) = delete;

  bool is_open() const { return false; }
  uint64_t epoch() const { return m_epoch.load(); }

 private:
  std::atomic<uint64_t> m_epoch{0};
};

}  // namespace mvx::mail
