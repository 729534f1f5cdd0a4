/*
 * Builds the Generic-kind errors that join() answers for a task that threw, was already joined,
 * never existed or joins itself.
 */
#include "platform/runtime/task.h"

#include <fmt/core.h>

namespace mvx::rt::detail {

Error task_panicked_error(std::string_view what) {
  return Error(ErrorKind::Generic, fmt::format("задача завершилась аварийно: {}", what));
}
Error task_already_joined_error() {
  return Error(ErrorKind::Generic, "результат задачи уже получен");
}
Error task_empty_error() { return Error(ErrorKind::Generic, "задача не запущена"); }
// Answered before any wait: done is set only after the body ends, so a task joining itself would
// block its own finish.
Error task_self_join_error() {
  return Error(ErrorKind::Generic, "задача не может ждать сама себя");
}

}  // namespace mvx::rt::detail
