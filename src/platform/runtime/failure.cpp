#include "platform/runtime/failure.h"

#include <fmt/core.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace mvx::rt {

namespace {

using Hook = std::function<void(std::string_view)>;

// Never destroyed: detached workers may still report while the process exits.
std::mutex& hook_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<const Hook>& hook_slot() {
  static auto* slot = new std::shared_ptr<const Hook>;
  return *slot;
}

void default_hook(std::string_view what) {
  fmt::print(stderr, "[task] panicked: {}\n", what);
  std::fflush(stderr);
}

}  // namespace

void set_task_failure_hook(std::function<void(std::string_view what)> hook) {
  auto next = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  std::lock_guard g(hook_mu());
  hook_slot().swap(next);
}

void report_task_failure(std::string_view what) {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard g(hook_mu());
    hook = hook_slot();
  }
  try {
    if (hook)
      (*hook)(what);
    else
      default_hook(what);
  } catch (...) {
    // A throwing hook must not take the worker down with it.
  }
}

}  // namespace mvx::rt
