// Mutexes over a value.
//
// BlockingMutex<T>: an ordinary mutex for short sections that only read, take, replace or
// clone the value and never wait for I/O or for another task. Usable from any thread.
//
// AsyncMutex<T>: a mutex that a task may hold across blocking waits (a whole sign-in, say).
// Taking it honours the caller's context; waiters get it in arrival order. Its guard is not
// tied to a thread: it may be moved to and released on another one. AsyncMutex<> (over
// std::monostate) is the mutex over nothing.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::rt {

template <class T>
class BlockingMutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *m_value; }
    T* operator->() const { return m_value; }
    T& get() const { return *m_value; }

   private:
    friend class BlockingMutex;
    Guard(std::unique_lock<std::mutex> lk, T* v) : m_lock(std::move(lk)), m_value(v) {}
    std::unique_lock<std::mutex> m_lock;
    T* m_value;
  };

  BlockingMutex()
    requires std::is_default_constructible_v<T>
  = default;
  template <class... A>
    requires(sizeof...(A) > 0 && std::is_constructible_v<T, A...>)
  explicit BlockingMutex(A&&... args) : m_value(std::forward<A>(args)...) {}
  BlockingMutex(const BlockingMutex&) = delete;
  BlockingMutex& operator=(const BlockingMutex&) = delete;

  [[nodiscard]] Guard lock() { return Guard(std::unique_lock(m_mu), &m_value); }
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::unique_lock lk(m_mu, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return Guard(std::move(lk), &m_value);
  }
  // Runs f(value) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard g(m_mu);
    return std::forward<F>(f)(m_value);
  }

 private:
  std::mutex m_mu;
  T m_value{};
};

template <class T = std::monostate>
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : m_owner(std::exchange(o.m_owner, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_owner = std::exchange(o.m_owner, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return m_owner->m_value; }
    T* operator->() const { return &m_owner->m_value; }
    T& get() const { return m_owner->m_value; }
    bool owns_lock() const { return m_owner != nullptr; }
    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (auto* o = std::exchange(m_owner, nullptr)) o->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* o) : m_owner(o) {}
    AsyncMutex* m_owner;
  };

  AsyncMutex()
    requires std::is_default_constructible_v<T>
  = default;
  template <class... A>
    requires(sizeof...(A) > 0 && std::is_constructible_v<T, A...>)
  explicit AsyncMutex(A&&... args) : m_value(std::forward<A>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() = default;  // must not be held or waited for any more

  // Waits for the mutex; the context's cancellation or deadline ends the wait with its error.
  Result<Guard> lock(const Context& ctx) {
    std::unique_lock lk(m_mu);
    if (!m_locked && m_queue.empty()) {
      m_locked = true;
      return Guard(this);
    }
    Waiter w;
    auto it = m_queue.insert(m_queue.end(), &w);
    Status s = ctx.wait(lk, w.cv, [&] { return w.granted; });
    if (s.ok()) return Guard(this);
    if (w.granted) {
      // Handed over just as the wait ended: pass it on rather than keep it.
      release_locked();
    } else {
      m_queue.erase(it);
    }
    return std::move(s).error();
  }

  // Takes the mutex only if it is free and nobody is queued for it.
  std::optional<Guard> try_lock() {
    std::lock_guard lk(m_mu);
    if (m_locked || !m_queue.empty()) return std::nullopt;
    m_locked = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lk(m_mu);
    return m_locked;
  }
  // Tasks queued in lock() right now.
  size_t waiter_count() const {
    std::lock_guard lk(m_mu);
    return m_queue.size();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  void release() {
    std::lock_guard lk(m_mu);
    release_locked();
  }
  // With m_mu held: hand the mutex to the first waiter, or free it.
  void release_locked() {
    if (m_queue.empty()) {
      m_locked = false;
      return;
    }
    Waiter* w = m_queue.front();
    m_queue.pop_front();
    w->granted = true;  // m_locked stays true: the waiter owns it now
    w->cv.notify_one();
  }

  mutable std::mutex m_mu;
  bool m_locked = false;
  std::list<Waiter*> m_queue;
  T m_value{};
};

}  // namespace mvx::rt
