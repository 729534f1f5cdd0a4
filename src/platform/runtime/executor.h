// Executor: the shared pools that asynchronous work runs on.
//
// Tasks block on I/O (each honouring its Context), so the async pool is a cached pool: a job
// takes an idle worker when there is one and starts a new worker otherwise; workers idle for
// a while exit. The blocking pool is the same kind of pool kept apart for file and lock work,
// so that such work never sits on the workers of command tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace mvx::rt {

class Executor {
 public:
  // max_idle: a worker that finishes a job while that many others are idle exits instead of
  // waiting; idle_exit: how long an idle worker waits for a job before it exits;
  // max_workers: past this many workers, jobs wait in the queue for a free one.
  explicit Executor(std::string name, size_t max_idle = 16,
                    std::chrono::milliseconds idle_exit = std::chrono::seconds(30),
                    size_t max_workers = 512);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs job on a worker thread. Never blocks the caller beyond a short critical section.
  // An exception escaping the job is caught and reported through the task failure hook
  // (failure.h); the worker carries on.
  void post(std::function<void()> job);

  size_t worker_count() const;  // workers alive (busy or idle)
  size_t idle_count() const;    // workers waiting for a job

  // The process-wide pools.
  static Executor& async_pool();
  static Executor& blocking_pool();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace mvx::rt
