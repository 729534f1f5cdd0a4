// Watch<T>: a channel that holds only the latest value.
//
// Senders replace the value and move its version on; each receiver remembers the version it
// has seen and changed() waits for a newer one. Used for stop switches (a watch of bool: the
// owner keeps the sender, the task waits on or polls its receiver) and for state that
// watchers follow. Both ends are cheap shared handles and may be copied; a copied receiver
// starts from the version its original had seen. Once every sender is gone, a receiver
// that has seen the last value gets the closed error from changed(). A moved-from handle is
// empty and may only be destroyed or assigned to.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/channel.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::rt {

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mu;
    std::condition_variable cv;
    T value;
    uint64_t version = 0;
    size_t senders = 0;
    size_t receivers = 0;
  };

 public:
  // Read access to the current value; holds the channel's lock, so keep it short and never
  // send on the same channel while holding it.
  class Ref {
   public:
    const T& operator*() const { return *m_value; }
    const T* operator->() const { return m_value; }

   private:
    friend class Watch;
    Ref(std::unique_lock<std::mutex> lk, const T* v) : m_lock(std::move(lk)), m_value(v) {}
    std::unique_lock<std::mutex> m_lock;
    const T* m_value;
  };

  class Receiver;

  class Sender {
   public:
    Sender(const Sender& o) : m_state(o.m_state) { attach(); }
    Sender(Sender&& o) noexcept : m_state(std::move(o.m_state)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(m_state, o.m_state);
      return *this;
    }
    ~Sender() { detach(); }

    // Replaces the value and wakes the receivers. False when no receiver is left (the value
    // is stored all the same, for receivers subscribed later).
    bool send(T v) const {
      return modify([&](T& cur) { cur = std::move(v); });
    }
    // Changes the value in place under the lock (f(T&)), then wakes the receivers.
    template <class F>
    bool modify(F&& f) const {
      bool any;
      {
        std::lock_guard g(m_state->mu);
        std::forward<F>(f)(m_state->value);
        ++m_state->version;
        any = m_state->receivers > 0;
      }
      m_state->cv.notify_all();
      return any;
    }
    T get() const {
      std::lock_guard g(m_state->mu);
      return m_state->value;
    }
    Ref borrow() const {
      std::unique_lock lk(m_state->mu);
      return Ref(std::move(lk), &m_state->value);
    }
    // A new receiver that has seen the current value.
    Receiver subscribe() const { return Receiver(m_state); }
    size_t receiver_count() const {
      std::lock_guard g(m_state->mu);
      return m_state->receivers;
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> s) : m_state(std::move(s)) { attach(); }
    void attach() {
      if (!m_state) return;
      std::lock_guard g(m_state->mu);
      ++m_state->senders;
    }
    void detach() {
      if (!m_state) return;
      {
        std::lock_guard g(m_state->mu);
        --m_state->senders;
      }
      m_state->cv.notify_all();
    }
    std::shared_ptr<State> m_state;
  };

  class Receiver {
   public:
    Receiver(const Receiver& o) : m_state(o.m_state), m_seen(o.m_seen) { attach(); }
    Receiver(Receiver&& o) noexcept : m_state(std::move(o.m_state)), m_seen(o.m_seen) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(m_state, o.m_state);
      std::swap(m_seen, o.m_seen);
      return *this;
    }
    ~Receiver() {
      if (!m_state) return;
      std::lock_guard g(m_state->mu);
      --m_state->receivers;
    }

    // Waits until a value newer than the one last seen is sent, and marks it seen. The
    // closed error when every sender is gone and nothing newer came; the context's error
    // when it ends first.
    Status changed(const Context& ctx) {
      std::unique_lock lk(m_state->mu);
      Status s = ctx.wait(lk, m_state->cv,
                          [&] { return m_state->version != m_seen || m_state->senders == 0; });
      if (!s.ok()) return s;
      if (m_state->version == m_seen) return channel_closed_error();
      m_seen = m_state->version;
      return {};
    }
    // Waits until pred(value) holds (checking the current value first) and returns a copy of
    // that value, marked seen. Closed error when every sender is gone and pred is false.
    template <class P>
    Result<T> wait_for(const Context& ctx, P&& pred) {
      std::unique_lock lk(m_state->mu);
      Status s = ctx.wait(lk, m_state->cv,
                          [&] { return pred(std::as_const(m_state->value)) || m_state->senders == 0; });
      if (!s.ok()) return std::move(s).error();
      if (!pred(std::as_const(m_state->value))) return channel_closed_error();
      m_seen = m_state->version;
      return m_state->value;
    }
    bool has_changed() const {
      std::lock_guard g(m_state->mu);
      return m_state->version != m_seen;
    }
    // The current value (a copy); does not mark it seen.
    T get() const {
      std::lock_guard g(m_state->mu);
      return m_state->value;
    }
    // The current value (a copy), marked seen.
    T get_and_update() {
      std::lock_guard g(m_state->mu);
      m_seen = m_state->version;
      return m_state->value;
    }
    Ref borrow() const {
      std::unique_lock lk(m_state->mu);
      return Ref(std::move(lk), &m_state->value);
    }
    Ref borrow_and_update() {
      std::unique_lock lk(m_state->mu);
      m_seen = m_state->version;
      return Ref(std::move(lk), &m_state->value);
    }
    // True once every sender is gone.
    bool is_closed() const {
      std::lock_guard g(m_state->mu);
      return m_state->senders == 0;
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> s) : m_state(std::move(s)) {
      std::lock_guard g(m_state->mu);
      ++m_state->receivers;
      m_seen = m_state->version;
    }
    void attach() {
      if (!m_state) return;
      std::lock_guard g(m_state->mu);
      ++m_state->receivers;
    }
    std::shared_ptr<State> m_state;
    uint64_t m_seen = 0;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto s = std::make_shared<State>(std::move(initial));
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace mvx::rt
