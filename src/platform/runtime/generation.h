// Generation: a counter that supersedes work. A task captures a token when it starts and
// stops at its next check once the counter has moved (a new session, a new subscription,
// a newer state). Tokens share the counter, so one may outlive the object that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace mvx::rt {

class Generation {
 public:
  class Token {
   public:
    Token() = default;  // an empty token is never current
    uint64_t value() const { return m_value; }
    bool is_current() const {
      return m_counter && m_counter->load(std::memory_order_acquire) == m_value;
    }

   private:
    friend class Generation;
    Token(std::shared_ptr<const std::atomic<uint64_t>> c, uint64_t v)
        : m_counter(std::move(c)), m_value(v) {}
    std::shared_ptr<const std::atomic<uint64_t>> m_counter;
    uint64_t m_value = 0;
  };

  explicit Generation(uint64_t start = 0)
      : m_counter(std::make_shared<std::atomic<uint64_t>>(start)) {}
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  uint64_t current() const { return m_counter->load(std::memory_order_acquire); }
  // Moves the counter on; returns the new value. Every token captured before is stale.
  uint64_t bump() { return m_counter->fetch_add(1, std::memory_order_acq_rel) + 1; }
  bool is_current(uint64_t value) const { return current() == value; }
  Token capture() const { return Token(m_counter, current()); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> m_counter;
};

}  // namespace mvx::rt
