// Context: cancellation plus deadline, taken by every blocking call.
//
// A context is a cheap shared handle. Children inherit the parent's cancellation and the
// earlier of the two deadlines; cancelling a parent cancels every child. Blocking code either
// polls done()/check(), sleeps through sleep_for(), waits on a condition with wait(), or
// registers an on_cancel() callback that aborts real I/O (curl transfers, for example).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/result.h"

namespace mvx {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class Context {
 public:
  struct State;
  // Keeps a cancel callback registered; dropping it unregisters the callback.
  class CallbackGuard {
   public:
    CallbackGuard() = default;
    CallbackGuard(std::shared_ptr<State> s, uint64_t id) : m_state(std::move(s)), m_id(id) {}
    CallbackGuard(CallbackGuard&& o) noexcept : m_state(std::move(o.m_state)), m_id(o.m_id) { o.m_id = 0; }
    CallbackGuard& operator=(CallbackGuard&& o) noexcept;
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;
    ~CallbackGuard() { reset(); }

    // Unregisters the callback now. When cancel() is running this very callback on another
    // thread, waits until it has returned, so that afterwards the callback never runs and
    // nothing it refers to is touched again. Do not call it while holding a lock that the
    // callback takes.
    void reset();
    // Unregisters without waiting. True when the callback is gone for good (or the guard was
    // empty); false when cancel() has already taken it and may be running it, in which case
    // the guard stays armed and reset() is what waits.
    bool try_reset();

   private:
    std::shared_ptr<State> m_state;
    uint64_t m_id = 0;
  };

  // A root context: never cancelled by anyone else, no deadline.
  static Context background();

  Context with_cancel() const;                       // a child that can be cancelled on its own
  Context with_timeout(Millis timeout) const;        // a child whose deadline is now + timeout (or earlier)
  Context with_deadline(Clock::time_point deadline) const;

  void cancel() const;                // cancels this context and all its children
  bool cancelled() const;             // cancelled explicitly (itself or an ancestor)
  bool expired() const;               // its deadline has passed
  bool done() const { return cancelled() || expired(); }

  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (clamped at zero); nullopt when there is no deadline.
  std::optional<Millis> remaining() const;

  // Ok while the context is live; otherwise the "cancelled: " or "timeout: " error.
  Status check() const;

  // Sleeps for d unless the context ends first; returns check() at the end.
  Status sleep_for(Clock::duration d) const;

  // Waits on cv (with lock held) until pred() is true, the context ends, or `until` passes.
  // Returns ok when pred() became true, the context error otherwise; a passed `until` gives
  // a Timeout error. pred() is always evaluated with the lock held, and the lock is held
  // again on return. Whoever makes pred() true must do so under the same mutex and notify cv.
  Status wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              const std::function<bool()>& pred,
              std::optional<Clock::time_point> until = std::nullopt) const;

  // Runs fn once when the context is cancelled (at once, on the calling thread, if it already
  // is). Deadlines do not fire callbacks: code with a deadline must also poll or wait with a
  // time limit. fn runs on the thread that calls cancel(); it must be short and must not
  // throw (an exception is swallowed).
  [[nodiscard]] CallbackGuard on_cancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : m_state(std::move(s)) {}
  std::shared_ptr<State> m_state;
};

Error cancelled_error();
Error timeout_error();

}  // namespace mvx
