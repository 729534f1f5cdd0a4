// Panics and the panic log.
//
// A panic is an unrecoverable failure of our own code (a broken invariant). `panic` reports it
// through the process-wide panic handler and then throws PanicError, which only the task and
// dispatcher boundaries catch. `install_panic_hook` puts in front of the previous handler a
// hook that appends one line per panic to "panic.log" in the data directory; the UI reads and
// discards that log with `read_panic_log` and `clear_panic_log`.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::app {

inline constexpr std::string_view kPanicLogName = "panic.log";
// The message of a panic whose payload is not text.
inline constexpr std::string_view kOpaquePanicPayload = "<panic payload is not text>";
// Above this size the log is emptied before the next line is written.
inline constexpr uint64_t kPanicLogTruncateAbove = 65536;
// `read_panic_log` answers at most this many bytes: the tail of a longer log.
inline constexpr size_t kPanicLogTail = 16384;

struct PanicInfo {
  std::string file;  // source path as the build recorded it
  uint32_t line = 0;
  uint32_t column = 0;
  std::string message;
};

// Thrown by `panic` after the panic was reported.
class PanicError : public std::exception {
 public:
  explicit PanicError(PanicInfo info) : m_info(std::move(info)) {}
  const char* what() const noexcept override { return m_info.message.c_str(); }
  const PanicInfo& info() const { return m_info; }

 private:
  PanicInfo m_info;
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// Writes "panic at FILE:LINE:COL: MESSAGE" to standard error.
void default_panic_handler(const PanicInfo& info);

// Replaces the process-wide panic handler and returns the one it replaced. An empty handler
// installs the default.
PanicHandler set_panic_handler(PanicHandler handler);
// Takes the current handler out of the slot, leaving the default there.
PanicHandler take_panic_handler();

// Reports a panic at `loc` through the handler, then throws PanicError.
[[noreturn]] void panic(std::string_view message,
                        std::source_location loc = std::source_location::current());

// Reports an exception that escaped a task or command boundary as a panic at `loc`: its
// message is what() for a std::exception, the text for a thrown string, and the opaque
// placeholder otherwise. A PanicError was reported when it was raised and is not reported
// again.
void report_panic(const std::source_location& loc, std::exception_ptr payload);

// The message of a panic payload (see report_panic).
std::string panic_payload_text(std::exception_ptr payload);

// Installs the panic-log hook once per process (guarded by HOOK). The hook keeps the handler
// it replaced and calls it after writing the line. `data_dir` is asked at each panic. From
// then on the runtime's task failures (exceptions escaping a task or an executor job, on any
// thread) and uncaught exceptions (std::terminate) are reported as panics too.
void install_panic_hook(std::function<std::filesystem::path()> data_dir);

// "[MS] PANIC at FILE:LINE:COL (build BUILD_TIME): MESSAGE\n".
std::string panic_log_line(uint64_t now_ms, const PanicInfo& info, std::string_view build_time);

// Writes one line to "panic.log" in `dir`: appended, or as the only content when the file is
// larger than 65,536 bytes. Creates the file (0666 less the umask); failures are ignored.
void write_panic_line(const std::filesystem::path& dir, std::string_view line);

// The log's text, its last 16,384 bytes (from a character start) when longer; nullopt when
// there is no file, it cannot be read, is not UTF-8 or is empty.
std::optional<std::string> read_panic_log(const std::filesystem::path& dir);

// Deletes the log; succeeds when there is none. The error is the operating system's text.
Status clear_panic_log(const std::filesystem::path& dir);

}  // namespace mvx::app
