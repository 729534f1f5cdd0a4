/*
 * Runs a worker pool with real threads: each test posts jobs to its own pool and blocks until they
 * have signalled a shared counter. Pool size, idle count and failure reports can still change
 * after a job has signalled, so tests that depend on them poll. The failure hook is set outside
 * the pool, so the test that installs it also has to clear it.
 */
#include "platform/runtime/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/failure.h"
#include "test_util.h"

namespace mvx::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Counts finished jobs and lets a test wait for a number of them.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard g(mu);
    ++count;
    // Notifying with mu still held keeps a waiter from returning, and perhaps destroying cv, while
    // notify_all is running.
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lk(mu);
    // count is never reset, so n is a running total and not a number of further jobs. Gives false
    // after 5s.
    return cv.wait_for(lk, 5s, [&] { return count >= n; });
  }
};

TEST(ExecutorTest, IdleWorkerIsReusedForLaterJobs) {
  Executor ex("test");
  Done done;
  // Each round sees the worker idle before the next post. Without that, the next job could find it
  // still busy and the pool could grow to two.
  for (int i = 1; i <= 5; ++i) {
    ex.post([&] { done.add(); });
    ASSERT_TRUE(done.wait_for(i));
    // The worker counts as idle only once it is back in its loop.
    ASSERT_TRUE(eventually([&] { return ex.idle_count() == 1; }));
    EXPECT_EQ(ex.worker_count(), 1u);
  }
}

TEST(ExecutorTest, BusyWorkersMakeThePoolGrowSoJobsNeverWaitForEachOther) {
  Executor ex("test");
  constexpr int kJobs = 6;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> all_met{0};
  Done done;
  // Each job waits until all of them run at once: only possible with one worker each.
  for (int i = 0; i < kJobs; ++i) {
    ex.post([&] {
      std::unique_lock lk(mu);
      ++arrived;
      cv.notify_all();
      // Waiting releases mu, which lets the next job get in and raise arrived. The sixth arrival
      // finds the condition true and does not wait.
      if (cv.wait_for(lk, 5s, [&] { return arrived == kJobs; })) ++all_met;
      lk.unlock();
      done.add();
    });
  }
  ASSERT_TRUE(done.wait_for(kJobs));
  EXPECT_EQ(all_met.load(), kJobs);
  EXPECT_GE(ex.worker_count(), static_cast<size_t>(kJobs));
}

TEST(ExecutorTest, IdleWorkersExitAfterTheIdleTime) {
  Executor ex("test", 16, 20ms);
  Done done;
  ex.post([&] { done.add(); });
  ex.post([&] { done.add(); });
  ASSERT_TRUE(done.wait_for(2));
  // Workers leave on their own clock after the last job, so the count is polled.
  EXPECT_TRUE(eventually([&] { return ex.worker_count() == 0; }));
  // And the pool starts again afterwards.
  ex.post([&] { done.add(); });
  // The total runs on from the first two jobs, so 3 means that the new one ran.
  EXPECT_TRUE(done.wait_for(3));
}

TEST(ExecutorTest, ExceptionFromAJobIsReportedAndTheWorkerCarriesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  set_task_failure_hook([&](std::string_view what) {
    std::lock_guard g(mu);
    reports.emplace_back(what);
  });
  Executor ex("test");
  Done done;
  ex.post([] { throw std::runtime_error("boom"); });
  // An int has no what(), so this needs handling apart from std::exception.
  ex.post([] { throw 7; });
  ex.post([&] { done.add(); });
  ASSERT_TRUE(done.wait_for(1));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return reports.size() == 2;
  }));
  // The hook refers to mu and reports on this stack, so it is removed before they go out of scope.
  set_task_failure_hook(nullptr);
  std::lock_guard g(mu);
  EXPECT_NE(std::find(reports.begin(), reports.end(), "boom"), reports.end());
}

TEST(ExecutorTest, DestructorWaitsForRunningJobs) {
  std::atomic<bool> finished{false};
  {
    // The inner scope ends before finished is read, so the destructor is the one thing that can
    // have waited for the job.
    Executor ex("test");
    ex.post([&] {
      std::this_thread::sleep_for(30ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace mvx::rt
