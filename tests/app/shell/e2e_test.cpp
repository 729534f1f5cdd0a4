// The real window: the page talks to the core through the bridge; the content policy refuses
// inline script, eval and foreign frames; child frames have no bridge, and a same-origin one
// without a sandbox closes the page's until it loads again; a second launch with a link hands
// it to the first instance; a reload leaves none of the old page's listeners.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

using namespace mvx::testutil::e2e;

bool frame_report(const json& l, const char* name) {
  return is_selfcheck(l, [&](const json& p) { return p.value("check", "") == "frame" && p.value("name", "") == name; });
}

bool csp_refused(const json& l, const char* directive, const std::string& blocked_prefix) {
  return is_selfcheck(l, [&](const json& p) {
    return p.value("check", "") == "csp" && p.value("directive", "").starts_with(directive) &&
           p.value("blocked", "").starts_with(blocked_prefix);
  });
}

TEST(ShellE2E, PageTalksToTheCoreUnderItsContentPolicyAndChildFramesHaveNoBridge) {
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  mvx::testutil::TempDir home;
  App app(home);
  ASSERT_TRUE(app.started());

  auto ping = app.wait_for([](const json& l) { return is_call(l, "ping", true); }, 20s);
  ASSERT_TRUE(ping) << "the page never called ping; report:\n" << app.report_text();
  EXPECT_EQ((*ping)["window"], "main");
  EXPECT_EQ((*ping)["origin"], "app://main");
  EXPECT_EQ((*ping)["ok"], true);
  const std::string greeting = (*ping)["value"].get<std::string>();
  EXPECT_TRUE(greeting.starts_with("Мост ")) << greeting;
  EXPECT_TRUE(greeting.ends_with(" работает (привет, Morvex)")) << greeting;

  auto build = app.wait_for([](const json& l) { return is_call(l, "build_info", true); }, 5s);
  ASSERT_TRUE(build);
  EXPECT_EQ((*build)["ok"], true);
  EXPECT_TRUE((*build)["value"].contains("version"));

  // The policy: an injected inline script and eval do not run, and each refusal reaches the
  // page as a violation of script-src.
  auto inline_check = app.wait_for(
      [](const json& l) { return is_selfcheck(l, [](const json& p) { return p.value("check", "") == "inline"; }); }, 10s);
  ASSERT_TRUE(inline_check) << app.report_text();
  EXPECT_EQ((*inline_check)["payload"]["inlineRan"], false);
  EXPECT_EQ((*inline_check)["payload"]["evalRan"], false);
  EXPECT_TRUE(app.wait_for([](const json& l) { return csp_refused(l, "script-src", "inline"); }, 5s))
      << app.report_text();
  EXPECT_TRUE(app.wait_for([](const json& l) { return csp_refused(l, "script-src", "eval"); }, 5s))
      << app.report_text();

  // Frames of other origins, and the embedded UI's own pages, are refused as frames.
  for (const char* blocked : {"app://other", "https://foreign.example", "app://main/index.html"})
    EXPECT_TRUE(app.wait_for([&](const json& l) { return csp_refused(l, "frame-src", blocked); }, 5s))
        << blocked << "\n" << app.report_text();

  // A sandboxed child frame has no bridge of its own, an opaque origin, and cannot reach the
  // page at all (a same-origin one closes the bridge: below).
  auto sandboxed = app.wait_for([](const json& l) { return frame_report(l, "sandboxed"); }, 5s);
  ASSERT_TRUE(sandboxed) << app.report_text();
  EXPECT_EQ((*sandboxed)["payload"]["reach"]["ownBridge"], "undefined");
  EXPECT_EQ((*sandboxed)["payload"]["reach"]["topBridge"], "SecurityError");
  EXPECT_EQ((*sandboxed)["payload"]["reach"]["origin"], "null");
  for (const json& l : read_report(app.report()))
    EXPECT_FALSE(l.value("kind", "") == "call" && l.value("mainFrame", true) == false) << "a child frame called: " << l;

  auto loaded = app.wait_for([](const json& l) { return l.value("kind", "") == "loaded"; }, 5s);
  ASSERT_TRUE(loaded);
  const std::string ua = (*loaded)["userAgent"];
  EXPECT_TRUE(ua.starts_with("Mozilla/5.0 (Macintosh;")) << ua;
  EXPECT_EQ(ua.substr(ua.size() - 35, 11), " MorvexApp/") << ua;

  // The application's folders are 0700 and the web view's cookie store 0600 (the umask of
  // the test is the usual 022).
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  const std::string id = "raveda.quorvel.call.desktop";
  for (const char* root : {"data", "config", "cache"}) EXPECT_EQ(mode(home / root / id), 0700) << root;
  EXPECT_EQ(mode(home / "data" / id / "webview"), 0700);
  EXPECT_EQ(mode(home / "data" / id / "webview" / "cookies.sqlite"), 0600);

  if (!app.has_bus()) GTEST_SKIP() << "no dbus-daemon: the second-instance hand-over is not checked";
  // A second launch with a link hands it to the running instance and ends at once.
  EXPECT_EQ(app.open_link("MORVEX://e2e/room?x=1"), 0);
  auto event = app.wait_for(
      [](const json& l) { return l.value("kind", "") == "event" && l.value("event", "") == "deep-link"; }, 5s);
  ASSERT_TRUE(event) << app.report_text();
  EXPECT_EQ((*event)["payload"], "morvex://e2e/room?x=1");

  // The page listens to "reload-probe" and reloads; the new page emits it without listening:
  // nobody may receive it.
  EXPECT_EQ(app.open_link("morvex://selfcheck/reload"), 0);
  auto reloaded = app.wait_for(
      [](const json& l) { return is_selfcheck(l, [](const json& p) { return p.value("check", "") == "reloaded"; }); },
      20s);
  ASSERT_TRUE(reloaded) << app.report_text();
  for (const json& l : read_report(app.report()))
    EXPECT_FALSE(l.value("kind", "") == "event" && l.value("event", "") == "reload-probe")
        << "a listener of the old page survived the reload: " << l;

  // A child frame of the page's origin without a sandbox (about:srcdoc running one of the UI's
  // own scripts) calls top.__MORVEX__, directly and through the page's own timer: the bridge
  // closes before the child's first script, so neither call nor the page's next one reaches
  // the shell; once the page has loaded again its bridge answers.
  EXPECT_EQ(app.open_link("morvex://selfcheck/same-origin-child"), 0);
  auto closed = app.wait_for([](const json& l) { return l.value("kind", "") == "bridge-closed"; }, 10s);
  ASSERT_TRUE(closed) << app.report_text();
  EXPECT_EQ((*closed)["window"], "main");
  EXPECT_EQ((*closed)["frame"], "about:srcdoc");
  auto back = app.wait_for(
      [](const json& l) { return is_selfcheck(l, [](const json& p) { return p.value("check", "") == "bridge-back"; }); },
      20s);
  ASSERT_TRUE(back) << app.report_text();
  EXPECT_NE((*back)["payload"].value("refusedBefore", "").find("the bridge is closed"), std::string::npos) << *back;
  for (const json& l : read_report(app.report()))
    EXPECT_FALSE(is_selfcheck(l, [](const json& p) {
      const std::string check = p.value("check", "");
      return check == "child-call" || check == "child-call-timer" || check == "after-child";
    })) << "a call went through a closed bridge: " << l;
}

}  // namespace
