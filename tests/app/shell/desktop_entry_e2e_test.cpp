// The desktop entry in a private XDG_DATA_HOME makes the application the handler of its two
// link schemes: a morvex:// link opened through the system reaches the running instance as
// "deep-link", and the browser sign-in's return reaches it too (here with no sign-in pending,
// so it goes no further). The page's "plugin:process|restart" brings the same program back,
// and the new image is the instance that the next link reaches.
#include <gtest/gtest.h>

#include "desktop_entry_support.h"

namespace {

using namespace mvx::testutil::e2e;

size_t count(const App& app, const std::function<bool(const json&)>& pred) {
  size_t n = 0;
  for (const json& l : read_report(app.report())) n += pred(l) ? 1 : 0;
  return n;
}

bool deep_link(const json& l, const std::string& url) { return is_event(l, "deep-link") && l["payload"] == url; }

// The exited children of the application (processes of the group whose parent is "morvex"
// and that nobody has reaped), as "pid comm" texts.
std::vector<std::string> unreaped_children(pid_t group) {
  const auto stat_of = [](const std::string& pid) { return mvx::testutil::read_file("/proc/" + pid + "/stat"); };
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string st = stat_of(pid);
    const size_t close = st.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(st.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (state != 'Z' || pgrp != group) continue;
    if (stat_of(std::to_string(ppid)).find("(morvex)") == std::string::npos) continue;
    found.push_back(pid + " " + st.substr(st.find('('), close - st.find('(') + 1));
  }
  return found;
}

TEST(DesktopEntryE2E, LinksOpenedThroughTheSystemReachTheRunningInstanceBeforeAndAfterARestart) {
  if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!can_open_links()) GTEST_SKIP() << "neither xdg-open nor gio is installed";
  mvx::testutil::TempDir home;

  // The entry: Exec names this binary with the link as its argument, it claims both schemes,
  // and it is the user's default for them.
  ASSERT_EQ(install_desktop_entry(home), 0);
  const std::string entry = mvx::testutil::read_file(home / "data" / "applications" / kEntryId);
  EXPECT_NE(entry.find(std::string("\nExec=") + MORVEX_BIN + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/raveda.quorvel.call.desktop;x-scheme-handler/morvex;\n"),
            std::string::npos)
      << entry;
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "icons" / "hicolor" / "32x32" / "apps" /
                                      "raveda.quorvel.call.desktop.png"));
  const std::string defaults = mvx::testutil::read_file(home / "config" / "mimeapps.list");
  for (const char* scheme : {"x-scheme-handler/morvex=", "x-scheme-handler/raveda.quorvel.call.desktop="})
    EXPECT_NE(defaults.find(std::string(scheme) + kEntryId), std::string::npos) << defaults;
  if (on_path("desktop-file-validate")) {
    EXPECT_EQ(run_tool({"desktop-file-validate", (home / "data" / "applications" / kEntryId).string()}, {}), 0);
  }

  App app(home);
  ASSERT_TRUE(app.started());
  if (!app.has_bus()) GTEST_SKIP() << "no dbus-daemon: the second-instance hand-over is not checked";
  // The page listens to "deep-link" before it asks for the session.
  ASSERT_TRUE(app.wait_for([](const json& l) { return is_call(l, "ensure_session", true); }, 60s))
      << app.report_text();

  const std::string link = "morvex://e2e/entry?x=1";
  ASSERT_EQ(open_with_system(app, link), 0);
  ASSERT_TRUE(app.wait_for([&](const json& l) { return deep_link(l, link); }, 30s)) << app.report_text();

  // The browser's return: the link reaches the instance (the report leaves out code and state).
  ASSERT_EQ(open_with_system(app, "raveda.quorvel.call.desktop:/oidc-callback?code=c1&state=s1"), 0);
  auto back = app.wait_for(
      [](const json& l) {
        return l.value("kind", "") == "links" && l["urls"].size() == 1 &&
               l["urls"][0].get<std::string>().starts_with("raveda.quorvel.call.desktop:/oidc-callback?");
      },
      30s);
  ASSERT_TRUE(back) << app.report_text();

  // A restart asked for by the page: answered, then the same program comes up again in its
  // place (the page loads again and asks for the session again).
  ASSERT_EQ(open_with_system(app, "morvex://selfcheck/restart"), 0);
  auto restart = app.wait_for([](const json& l) { return is_call(l, "plugin:process|restart", true); }, 30s);
  ASSERT_TRUE(restart) << app.report_text();
  EXPECT_EQ((*restart)["ok"], true) << *restart;
  const auto sessions = [](const json& l) { return is_call(l, "ensure_session", true); };
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (count(app, sessions) < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(count(app, sessions), 2u) << "the application did not come back; report:\n" << app.report_text();
  // The old image's web and network processes end with their connection, and the new image
  // reaps them: none stays behind as a zombie.
  std::vector<std::string> zombies;
  for (const auto until = std::chrono::steady_clock::now() + 30s;;) {
    zombies = unreaped_children(app.group());
    if (zombies.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(zombies.empty()) << zombies.front();

  // The new image owns the application's name on the bus: the next link reaches it.
  const std::string after = "morvex://e2e/after-restart";
  ASSERT_EQ(open_with_system(app, after), 0);
  ASSERT_TRUE(app.wait_for([&](const json& l) { return deep_link(l, after); }, 30s)) << app.report_text();
  EXPECT_EQ(count(app, [](const json& l) { return is_event(l, "oauth-callback"); }), 0u)
      << "a sign-in return was passed on with no sign-in pending";
}

}  // namespace
