// The process-wide hook for failures that escape a task: an exception thrown out of a task
// body or out of a job posted to an executor. Such a failure never ends the process; it is
// reported here and the task's join answers with an error.
#pragma once

#include <functional>
#include <string_view>

namespace mvx::rt {

// Replaces the hook; an empty function restores the default, which writes one line
// "[task] panicked: <what>" to standard error. The hook may be called from any worker thread,
// concurrently; it must not throw. When the failure is an exception, the hook runs inside the
// catch block that caught it, so std::current_exception() is that exception.
void set_task_failure_hook(std::function<void(std::string_view what)> hook);

// Calls the current hook with what (used by the executors and tasks; callable by anyone).
void report_task_failure(std::string_view what);

}  // namespace mvx::rt
