/*
 * Checks startup steps and one request handler. The soft limit to aim for on open files is tested
 * as a table of plain inputs, and the code that applies it is then driven through lambdas, so a
 * refusal by the system can be played out at will. The thread test measures the stack from inside
 * the new thread. The last test asks for a scorm host that names no package.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "main/startup.h"

namespace mvx::app {
namespace {

struct FdCase {
  const char* name;
  FdLimits limits;
  std::optional<uint64_t> target;
};

TEST(FdLimit, TargetFollowsSoftAndHardLimits) {
  const FdCase cases[] = {
      {"unlimited hard: raised to 8192", {256, std::nullopt}, 8192},
      {"hard below goal: raised to hard", {256, 4096}, 4096},
      {"soft equals hard 1024: stays", {1024, 1024}, std::nullopt},
      {"soft already 10240: stays", {10240, std::nullopt}, std::nullopt},
      {"soft exactly 8192: stays", {8192, 65536}, std::nullopt},
      {"hard far above goal: goal", {1024, 1048576}, 8192},
  };
  for (const auto& c : cases) EXPECT_EQ(fd_soft_limit_target(c.limits), c.target) << c.name;
}

TEST(FdLimit, RaiseWritesOnlyWhenDueAndReportsARefusalOnce) {
  std::vector<uint64_t> writes;
  // Records the value before answering false, the answer of a refused write, so the one attempt
  // (8192, from soft 256 with no hard limit) still shows in writes.
  auto refuse = [&](uint64_t v) {
    writes.push_back(v);
    return false;
  };
  testing::internal::CaptureStderr();
  raise_fd_limit([] { return std::optional<FdLimits>(FdLimits{256, std::nullopt}); }, refuse);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(writes, std::vector<uint64_t>{8192});
  EXPECT_EQ(err, "[fd] не удалось поднять лимит открытых файлов\n");

  writes.clear();
  testing::internal::CaptureStderr();
  // Soft equal to hard gives no target, so refuse is not reached. Only the third call writes,
  // 4096, and its writer succeeds, which keeps stderr empty.
  raise_fd_limit([] { return std::optional<FdLimits>(FdLimits{1024, 1024}); }, refuse);
  raise_fd_limit([] { return std::optional<FdLimits>(); }, refuse);  // unreadable limits
  raise_fd_limit([] { return std::optional<FdLimits>(FdLimits{256, 4096}); }, [&](uint64_t v) {
    writes.push_back(v);
    return true;
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(writes, std::vector<uint64_t>{4096});
}

TEST(ContextThread, RunsOnItsOwnThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  pthread_t self = pthread_self();
  bool other_thread = false;
  ASSERT_TRUE(run_on_thread_with_stack(kContextThreadStack, [&] {
    other_thread = !pthread_equal(self, pthread_self());
    pthread_attr_t attr;
    // ASSERT_EQ returns from the lambda only; stack then stays 0 and the size check below fails as
    // well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, size_t{8388608});
}

TEST(ScormScheme, TheSharedLocalhostServesNoPackage) {
  // Each package has a host of its own; "localhost" names none.
  shell::SchemeRequest rq{"scorm://localhost/pkg/index.html", "/pkg/index.html", "GET", {}};
  auto r = serve_scorm_request(rq);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace mvx::app
