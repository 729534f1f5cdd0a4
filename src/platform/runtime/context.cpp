#include "platform/runtime/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace mvx {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for deadline reads
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 32;  // children count at which expired entries are dropped next
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // cancel() runs the callbacks one at a time, outside the lock. `running` is the id of the
  // one being run (0: none) and `runner` the cancelling thread. A guard dropped on another
  // thread while its own callback runs waits on callbacks_done until it has returned.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable callbacks_done;
};

namespace {

void cancel_state(const std::shared_ptr<Context::State>& s) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard g(s->mu);
    if (s->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    children.swap(s->children);
    s->runner = std::this_thread::get_id();
  }
  s->cv.notify_all();
  // Callbacks stay registered until their turn comes, so a guard dropped meanwhile (even by
  // an earlier callback) still removes its callback before it runs. No callback is added
  // once `cancelled` is set: on_cancel() runs those inline.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard g(s->mu);
      if (s->callbacks.empty()) break;
      auto it = s->callbacks.begin();
      s->running = it->first;
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
    try {
      fn();
    } catch (...) {
      // A cancel callback must not throw; nothing sensible can be done with the exception.
    }
    fn = nullptr;  // captures are released before the guard may return
    {
      std::lock_guard g(s->mu);
      s->running = 0;
    }
    s->callbacks_done.notify_all();
  }
  for (auto& w : children)
    if (auto c = w.lock()) cancel_state(c);
}

std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent,
                                           std::optional<Clock::time_point> deadline) {
  auto c = std::make_shared<Context::State>();
  c->parent = parent;
  c->deadline = parent->deadline;
  if (deadline && (!c->deadline || *deadline < *c->deadline)) c->deadline = deadline;
  bool parent_cancelled;
  {
    std::lock_guard g(parent->mu);
    parent_cancelled = parent->cancelled.load();
    if (!parent_cancelled) {
      // Drop children that are gone so long-lived parents do not grow without bound; the
      // threshold doubles with the live count so that adding stays amortised O(1).
      auto& ch = parent->children;
      if (ch.size() >= parent->prune_at) {
        std::erase_if(ch, [](const auto& w) { return w.expired(); });
        parent->prune_at = std::max<size_t>(32, ch.size() * 2);
      }
      ch.push_back(c);
    }
  }
  if (parent_cancelled) c->cancelled = true;
  return c;
}

// now + d without overflowing for huge durations (Millis::max() does not fit the clock's
// nanoseconds, so the comparison is made in the caller's unit).
template <class Rep, class Period>
Clock::time_point saturating_after(std::chrono::duration<Rep, Period> d) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now);
  if (d >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

Error cancelled_error() { return Error(ErrorKind::Cancelled, "cancelled: операция отменена"); }
Error timeout_error() { return Error(ErrorKind::Timeout, "timeout: время ожидания истекло"); }

Context::CallbackGuard& Context::CallbackGuard::operator=(CallbackGuard&& o) noexcept {
  if (this != &o) {
    reset();
    m_state = std::move(o.m_state);
    m_id = o.m_id;
    o.m_id = 0;
  }
  return *this;
}

bool Context::CallbackGuard::try_reset() {
  if (m_state && m_id) {
    std::lock_guard g(m_state->mu);
    if (m_state->callbacks.erase(m_id) == 0) return false;
  }
  m_state.reset();
  m_id = 0;
  return true;
}

void Context::CallbackGuard::reset() {
  if (m_state && m_id) {
    std::unique_lock g(m_state->mu);
    if (m_state->callbacks.erase(m_id) == 0 && m_state->runner != std::this_thread::get_id())
      m_state->callbacks_done.wait(g, [&] { return m_state->running != m_id; });
  }
  m_state.reset();
  m_id = 0;
}

Context Context::background() { return Context(std::make_shared<State>()); }
Context Context::with_cancel() const { return Context(make_child(m_state, std::nullopt)); }
Context Context::with_timeout(Millis timeout) const {
  return Context(make_child(m_state, saturating_after(timeout)));
}
Context Context::with_deadline(Clock::time_point deadline) const {
  return Context(make_child(m_state, deadline));
}

void Context::cancel() const { cancel_state(m_state); }
bool Context::cancelled() const { return m_state->cancelled.load(std::memory_order_acquire); }
bool Context::expired() const { return m_state->deadline && Clock::now() >= *m_state->deadline; }
std::optional<Clock::time_point> Context::deadline() const { return m_state->deadline; }

std::optional<Millis> Context::remaining() const {
  if (!m_state->deadline) return std::nullopt;
  auto left = std::chrono::duration_cast<Millis>(*m_state->deadline - Clock::now());
  return left.count() < 0 ? Millis(0) : left;
}

Status Context::check() const {
  if (cancelled()) return cancelled_error();
  if (expired()) return timeout_error();
  return {};
}

Status Context::sleep_for(Clock::duration d) const {
  auto until = saturating_after(d);
  std::unique_lock lk(m_state->mu);
  while (!cancelled()) {
    auto limit = until;
    if (m_state->deadline && *m_state->deadline < limit) limit = *m_state->deadline;
    if (Clock::now() >= limit) break;
    m_state->cv.wait_until(lk, limit);
  }
  lk.unlock();
  return check();
}

Status Context::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     const std::function<bool()>& pred,
                     std::optional<Clock::time_point> until) const {
  if (pred()) return {};
  std::mutex* mu = lock.mutex();
  // The callback takes the caller's mutex before notifying, so a cancel that lands between
  // our check of cancelled() and the wait below cannot be missed. The guard must therefore
  // be dropped with the caller's lock released: dropping it waits for a callback in flight,
  // and that callback may be blocked on this very mutex.
  lock.unlock();
  auto guard = on_cancel([mu, &cv] {
    { std::lock_guard g(*mu); }
    cv.notify_all();
  });
  lock.lock();
  Status result;
  while (!pred()) {
    if (cancelled()) {
      result = cancelled_error();
      break;
    }
    std::optional<Clock::time_point> limit = m_state->deadline;
    if (until && (!limit || *until < *limit)) limit = until;
    if (limit) {
      if (Clock::now() >= *limit) {
        result = timeout_error();
        break;
      }
      cv.wait_until(lock, *limit);
    } else {
      cv.wait(lock);
    }
  }
  if (guard.try_reset()) return result;
  // cancel() has taken the callback and may be running it right now, blocked on our mutex.
  lock.unlock();
  guard.reset();
  lock.lock();
  if (pred()) return {};
  return result.ok() ? Status(cancelled_error()) : result;
}

Context::CallbackGuard Context::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard g(m_state->mu);
    if (!m_state->cancelled.load()) {
      uint64_t id = m_state->next_id++;
      m_state->callbacks.emplace(id, std::move(fn));
      return CallbackGuard(m_state, id);
    }
  }
  try {
    fn();
  } catch (...) {
  }
  return {};
}

}  // namespace mvx
