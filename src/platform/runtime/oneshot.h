// Oneshot<T>: one value, sent once, received once.
//
// Both ends are move-only. The receiver gets the value, or the closed error when the sender
// is dropped without sending. The sender can tell whether the receiver is still there.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/channel.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::rt {

template <class T>
class Oneshot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;    // sent, or dropped without sending
    bool receiver_gone = false;  // dropped, or has taken the value
  };

 public:
  class Sender {
   public:
    Sender(Sender&& o) noexcept : m_state(std::move(o.m_state)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        m_state = std::move(o.m_state);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Delivers v. False when the receiver is already gone or this sender was used before
    // (v is dropped then). The sender is spent either way.
    bool send(T v) {
      auto s = std::move(m_state);
      if (!s) return false;
      bool delivered;
      {
        std::lock_guard g(s->mu);
        s->sender_gone = true;
        delivered = !s->receiver_gone;
        if (delivered) s->value.emplace(std::move(v));
      }
      s->cv.notify_all();
      return delivered;
    }
    // True when send() can no longer deliver: the receiver is gone or the value was sent.
    bool is_closed() const {
      if (!m_state) return true;
      std::lock_guard g(m_state->mu);
      return m_state->receiver_gone;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    void close() {
      auto s = std::move(m_state);
      if (!s) return;
      {
        std::lock_guard g(s->mu);
        s->sender_gone = true;
      }
      s->cv.notify_all();
    }
    std::shared_ptr<State> m_state;
  };

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : m_state(std::move(o.m_state)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        m_state = std::move(o.m_state);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the value. The closed error when the sender went without sending (or the
    // value was already received); the context's error when it ends first.
    Result<T> recv(const Context& ctx) {
      if (!m_state) return channel_closed_error();
      std::unique_lock lk(m_state->mu);
      Status s = ctx.wait(lk, m_state->cv, [&] { return m_state->sender_gone; });
      if (!s.ok()) return std::move(s).error();
      return take_locked();
    }
    // The value if it has been sent; nothing otherwise (is_closed() tells a dropped sender).
    std::optional<T> try_recv() {
      if (!m_state) return std::nullopt;
      std::lock_guard g(m_state->mu);
      if (!m_state->value) return std::nullopt;
      auto r = take_locked();
      return std::optional<T>(std::move(r).value());
    }
    // True when nothing can arrive any more: the sender went without sending or the value
    // was taken.
    bool is_closed() const {
      if (!m_state) return true;
      std::lock_guard g(m_state->mu);
      return m_state->sender_gone && !m_state->value;
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    Result<T> take_locked() {
      if (!m_state->value) return channel_closed_error();
      T v = std::move(*m_state->value);
      m_state->value.reset();
      return v;
    }
    void close() {
      auto s = std::move(m_state);
      if (!s) return;
      std::optional<T> dropped;  // destroyed outside the lock
      {
        std::lock_guard g(s->mu);
        s->receiver_gone = true;
        dropped = std::move(s->value);
        s->value.reset();
      }
    }
    std::shared_ptr<State> m_state;
  };

  static std::pair<Sender, Receiver> channel() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace mvx::rt
