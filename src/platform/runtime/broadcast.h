// Broadcast<T>: a bounded channel in which every receiver sees every message.
//
// The channel keeps the last `capacity` messages that some receiver has still to see (a
// message every receiver has taken is let go at once). A receiver that falls further behind loses
// the oldest ones: its next recv() answers Lagged{n} with the number lost, and the receive
// after that continues with the oldest message still kept. A receiver sees only messages
// sent after it was made (subscribe() on a sender, or a copy of a receiver, which continues
// from where the original stands). Once every sender is gone, recv() drains what is left
// and then answers the closed error. Messages are copied out to each receiver, so T must be
// copyable; keep it small or share it (std::shared_ptr<const X>).
//
// One receiver is meant to be used by one thread at a time; distinct receivers and senders
// may be used from any threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime/channel.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::rt {

// The receiver fell behind and `count` messages were dropped before it could see them.
struct Lagged {
  uint64_t count = 0;
  bool operator==(const Lagged&) const = default;
};

template <class T>
class Broadcast {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t capacity = 1;
    std::deque<T> buf;
    uint64_t head = 0;  // sequence number of buf.front()
    size_t senders = 0;
    size_t receivers = 0;
    std::map<uint64_t, size_t> cursors;  // the next sequence number of each receiver -> how many
    uint64_t tail() const { return head + buf.size(); }
    void add_cursor(uint64_t at) { ++cursors[at]; }
    void remove_cursor(uint64_t at) {
      auto it = cursors.find(at);
      if (it != cursors.end() && --it->second == 0) cursors.erase(it);
    }
    // Lets go of the messages that every receiver has taken.
    void release_seen() {
      const uint64_t lowest = cursors.empty() ? tail() : cursors.begin()->first;
      while (!buf.empty() && head < lowest) {
        buf.pop_front();
        ++head;
      }
    }
  };

 public:
  using Item = std::variant<T, Lagged>;

  class Receiver;

  class Sender {
   public:
    Sender(const Sender& o) : m_state(o.m_state) { attach(); }
    Sender(Sender&& o) noexcept : m_state(std::move(o.m_state)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(m_state, o.m_state);
      return *this;
    }
    ~Sender() {
      if (!m_state) return;
      {
        std::lock_guard g(m_state->mu);
        --m_state->senders;
      }
      m_state->cv.notify_all();
    }

    // Sends to every current receiver; answers how many there are. With none the message
    // is dropped (nobody could ever see it).
    size_t send(T v) const {
      size_t n;
      {
        std::lock_guard g(m_state->mu);
        n = m_state->receivers;
        if (n == 0) return 0;
        m_state->buf.push_back(std::move(v));
        if (m_state->buf.size() > m_state->capacity) {
          m_state->buf.pop_front();
          ++m_state->head;
        }
      }
      m_state->cv.notify_all();
      return n;
    }
    Receiver subscribe() const { return Receiver(m_state); }
    size_t receiver_count() const {
      std::lock_guard g(m_state->mu);
      return m_state->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> s) : m_state(std::move(s)) { attach(); }
    void attach() {
      if (!m_state) return;
      std::lock_guard g(m_state->mu);
      ++m_state->senders;
    }
    std::shared_ptr<State> m_state;
  };

  class Receiver {
   public:
    Receiver(const Receiver& o) : m_state(o.m_state), m_next(o.m_next) {
      if (!m_state) return;
      std::lock_guard g(m_state->mu);
      ++m_state->receivers;
      m_state->add_cursor(m_next);
    }
    Receiver(Receiver&& o) noexcept : m_state(std::move(o.m_state)), m_next(o.m_next) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(m_state, o.m_state);
      std::swap(m_next, o.m_next);
      return *this;
    }
    ~Receiver() {
      if (!m_state) return;
      std::lock_guard g(m_state->mu);
      m_state->remove_cursor(m_next);
      if (--m_state->receivers == 0) {  // nobody is left to read what is kept
        m_state->head = m_state->tail();
        m_state->buf.clear();
      } else {
        m_state->release_seen();
      }
    }

    // The next message, Lagged{n} after falling behind, the closed error once every sender
    // is gone and everything sent has been received, or the context's error.
    Result<Item> recv(const Context& ctx) {
      std::unique_lock lk(m_state->mu);
      Status s = ctx.wait(lk, m_state->cv,
                          [&] { return m_next < m_state->tail() || m_state->senders == 0; });
      if (!s.ok()) return std::move(s).error();
      if (auto item = take_locked()) return std::move(*item);
      return channel_closed_error();
    }
    // Like recv() without waiting: nothing when no message is ready (or the channel is
    // closed and drained; is_closed() tells which).
    std::optional<Item> try_recv() {
      std::lock_guard g(m_state->mu);
      return take_locked();
    }
    bool is_closed() const {
      std::lock_guard g(m_state->mu);
      return m_state->senders == 0;
    }
    // Messages ready for this receiver (lost ones not counted).
    size_t pending() const {
      std::lock_guard g(m_state->mu);
      return m_state->tail() - std::max(m_next, m_state->head);
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> s) : m_state(std::move(s)) {
      std::lock_guard g(m_state->mu);
      ++m_state->receivers;
      m_next = m_state->tail();
      m_state->add_cursor(m_next);
    }
    void move_cursor_locked(uint64_t to) {
      m_state->remove_cursor(m_next);
      m_next = to;
      m_state->add_cursor(m_next);
    }
    std::optional<Item> take_locked() {
      auto& st = *m_state;
      if (m_next < st.head) {
        uint64_t lost = st.head - m_next;
        move_cursor_locked(st.head);
        return Item(std::in_place_index<1>, Lagged{lost});
      }
      if (m_next < st.tail()) {
        Item item(std::in_place_index<0>, st.buf[static_cast<size_t>(m_next - st.head)]);
        move_cursor_locked(m_next + 1);
        st.release_seen();
        return item;
      }
      return std::nullopt;
    }
    std::shared_ptr<State> m_state;
    uint64_t m_next = 0;
  };

  // capacity: how many messages are kept for slow receivers (at least 1).
  static std::pair<Sender, Receiver> channel(size_t capacity) {
    auto s = std::make_shared<State>();
    s->capacity = std::max<size_t>(capacity, 1);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace mvx::rt
