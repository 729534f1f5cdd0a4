// The browser sign-in in the real window, with nothing pasted: the page opens the auth
// stand-in's sign-in page in "the system browser" (browser_standin.py, the test's default
// handler of http links), which signs the user in and hands the redirect to the desktop; the
// application's desktop entry brings it to the running instance, the page finishes the
// sign-in and the session syncs. Runs under with-demo-stack.sh (stand-in, delegated Synapse,
// keyring on the test's session bus).
#include <gtest/gtest.h>

#include "desktop_entry_support.h"
#include "session/signin/support/standin.h"

namespace {

using namespace mvx::testutil::e2e;

// The test's browser: a desktop entry for http and https links, made the user's default.
testing::AssertionResult install_browser(const mvx::testutil::TempDir& home) {
  const std::string id = "morvex-test-browser.desktop";
  mvx::testutil::write_file(home / "data" / "applications" / id,
                            "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                            "Exec=python3 " MORVEX_SOURCE_DIR "/tests/app/shell/browser_standin.py %u\n"
                            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  for (const char* type : {"x-scheme-handler/http", "x-scheme-handler/https"}) {
    const int rc = on_path("xdg-mime") ? run_tool({"xdg-mime", "default", id, type}, xdg_env(home))
                                       : run_tool({"gio", "mime", type, id}, xdg_env(home));
    if (rc != 0) return testing::AssertionFailure() << "the test browser was not made the default for " << type;
  }
  return testing::AssertionSuccess();
}

TEST(BrowserSigninE2E, TheBrowsersReturnThroughTheDesktopEntryCompletesTheSignIn) {
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!can_open_links()) GTEST_SKIP() << "neither xdg-open nor gio is installed";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under with-demo-stack.sh";
  auto stack = mvx::testutil::DelegatedStack::from_env();
  ASSERT_TRUE(stack.ok()) << stack.error().message;
  const std::string me = mvx::testutil::unique_localpart("browser");

  mvx::testutil::TempDir home;
  std::filesystem::create_directories(home / "config" / "raveda.quorvel.call.desktop");
  mvx::testutil::write_file(home / "config" / "raveda.quorvel.call.desktop" / "settings.json",
                            json{{"homeserverUrl", stack->homeserver_url}, {"authOrigin", stack->standin_url}}.dump());
  ASSERT_EQ(install_desktop_entry(home), 0);
  ASSERT_TRUE(install_browser(home));

  App app(home, {"MORVEX_TEST_BROWSER_USER=" + me}, /*inherit_bus=*/true);
  ASSERT_TRUE(app.started());
  auto restored = app.wait_for([](const json& l) { return is_call(l, "ensure_session", true); }, 60s);
  ASSERT_TRUE(restored) << app.report_text();
  EXPECT_EQ((*restored)["value"], false) << *restored;

  // The page starts the browser sign-in (its link, opened through the system) and opens the
  // sign-in page in the browser.
  ASSERT_EQ(open_with_system(app, "morvex://signin/browser"), 0);
  auto started = app.wait_for([](const json& l) { return is_call(l, "start_login", true); }, 30s);
  ASSERT_TRUE(started) << app.report_text();
  ASSERT_EQ((*started)["ok"], true) << *started;
  auto opened = app.wait_for([](const json& l) { return is_call(l, "plugin:opener|open_url", true); }, 30s);
  ASSERT_TRUE(opened) << app.report_text();
  EXPECT_EQ((*opened)["ok"], true) << *opened;

  // The browser's return arrives as "oauth-callback"; the page finishes the sign-in with it.
  ASSERT_TRUE(app.wait_for([](const json& l) { return is_event(l, "oauth-callback"); }, 60s)) << app.report_text();
  auto finished = app.wait_for([](const json& l) { return is_call(l, "finish_login", true); }, 60s);
  ASSERT_TRUE(finished) << app.report_text();
  ASSERT_EQ((*finished)["ok"], true) << *finished;
  auto who = app.wait_for([](const json& l) { return is_call(l, "whoami", true) && l.value("ok", false); }, 30s);
  ASSERT_TRUE(who) << app.report_text();
  EXPECT_EQ((*who)["value"].value("userId", ""), stack->user_id(me)) << *who;
  auto synced = app.wait_for([](const json& l) { return is_call(l, "start_sync", true); }, 60s);
  ASSERT_TRUE(synced) << app.report_text();
  EXPECT_EQ((*synced)["ok"], true) << *synced;
}

}  // namespace
