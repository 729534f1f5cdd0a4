// Notify: wakes waiting tasks without carrying a value.
//
// notify_one() wakes one waiter, or, when nobody waits, stores a single permit that the next
// notified() takes at once (several notifications without a waiter still make one permit).
// notify_waiters() wakes everyone waiting now and stores nothing. A waiter that gives up
// (its context ended) after notify_one() chose it passes that notification on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    {
      std::lock_guard g(m_mu);
      if (m_waiting > m_handoffs) {
        ++m_handoffs;
      } else {
        m_permit = true;
        return;
      }
    }
    m_cv.notify_all();  // the waiter that takes the hand-off is whichever wakes first
  }

  void notify_waiters() {
    {
      std::lock_guard g(m_mu);
      if (m_waiting == 0) return;
      ++m_epoch;
    }
    m_cv.notify_all();
  }

  // Ok when notified (or a stored permit was taken); the context's error when it ends first.
  Status notified(const Context& ctx) {
    std::unique_lock lk(m_mu);
    if (m_permit) {
      m_permit = false;
      return {};
    }
    const uint64_t epoch = m_epoch;
    ++m_waiting;
    Status s = ctx.wait(lk, m_cv, [&] { return m_handoffs > 0 || m_epoch != epoch; });
    --m_waiting;
    if (s.ok()) {
      if (m_handoffs > 0) --m_handoffs;  // prefer a hand-off so notify_waiters() loses nothing
    }
    // Hand-offs beyond the waiters left (a chosen waiter gave up) become the stored permit.
    if (m_handoffs > m_waiting) {
      m_handoffs = m_waiting;
      m_permit = true;
    }
    return s;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_permit = false;
  size_t m_waiting = 0;
  size_t m_handoffs = 0;  // notify_one() calls not yet taken by a waiter
  uint64_t m_epoch = 0;   // moved by notify_waiters()
};

}  // namespace mvx::rt
