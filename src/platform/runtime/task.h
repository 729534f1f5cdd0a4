// Task<T>: the join handle of work running on one of the shared pools.
//
// spawn(f, parent) runs f(ctx) on the async pool, where ctx is a child of parent that belongs
// to the task; spawn_blocking() does the same on the blocking pool (file and lock work).
// The handle can abort the task, which cancels ctx so that the task's blocking calls end,
// and can join it, waiting under the joiner's own context:
//
//   - join() answers Result<T>; when T is itself Result<U> the answer is flattened to
//     Result<U>, and for void tasks it is a Status.
//   - A task aborted before it finished answers the "cancelled: " error, unless it still
//     produced a successful Result (work that completed is not thrown away). A task aborted
//     before it started never runs.
//   - An exception escaping f is caught, reported through the task failure hook
//     (failure.h), and join() answers an error; the process carries on.
//   - The result is handed out once: a second join() answers an error.
//
// Dropping the handle detaches the task: it runs on, nobody can join it. Owners of
// long-lived tasks abort and then join them.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/runtime/context.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/failure.h"
#include "platform/runtime/result.h"

namespace mvx::rt {

namespace detail {

template <class T>
struct JoinOf {
  using type = Result<T>;
};
template <class U>
struct JoinOf<Result<U>> {
  using type = Result<U>;
};

template <class T>
inline constexpr bool kIsResult = false;
template <class U>
inline constexpr bool kIsResult<Result<U>> = true;

Error task_panicked_error(std::string_view what);
Error task_already_joined_error();
Error task_empty_error();
Error task_self_join_error();

template <class T>
struct TaskState {
  using Joined = typename JoinOf<T>::type;
  explicit TaskState(Context c) : ctx(std::move(c)) {}

  std::mutex mu;
  std::condition_variable cv;
  const Context ctx;
  bool done = false;
  bool aborted = false;  // abort() came before the task finished
  bool taken = false;    // the result was handed out
  std::thread::id runner;
  std::optional<Joined> result;
};

template <class T, class F>
void run_task(TaskState<T>& st, std::optional<F>& body) {
  using Joined = typename TaskState<T>::Joined;
  std::optional<Joined> r;
  bool panicked = false;
  {
    std::lock_guard g(st.mu);
    st.runner = std::this_thread::get_id();
    if (st.aborted) r.emplace(cancelled_error());
  }
  if (!r) {
    try {
      if constexpr (std::is_void_v<T>) {
        std::invoke(*body, st.ctx);
        r.emplace();
      } else {
        r.emplace(std::invoke(*body, st.ctx));
      }
    } catch (const std::exception& e) {
      report_task_failure(e.what());
      r.emplace(task_panicked_error(e.what()));
      panicked = true;
    } catch (...) {
      report_task_failure("unknown exception");
      r.emplace(task_panicked_error("unknown exception"));
      panicked = true;
    }
  }
  body.reset();  // what the task captured is released before anyone sees it finished
  {
    std::lock_guard g(st.mu);
    if (st.aborted && !panicked) {
      if constexpr (kIsResult<T>) {
        if (!r->ok()) r.emplace(cancelled_error());
      } else {
        r.emplace(cancelled_error());
      }
    }
    st.result = std::move(r);
    st.done = true;
  }
  st.cv.notify_all();
}

}  // namespace detail

template <class T>
class Task {
  static_assert(!std::is_reference_v<T>, "a task returns a value, not a reference");

 public:
  using Joined = typename detail::JoinOf<T>::type;

  Task() = default;  // no task; join() answers an error
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool valid() const { return m_state != nullptr; }

  // Cancels the task's context; its cancel callbacks run on the calling thread, so do not
  // abort while holding a lock that the task waits under. Returns at once; join() to wait.
  void abort() const {
    if (!m_state) return;
    {
      std::lock_guard g(m_state->mu);
      if (!m_state->done) m_state->aborted = true;
    }
    m_state->ctx.cancel();
  }

  // Waits for the task to end and takes its result. The waiter's cancellation or deadline
  // ends the wait with its error; the task runs on and may be joined again.
  Joined join(const Context& waiter) {
    if (!m_state) return detail::task_empty_error();
    std::unique_lock lk(m_state->mu);
    if (!m_state->done && m_state->runner == std::this_thread::get_id())
      return detail::task_self_join_error();
    Status s = waiter.wait(lk, m_state->cv, [&] { return m_state->done; });
    if (!s.ok()) return std::move(s).error();
    if (m_state->taken) return detail::task_already_joined_error();
    m_state->taken = true;
    Joined r = std::move(*m_state->result);
    m_state->result.reset();
    return r;
  }

  // join() with a waiter that only has the time limit d ("timeout: " when it passes).
  Joined join_for(Clock::duration d) {
    return join(Context::background().with_timeout(std::chrono::ceil<Millis>(d)));
  }

  bool finished() const {
    if (!m_state) return true;
    std::lock_guard g(m_state->mu);
    return m_state->done;
  }

  // The task's own context (a cancelled one for an empty handle).
  Context context() const {
    if (m_state) return m_state->ctx;
    Context c = Context::background();
    c.cancel();
    return c;
  }

 private:
  template <class F>
  friend auto spawn_on(Executor& ex, F&& f, const Context& parent)
      -> Task<std::invoke_result_t<std::decay_t<F>&, const Context&>>;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : m_state(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> m_state;
};

// Runs f(ctx) on ex; ctx is a new child of parent owned by the task.
template <class F>
auto spawn_on(Executor& ex, F&& f, const Context& parent)
    -> Task<std::invoke_result_t<std::decay_t<F>&, const Context&>> {
  using T = std::invoke_result_t<std::decay_t<F>&, const Context&>;
  using Body = std::decay_t<F>;
  struct Job {
    std::shared_ptr<detail::TaskState<T>> state;
    std::optional<Body> body;
  };
  auto state = std::make_shared<detail::TaskState<T>>(parent.with_cancel());
  // std::function needs a copyable job; the body itself may be move-only.
  auto job = std::make_shared<Job>(Job{state, std::optional<Body>(std::forward<F>(f))});
  ex.post([job] { detail::run_task<T, Body>(*job->state, job->body); });
  return Task<T>(std::move(state));
}

template <class F>
auto spawn(F&& f, const Context& parent = Context::background()) {
  return spawn_on(Executor::async_pool(), std::forward<F>(f), parent);
}

template <class F>
auto spawn_blocking(F&& f, const Context& parent = Context::background()) {
  return spawn_on(Executor::blocking_pool(), std::forward<F>(f), parent);
}

// Runs f(ctx) on the blocking pool and waits for it, however long it takes: f must honour
// ctx (which it receives as its parent), and it may refer to the caller's locals.
template <class F>
auto run_blocking(const Context& ctx, F&& f) {
  return spawn_blocking(std::forward<F>(f), ctx).join(Context::background());
}

}  // namespace mvx::rt
