#include "app/panic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/build_info.h"
#include "app/file_util.h"
#include "app/utf8.h"
#include "platform/runtime/failure.h"

namespace mvx::app {
namespace {

// HOOK: set by the first install_panic_hook.
std::atomic<bool> HOOK{false};

struct HandlerSlot {
  std::mutex mutex;
  PanicHandler handler;  // empty means the default
};

HandlerSlot& handler_slot() {
  static HandlerSlot slot;
  return slot;
}

// A panic raised while this thread is already reporting one is not reported again.
thread_local bool t_reporting = false;

void dispatch(const PanicInfo& info) {
  if (t_reporting) return;
  t_reporting = true;
  PanicHandler handler;
  {
    auto& slot = handler_slot();
    std::lock_guard lock(slot.mutex);
    handler = slot.handler;
  }
  try {
    if (handler) {
      handler(info);
    } else {
      default_panic_handler(info);
    }
  } catch (...) {
    // A failing handler must not replace the panic being reported.
  }
  t_reporting = false;
}

PanicInfo info_at(const std::source_location& loc, std::string message) {
  return PanicInfo{loc.file_name(), loc.line(), loc.column(), std::move(message)};
}

// A failure that escaped a task body or an executor job. The runtime calls this inside its
// catch block, so the exception is at hand: a PanicError was reported when it was raised.
void report_task_failure_as_panic(std::string_view what) {
  if (std::exception_ptr payload = std::current_exception()) {
    try {
      std::rethrow_exception(payload);
    } catch (const PanicError&) {
      return;
    } catch (...) {
    }
  }
  dispatch(info_at(std::source_location::current(), std::string(what)));
}

// An exception that nothing caught (a plain thread's, for instance) ends the process through
// std::terminate; it is reported as a panic first.
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void terminate_with_panic() {
  if (std::exception_ptr payload = std::current_exception())
    report_panic(std::source_location::current(), payload);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void default_panic_handler(const PanicInfo& info) {
  const std::string text =
      fmt::format("panic at {}:{}:{}: {}\n", info.file, info.line, info.column, info.message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicHandler set_panic_handler(PanicHandler handler) {
  auto& slot = handler_slot();
  std::lock_guard lock(slot.mutex);
  PanicHandler previous = std::move(slot.handler);
  slot.handler = std::move(handler);
  if (!previous) previous = default_panic_handler;
  return previous;
}

PanicHandler take_panic_handler() { return set_panic_handler(nullptr); }

void panic(std::string_view message, std::source_location loc) {
  PanicInfo info = info_at(loc, std::string(message));
  dispatch(info);
  throw PanicError(std::move(info));
}

std::string panic_payload_text(std::exception_ptr payload) {
  if (!payload) return std::string(kOpaquePanicPayload);
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string(kOpaquePanicPayload);
  } catch (...) {
  }
  return std::string(kOpaquePanicPayload);
}

void report_panic(const std::source_location& loc, std::exception_ptr payload) {
  if (payload) {
    try {
      std::rethrow_exception(payload);
    } catch (const PanicError&) {
      return;
    } catch (...) {
    }
  }
  dispatch(info_at(loc, panic_payload_text(payload)));
}

std::string panic_log_line(uint64_t now, const PanicInfo& info, std::string_view build) {
  return fmt::format("[{}] PANIC at {}:{}:{} (build {}): {}\n", now, info.file, info.line,
                     info.column, build, info.message);
}

void write_panic_line(const std::filesystem::path& dir, std::string_view line) {
  const std::filesystem::path path = dir / kPanicLogName;
  struct stat st {};
  const bool large = ::stat(path.c_str(), &st) == 0 &&
                     static_cast<uint64_t>(st.st_size) > kPanicLogTruncateAbove;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (large ? O_TRUNC : O_APPEND);
  const int fd = open_private(path, flags);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

void install_panic_hook(std::function<std::filesystem::path()> data_dir) {
  if (HOOK.exchange(true)) return;
  PanicHandler previous = take_panic_handler();
  set_panic_handler([previous = std::move(previous),
                     data_dir = std::move(data_dir)](const PanicInfo& info) {
    const std::string line = panic_log_line(unix_millis_now(), info, build_time());
    write_panic_line(data_dir ? data_dir() : std::filesystem::path("."), line);
    if (previous) previous(info);
  });
  // Every panic on any thread: failures escaping the runtime's tasks and jobs, and uncaught
  // exceptions, go through the same handler.
  rt::set_task_failure_hook(report_task_failure_as_panic);
  g_previous_terminate = std::set_terminate(terminate_with_panic);
}

std::optional<std::string> read_panic_log(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kPanicLogName;
  if (!path_exists(path)) return std::nullopt;
  auto content = read_whole_file(path);
  if (!content) return std::nullopt;
  std::string text = std::move(*content);
  if (!utf8::valid(text)) return std::nullopt;
  if (text.size() <= kPanicLogTail) {
    if (text.empty()) return std::nullopt;
    return text;
  }
  size_t start = text.size() - kPanicLogTail;
  while (start < text.size() && !utf8::is_char_start(static_cast<unsigned char>(text[start])))
    ++start;
  if (start == text.size()) return std::nullopt;
  return text.substr(start);
}

Status clear_panic_log(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kPanicLogName;
  if (!path_exists(path)) return ok_status();
  if (::unlink(path.c_str()) != 0)
    return Error(ErrorKind::Io, std::error_code(errno, std::generic_category()).message());
  return ok_status();
}

}  // namespace mvx::app
