#include "platform/runtime/executor.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/runtime/failure.h"

namespace mvx::rt {

struct Executor::Impl {
  std::string name;
  size_t max_idle;
  std::chrono::milliseconds idle_exit;
  size_t max_workers;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::condition_variable all_gone;
  std::deque<std::function<void()>> jobs;
  size_t workers = 0;
  size_t idle = 0;
  bool stopping = false;

  static void run_job(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      report_task_failure(e.what());
    } catch (...) {
      report_task_failure("unknown exception");
    }
    job = nullptr;  // release captures before taking the lock again
  }

  void worker_loop() {
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), ("mvx-" + name).substr(0, 15).c_str());
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lk, idle_exit, [&] { return stopping || !jobs.empty(); });
      --idle;
      if (!got || jobs.empty()) break;  // idle too long, or stopping with nothing left
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lk.unlock();
      run_job(job);
      lk.lock();
      if (idle >= max_idle && jobs.empty()) break;
    }
    --workers;
    if (workers == 0) all_gone.notify_all();
  }

  // Called with mu held.
  void start_worker() {
    ++workers;
    try {
      std::thread([this] { worker_loop(); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the job stays queued for a busy worker to take when it is done.
      --workers;
      if (workers == 0) report_task_failure("executor: cannot start a worker thread");
    }
  }
};

Executor::Executor(std::string name, size_t max_idle, std::chrono::milliseconds idle_exit,
                   size_t max_workers)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->name = std::move(name);
  m_impl->max_idle = max_idle;
  m_impl->idle_exit = idle_exit;
  m_impl->max_workers = max_workers == 0 ? 1 : max_workers;
}

Executor::~Executor() {
  std::unique_lock lk(m_impl->mu);
  m_impl->stopping = true;
  m_impl->cv.notify_all();
  m_impl->all_gone.wait(lk, [&] { return m_impl->workers == 0; });
}

void Executor::post(std::function<void()> job) {
  std::unique_lock lk(m_impl->mu);
  m_impl->jobs.push_back(std::move(job));
  // Start a worker unless an idle one is free for every queued job. An idle worker counts
  // as idle until it has taken the lock and a job, so two quick posts never share one.
  if (m_impl->idle < m_impl->jobs.size() && m_impl->workers < m_impl->max_workers) {
    m_impl->start_worker();
  } else {
    m_impl->cv.notify_one();
  }
}

size_t Executor::worker_count() const {
  std::lock_guard g(m_impl->mu);
  return m_impl->workers;
}

size_t Executor::idle_count() const {
  std::lock_guard g(m_impl->mu);
  return m_impl->idle;
}

// The process-wide pools live for the whole process and are never destroyed, so detached
// workers never see a dead pool at exit.
Executor& Executor::async_pool() {
  static Executor* pool = new Executor("async", 32);
  return *pool;
}

Executor& Executor::blocking_pool() {
  static Executor* pool = new Executor("blocking", 8);
  return *pool;
}

}  // namespace mvx::rt
