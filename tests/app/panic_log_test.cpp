#include "app/panic_log.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/build_info.h"
#include "platform/runtime/failure.h"
#include "app/file_util.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/task.h"
#include "support/temp_dir.h"

namespace mvx::app {
namespace {

using mvx::testutil::read_file;
using mvx::testutil::TempDir;
using mvx::testutil::write_file;

const PanicInfo kInfo{"src/sync/engine.cpp", 40, 9, "index out of range"};

TEST(PanicLine, HasTimeLocationBuildAndMessage) {
  EXPECT_EQ(panic_log_line(1704067200123, kInfo, "2025-03-04 05:06 UTC"),
            "[1704067200123] PANIC at src/sync/engine.cpp:40:9 (build 2025-03-04 05:06 UTC): "
            "index out of range\n");
  EXPECT_EQ(panic_log_line(0, {"a.cpp", 1, 2, ""}, "b"), "[0] PANIC at a.cpp:1:2 (build b): \n");
}

TEST(PanicLine, WriteAppendsUpTo65536AndTruncatesAbove) {
  TempDir dir;
  const auto log = dir / "panic.log";
  const std::string line = "[1] PANIC at x:1:1 (build b): m\n";

  write_panic_line(dir.path(), line);  // created when missing
  EXPECT_EQ(read_file(log), line);

  write_file(log, std::string(65536, 'a'));
  write_panic_line(dir.path(), line);
  EXPECT_EQ(std::filesystem::file_size(log), 65536 + line.size());

  write_file(log, std::string(65537, 'a'));
  write_panic_line(dir.path(), line);
  EXPECT_EQ(read_file(log), line);

  // A missing directory is not created and nothing is reported.
  write_panic_line(dir / "missing", line);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(PanicLine, TheLogIsPrivateAndNeverWrittenThroughALink) {
  TempDir dir;
  const mode_t old = ::umask(0);
  write_panic_line(dir.path(), "x\n");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "panic.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A log left readable by an older build is made private on the next write.
  ASSERT_EQ(::chmod((dir / "panic.log").c_str(), 0644), 0);
  write_panic_line(dir.path(), "y\n");
  ASSERT_EQ(::stat((dir / "panic.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link in place of the log is not followed.
  TempDir other;
  write_file(other / "target", "kept");
  std::filesystem::remove(dir / "panic.log");
  std::filesystem::create_symlink(other / "target", dir / "panic.log");
  write_panic_line(dir.path(), "z\n");
  EXPECT_EQ(read_file(other / "target"), "kept");
}

TEST(ReadPanicLog, NullForMissingEmptyOrInvalid) {
  TempDir dir;
  EXPECT_EQ(read_panic_log(dir.path()), std::nullopt);
  write_file(dir / "panic.log", "");
  EXPECT_EQ(read_panic_log(dir.path()), std::nullopt);
  write_file(dir / "panic.log", "ok line\n\xC3\x28 broken\n");
  EXPECT_EQ(read_panic_log(dir.path()), std::nullopt);
  // An invalid log can still be cleared.
  EXPECT_TRUE(clear_panic_log(dir.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "panic.log"));
  // A directory in place of the file cannot be read either.
  std::filesystem::create_directory(dir / "panic.log");
  EXPECT_EQ(read_panic_log(dir.path()), std::nullopt);
}

TEST(ReadPanicLog, AnswersWholeOrCharacterAlignedTail) {
  TempDir dir;
  const auto log = dir / "panic.log";

  const std::string exact(16384, 'x');
  write_file(log, exact);
  EXPECT_EQ(read_panic_log(dir.path()), exact);

  std::string long_text(20000, 'a');
  long_text[3616] = 'B';
  write_file(log, long_text);
  auto tail = read_panic_log(dir.path());
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 16384u);
  EXPECT_EQ(tail->front(), 'B');

  // Byte 3,616 is the second byte of a two-byte character: start at the next character.
  std::string two = std::string(3615, 'a') + "ё" + std::string(20000 - 3617, 'b');
  ASSERT_EQ(two.size(), 20000u);
  write_file(log, two);
  tail = read_panic_log(dir.path());
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, two.substr(3617));

  // Bytes 3,616 and 3,617 are continuation bytes of a three-byte character.
  std::string three = std::string(3615, 'a') + "\xE2\x86\x90" + std::string(20000 - 3618, 'c');
  write_file(log, three);
  tail = read_panic_log(dir.path());
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, three.substr(3618));
}

TEST(ClearPanicLog, SucceedsTwiceAndReportsOsError) {
  TempDir dir;
  write_file(dir / "panic.log", "x\n");
  EXPECT_TRUE(clear_panic_log(dir.path()).ok());
  EXPECT_TRUE(clear_panic_log(dir.path()).ok());
  EXPECT_TRUE(clear_panic_log(dir / "missing").ok());

  std::filesystem::create_directory(dir / "panic.log");  // cannot be unlinked as a file
  const Status st = clear_panic_log(dir.path());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().message.empty());
}

TEST(PanicPayload, TextForExceptionsAndStringsPlaceholderOtherwise) {
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::runtime_error("bad state"))),
            "bad state");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::string("owned text"))), "owned text");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr("literal")), "literal");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), kOpaquePanicPayload);
  EXPECT_EQ(panic_payload_text(nullptr), kOpaquePanicPayload);
}

TEST(Panic, DefaultHandlerWritesToStderrThenThrows) {
  PanicHandler saved = set_panic_handler(nullptr);
  testing::internal::CaptureStderr();
  uint32_t line = 0;
  try {
    line = __LINE__ + 1;
    panic("invariant broken");
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "invariant broken");
    EXPECT_EQ(e.info().line, line);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  set_panic_handler(std::move(saved));
  EXPECT_THAT(err, testing::StartsWith(fmt::format("panic at {}:{}:", __FILE__, line)));
  EXPECT_THAT(err, testing::EndsWith(": invariant broken\n"));
}

// The hook is installed once per process, so one test covers its whole life.
TEST(PanicHook, InstalledOnceLogsEachPanicAndCallsPreviousOnce) {
  TempDir dir;
  std::atomic<int> previous_calls{0};
  PanicHandler saved = set_panic_handler([&](const PanicInfo&) { ++previous_calls; });

  const std::filesystem::path data = dir.path();
  install_panic_hook([data] { return data; });
  install_panic_hook([] { return std::filesystem::path("/nonexistent"); });

  const uint64_t before_ms = unix_millis_now();
  uint32_t line = 0;
  try {
    line = __LINE__ + 1;
    panic("boom");
    FAIL() << "panic returned";
  } catch (const PanicError&) {
  }
  EXPECT_EQ(previous_calls.load(), 1);

  std::thread other([] {
    try {
      panic("from a task thread");
    } catch (const PanicError&) {
    }
  });
  other.join();
  EXPECT_EQ(previous_calls.load(), 2);

  report_panic(std::source_location::current(),
               std::make_exception_ptr(std::runtime_error("escaped")));
  report_panic(std::source_location::current(), std::make_exception_ptr(7));
  // Already reported when raised: not logged a second time.
  try {
    panic("once only");
  } catch (...) {
    report_panic(std::source_location::current(), std::current_exception());
  }
  EXPECT_EQ(previous_calls.load(), 5);

  // Failures that escape background work are panics on their thread: a task body, an executor
  // job, and a panic raised inside a task (logged once, when raised).
  auto escaped = rt::spawn([](const Context&) -> int { throw std::runtime_error("escaped a task"); });
  EXPECT_FALSE(escaped.join(Context::background()).ok());
  std::promise<void> job_ran;
  rt::Executor::blocking_pool().post([&job_ran] {
    struct SignalDone {
      std::promise<void>& p;
      ~SignalDone() { p.set_value(); }
    } done{job_ran};
    throw std::logic_error("escaped a job");
  });
  job_ran.get_future().wait();
  auto raised = rt::spawn([](const Context&) { panic("raised in a task"); });
  EXPECT_FALSE(raised.join(Context::background()).ok());
  // The job's report comes after its captures are released: wait for it.
  for (int i = 0; i < 200 && previous_calls.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(previous_calls.load(), 8);

  const std::string log = read_file(dir / "panic.log");
  const std::string first = log.substr(0, log.find('\n') + 1);
  ASSERT_TRUE(first.starts_with("[")) << first;
  const size_t close = first.find("] PANIC at ");
  ASSERT_NE(close, std::string::npos) << first;
  const std::string digits = first.substr(1, close - 1);
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << first;
  const uint64_t ms = std::stoull(digits);
  EXPECT_GE(ms, before_ms);
  EXPECT_LE(ms, unix_millis_now());
  EXPECT_THAT(first, testing::HasSubstr(fmt::format(" PANIC at {}:{}:", __FILE__, line)));
  EXPECT_THAT(first, testing::EndsWith(fmt::format(" (build {}): boom\n", build_time())));
  EXPECT_NE(log.find("): from a task thread\n"), std::string::npos);
  EXPECT_NE(log.find("): escaped\n"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("): {}\n", kOpaquePanicPayload)), std::string::npos);
  EXPECT_NE(log.find("): escaped a task\n"), std::string::npos);
  EXPECT_NE(log.find("): escaped a job\n"), std::string::npos);
  EXPECT_EQ(log.find("raised in a task"), log.rfind("raised in a task"));
  EXPECT_NE(log.find("): raised in a task\n"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
  EXPECT_EQ(read_panic_log(dir.path()), log);

  // Take the hook out again so later tests in this process see a plain handler.
  set_panic_handler(std::move(saved));
  rt::set_task_failure_hook(nullptr);
}

// An exception that nothing catches ends the process, and is in the log first. Death tests run
// before the other suites, so the forked child installs the hook afresh.
TEST(PanicHookDeathTest, UncaughtExceptionOnAPlainThreadIsLogged) {
  TempDir dir;
  const std::filesystem::path data = dir.path();
  EXPECT_DEATH(
      {
        install_panic_hook([data] { return data; });
        std::thread([] { throw std::runtime_error("nobody caught it"); }).join();
      },
      "nobody caught it");
  EXPECT_THAT(read_file(data / "panic.log"), testing::EndsWith("): nobody caught it\n"));
}

}  // namespace
}  // namespace mvx::app
