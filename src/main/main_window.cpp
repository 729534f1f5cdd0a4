/*
 * Keeps the application reachable once its main window is closed: the close request becomes a
 * hide, and the tray brings the window back or quits. setup_tray binds the two tray handlers to
 * the AppHandle; they lead to show_main_window or, for the quit item, to the shell's exit. Once
 * the event loop has ended, run() removes the opened copies and ends the process.
 */
#include "main/main_window.h"

#include "app/app_context.h"
#include "app/app_handle.h"
#include "session/storelock.h"

namespace mvx::app {

using shell::MenuItem;
using shell::StandardMenuItem;

void on_main_window_event(AppHandle& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested || event.label != kMainWindowLabel) return;
  // Waits until a store-lock step that another thread has in progress is over; touches nothing.
  { auto g = session::storelock::STATE().lock(); }
  // Set before hiding, whose result is dropped: if the window cannot be hidden, it stays open
  // rather than being closed.
  event.prevent_close = true;
  (void)app.shell().hide_window(event.label);
}

void show_main_window(AppHandle& app) {
  shell::Shell& sh = app.shell();
  if (!sh.has_window(kMainWindowLabel)) return;
  (void)sh.show_window(kMainWindowLabel);
  (void)sh.unminimize_window(kMainWindowLabel);
  (void)sh.focus_window(kMainWindowLabel);
}

Status setup_tray(AppHandle& app, std::optional<shell::IconImage> icon) {
  shell::TrayIcon tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu.items = {
      MenuItem::action(std::string(kTrayOpenId), "Открыть Morvex"),
      MenuItem::separator(),
      MenuItem::action(std::string(kTrayQuitId), "Выйти"),
  };
  // A left click is left to on_tray_icon_event, so the menu does not open on it.
  tray.menu_on_left_click = false;
  tray.icon = icon;
  // The handlers keep this pointer for as long as the tray lives, so the AppHandle must outlive
  // it; run() allocates one and never deletes it.
  AppHandle* handle = &app;
  tray.on_menu_event = [handle](std::string_view id) { on_tray_menu_event(*handle, id); };
  tray.on_icon_event = [handle](const shell::TrayIconEvent& ev) { on_tray_icon_event(*handle, ev); };
  return app.shell().create_tray(std::move(tray));
}

void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayOpenId) {
    show_main_window(app);
  } else if (item_id == kTrayQuitId) {
    app.shell().exit(0);
  }
}

void on_tray_icon_event(AppHandle& app, const shell::TrayIconEvent& event) {
  // Only the release of the left button counts, so a press followed by its release shows the
  // window once.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::MouseButtonState::Up)
    show_main_window(app);
}

std::vector<shell::Menu> app_menu() {
  return {
      {"Morvex",
       {MenuItem::of(StandardMenuItem::About, "О приложении Morvex"), MenuItem::separator(),
        MenuItem::of(StandardMenuItem::Hide), MenuItem::of(StandardMenuItem::HideOthers),
        MenuItem::of(StandardMenuItem::ShowAll), MenuItem::separator(), MenuItem::of(StandardMenuItem::Quit)}},
      {"Правка",
       {MenuItem::of(StandardMenuItem::Undo), MenuItem::of(StandardMenuItem::Redo), MenuItem::separator(),
        MenuItem::of(StandardMenuItem::Cut), MenuItem::of(StandardMenuItem::Copy),
        MenuItem::of(StandardMenuItem::Paste), MenuItem::of(StandardMenuItem::SelectAll)}},
      {"Окно", {MenuItem::of(StandardMenuItem::Minimize), MenuItem::of(StandardMenuItem::CloseWindow)}},
  };
}

}  // namespace mvx::app
