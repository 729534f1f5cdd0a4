/*
 * Drives the main window's handlers as a user would, by closing windows, clicking the tray icon,
 * choosing tray items and calling a page command, and reads the outcome back from the harness's
 * shell. The functions under test receive `h.handle`, while the tests cause events, arm failures
 * and inspect windows, tray and exit status through `h.shell`. Tests on the fixture start from a
 * harness of their own, so a tray exists there only after the test has called `setup_tray`. The
 * two setup tests share one harness that lives as long as the process, so what the first leaves
 * behind is present in the second.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "main/app_commands.h"
#include "app/deep_links.h"
#include "app/tray_tooltip.h"
#include "main/main_window.h"
#include "main/setup_hook.h"
#include "session/storelock.h"
#include "support/dispatch_harness.h"

namespace mvx::app {
namespace {

using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayIconEvent;

class MainWindow : public testing::Test {
 protected:
  testutil::DispatchHarness h{false};
  // Asks the shell anew at each call, so an assertion sees the effect of the event just sent. The
  // window must exist: a test that closes it has to use `has_window` instead.
  shell::WindowState main() { return h.shell.window("main").value(); }
};

TEST_F(MainWindow, ClosingMainHidesItEveryTime) {
  // The second round closes a window that is already hidden; that request must be held back just
  // like the first.
  for (int i = 0; i < 2; ++i) {
    shell::WindowEvent ev{"main", shell::WindowEventKind::CloseRequested, false};
    // Both streams are captured because the handler must hide the window silently. Reading a
    // capture also ends it, so each round starts its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    on_main_window_event(h.handle, ev);
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ev.prevent_close);
    EXPECT_FALSE(main().visible);
    // Hidden, not destroyed: the tray can only bring back a window that still exists.
    EXPECT_TRUE(h.shell.has_window("main"));
  }
  EXPECT_FALSE(h.shell.exit_status());
}

// The handler must check both the window and the kind of event. Each half of the test changes one
// of the two: a close request for another window, then another event for the main one.
TEST_F(MainWindow, OtherWindowsAndOtherEventsAreLeftAlone) {
  h.shell.add_window("miniapp-1");
  shell::WindowEvent mini{"miniapp-1", shell::WindowEventKind::CloseRequested, false};
  on_main_window_event(h.handle, mini);
  EXPECT_FALSE(mini.prevent_close);
  EXPECT_TRUE(h.shell.window("miniapp-1")->visible);
  shell::WindowEvent focus{"main", shell::WindowEventKind::Focused, false};
  on_main_window_event(h.handle, focus);
  EXPECT_FALSE(focus.prevent_close);
  EXPECT_TRUE(main().visible);
}

TEST_F(MainWindow, TrayHasItsIdTooltipAndMenu) {
  ASSERT_TRUE(setup_tray(h.handle, std::nullopt).ok());
  auto tray = h.shell.created_tray("morvex-main-tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Morvex");
  EXPECT_FALSE(tray->menu_on_left_click);
  // The `std::nullopt` given to `setup_tray` means no icon, and the tray is still created without
  // one.
  EXPECT_FALSE(tray->icon);
  ASSERT_EQ(tray->menu.items.size(), 3u);
  EXPECT_EQ(tray->menu.items[0].id, "tray-open");
  EXPECT_EQ(tray->menu.items[0].caption, "Открыть Morvex");
  EXPECT_EQ(tray->menu.items[1].kind, shell::MenuItem::Kind::Separator);
  EXPECT_EQ(tray->menu.items[2].id, "tray-quit");
  EXPECT_EQ(tray->menu.items[2].caption, "Выйти");
  EXPECT_EQ(h.shell.tray_tooltip("morvex-main-tray"), std::optional<std::string>("Morvex"));
}

// The window is both hidden and minimised beforehand, so showing it has to undo each state and
// also take the focus.
TEST_F(MainWindow, LeftReleaseOnTheTrayBringsAHiddenMinimisedWindowBack) {
  ASSERT_TRUE(setup_tray(h.handle, std::nullopt).ok());
  h.shell.hide_window("main");
  h.shell.minimize_window("main");
  const TrayIconEvent ignored[] = {
      {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down},
      {TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up},
      {TrayIconEvent::Kind::Click, MouseButton::Middle, MouseButtonState::Up},
      {TrayIconEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up},
      {TrayIconEvent::Kind::Enter, MouseButton::Left, MouseButtonState::Up},
      {TrayIconEvent::Kind::Move, MouseButton::Left, MouseButtonState::Up},
      {TrayIconEvent::Kind::Leave, MouseButton::Left, MouseButtonState::Up},
  };
  // Each ignored event differs from the accepted one (Click, Left, Up) in exactly one field, so a
  // handler that skipped the check of kind, button or state would show the window here.
  for (const auto& ev : ignored) {
    h.shell.tray_icon_event("morvex-main-tray", ev);
    EXPECT_FALSE(main().visible);
  }
  h.shell.tray_icon_event("morvex-main-tray", {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
  EXPECT_TRUE(main().visible);
  EXPECT_FALSE(main().minimized);
  EXPECT_TRUE(main().focused);
}

TEST_F(MainWindow, TrayMenuOpensTheWindowOrQuitsWithStatusZero) {
  ASSERT_TRUE(setup_tray(h.handle, std::nullopt).ok());
  h.shell.hide_window("main");
  // An unknown item id must neither show the window nor end the application.
  h.shell.choose_tray_item("morvex-main-tray", "something-else");
  EXPECT_FALSE(main().visible);
  h.shell.choose_tray_item("morvex-main-tray", "tray-open");
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);
  EXPECT_FALSE(h.shell.exit_status());
  h.shell.choose_tray_item("morvex-main-tray", "tray-quit");
  EXPECT_EQ(h.shell.exit_status(), std::optional<int>(0));
}

// Showing is not creating: with the window gone, the call must return without making a new one.
TEST_F(MainWindow, ShowWithoutAMainWindowDoesNothing) {
  h.shell.close_windows_with_prefix("main");
  show_main_window(h.handle);
  EXPECT_FALSE(h.shell.has_window("main"));
}

// The singular ending is for numbers ending in 1 but not in 11: 21 and 1001 take it, while 111 and
// 2011 do not. All other counts share one form, 2 as well as 5, and zero leaves the bare name. The
// last row is the largest `uint32_t`, which must be printed unsigned.
TEST(TrayTooltip, CountsTakeTheirEnding) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "Morvex"},
      {1, "Morvex \u2014 1 непрочитанное"},
      {21, "Morvex \u2014 21 непрочитанное"},
      {101, "Morvex \u2014 101 непрочитанное"},
      {1001, "Morvex \u2014 1001 непрочитанное"},
      {11, "Morvex \u2014 11 непрочитанных"},
      {111, "Morvex \u2014 111 непрочитанных"},
      {2011, "Morvex \u2014 2011 непрочитанных"},
      {2, "Morvex \u2014 2 непрочитанных"},
      {5, "Morvex \u2014 5 непрочитанных"},
      {12, "Morvex \u2014 12 непрочитанных"},
      {100, "Morvex \u2014 100 непрочитанных"},
      {4294967295u, "Morvex \u2014 4294967295 непрочитанных"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(tray_tooltip_text(n), text) << n;
}

TEST_F(MainWindow, SetTrayTooltipCommandWritesTheTrayAndSurvivesNoTray) {
  register_app_commands(h.registry);
  // No tray yet (its creation failed): null, nothing else.
  auto none = h.call("set_tray_tooltip", {{"unread", 3}});
  EXPECT_TRUE(none.ok) << none.error();
  EXPECT_TRUE(none.value.is_null());

  ASSERT_TRUE(setup_tray(h.handle, std::nullopt).ok());
  auto set = h.call("set_tray_tooltip", {{"unread", 21}});
  EXPECT_TRUE(set.ok) << set.error();
  EXPECT_TRUE(set.value.is_null());
  EXPECT_EQ(h.shell.tray_tooltip("morvex-main-tray"), std::optional<std::string>("Morvex \u2014 21 непрочитанное"));

  // The armed failure must come back as the command's own error text. The count sent with it is 0,
  // which would have produced the bare name, so the last assertion also shows that the failed call
  // left the old tooltip in place.
  h.shell.fail_next_tray_tooltip("indicator gone");
  auto failed = h.call("set_tray_tooltip", {{"unread", 0}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(), "indicator gone");

  // The argument must fit a `uint32_t`: -1 lies just below the range and 4294967296 (2^32) just
  // above it. A number in a string and null are refused too, not converted.
  for (auto bad : {shell::Json(-1), shell::Json(4294967296ull), shell::Json("3"), shell::Json(nullptr)}) {
    auto refused = h.call("set_tray_tooltip", {{"unread", bad}});
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_TRUE(refused.error().starts_with("invalid args `unread` for command `set_tray_tooltip`")) << refused.error();
  }
  EXPECT_FALSE(h.call("set_tray_tooltip", shell::Json::object()).ok);
  EXPECT_EQ(h.shell.tray_tooltip("morvex-main-tray"), std::optional<std::string>("Morvex \u2014 21 непрочитанное"));
}

TEST(AppMenu, HasTheThreeMenusInOrder) {
  auto menus = app_menu();
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(menus[0].caption, "Morvex");
  EXPECT_EQ(menus[1].caption, "Правка");
  EXPECT_EQ(menus[2].caption, "Окно");
  using K = shell::MenuItem::Kind;
  using S = shell::StandardMenuItem;
  // Reduces a menu to pairs that can be compared. `standard` counts only for items of kind
  // Standard; for others `About` is put in as a filler, so {Separator, About} below means just a
  // separator.
  auto shape = [](const shell::Menu& m) {
    std::vector<std::pair<K, S>> v;
    for (const auto& i : m.items) v.emplace_back(i.kind, i.kind == K::Standard ? i.standard : S::About);
    return v;
  };
  EXPECT_EQ(shape(menus[0]), (std::vector<std::pair<K, S>>{{K::Standard, S::About}, {K::Separator, S::About},
                                                           {K::Standard, S::Hide}, {K::Standard, S::HideOthers},
                                                           {K::Standard, S::ShowAll}, {K::Separator, S::About},
                                                           {K::Standard, S::Quit}}));
  EXPECT_EQ(menus[0].items[0].caption, "О приложении Morvex");
  EXPECT_EQ(shape(menus[1]), (std::vector<std::pair<K, S>>{{K::Standard, S::Undo}, {K::Standard, S::Redo},
                                                           {K::Separator, S::About}, {K::Standard, S::Cut},
                                                           {K::Standard, S::Copy}, {K::Standard, S::Paste},
                                                           {K::Standard, S::SelectAll}}));
  EXPECT_EQ(shape(menus[2]),
            (std::vector<std::pair<K, S>>{{K::Standard, S::Minimize}, {K::Standard, S::CloseWindow}}));
}

// setup_app installs the process-wide panic hook, which keeps the handle: the application
// of these tests lives as long as the process, as the real one does.
testutil::DispatchHarness& process_app() {
  static auto* h = [] {
    auto* made = new testutil::DispatchHarness(false);
    // It is never destroyed, so its folder goes when the process ends.
    static const std::filesystem::path folder = made->dir.path();
    // The handler can capture nothing, since `atexit` takes a plain function pointer; hence the
    // static `folder`. It is constructed before the handler is registered, so it is destroyed only
    // after the handler has run. The `error_code` overload keeps a failed removal from throwing
    // during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return made;
  }();
  return *h;
}

TEST(SetupApp, PutsEverythingInPlaceAndSurvivesAMissingTray) {
  auto& h = process_app();
  // A missing tray is tolerated: the failure becomes one line on stdout, and setup goes on to
  // return success with the menu in place.
  h.shell.fail_next_tray("no tray host");
  testing::internal::CaptureStdout();
  Status st = setup_app(h.handle, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[tray] не удалось создать иконку трея: no tray host\n");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(session::storelock::held_by_us());
  EXPECT_TRUE(h.shell.app_menu());
  EXPECT_FALSE(h.shell.created_tray("morvex-main-tray"));
  EXPECT_TRUE(h.shell.open_links(shell::Json::array({"morvex://after-setup"})));
  // A zero timeout: the event must already have been emitted by the time `open_links` returns.
  auto ev = h.shell.wait_event("deep-link", std::chrono::milliseconds(0));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, shell::Json("morvex://after-setup"));
}

// Unlike a tray failure, a menu failure makes `setup_app` return the error. This can be a second
// setup on the shared harness; the tray failure armed by the test above was used up there, so the
// tray is created this time.
TEST(SetupApp, AMenuFailureIsReturned) {
  auto& h = process_app();
  h.shell.fail_next_app_menu("menu refused");
  Status st = setup_app(h.handle, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "menu refused");
  EXPECT_TRUE(h.shell.created_tray("morvex-main-tray")) << "the tray came before the menu";
}

}  // namespace
}  // namespace mvx::app
