// A course played in a real WebKitGTK page under a private X server: prepared from the portal
// stand-in, loaded from the "scorm" scheme under its own host, the course frame finds the
// runtime of the wrapper page and reports itself completed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "apps/scorm.h"
#include "platform/settings/settings.h"
#include "support/standin_process.h"
#include "support/temp_dir.h"

namespace mvx::apps {
namespace {

TEST(ScormE2E, ACoursePlaysThroughTheSchemeAndReportsCompletion) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  testutil::StandinProcess portal("portal_standin/standin.py");
  ASSERT_FALSE(portal.url().empty());
  auto s = settings::defaults();
  s.homeserver_url = portal.url();
  settings::set_current(s);
  testutil::TempDir dir;
  const auto root = dir.path() / "morvex-scorm";
  auto url = prepare_scorm(Context::background().with_timeout(std::chrono::seconds(60)), root, "e2e course",
                           "good/course.zip");
  settings::set_current(settings::defaults());
  ASSERT_TRUE(url.ok()) << url.error().message;

  const std::string cmd = std::string("xvfb-run -a -s '-screen 0 1024x768x24' ") + SCORM_PLAYER_PAGE + " '" +
                          root.string() + "' '" + *url + "' 60 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char line[256] = {0};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "complete:completed\n");
}

}  // namespace
}  // namespace mvx::apps
