// The main window's life, the tray icon and the application menu. Closing the main window
// only hides it; the process lives on behind the tray until "Выйти" or the menu's quit item.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/tray_tooltip.h"
#include "platform/runtime/result.h"
#include "platform/shell/shell.h"

namespace mvx::app {

class AppHandle;

inline constexpr std::string_view kTrayOpenId = "tray-open";
inline constexpr std::string_view kTrayQuitId = "tray-quit";

// The handler of every window event: a close request of "main" waits out a store-lock step
// in progress, is refused, and the window is hidden. Everything else is ignored.
void on_main_window_event(AppHandle& app, shell::WindowEvent& event);

// Shows, restores and focuses the main window; every failure is ignored.
void show_main_window(AppHandle& app);

// Creates the tray icon with its menu and handlers; the shell's error on failure.
Status setup_tray(AppHandle& app, std::optional<shell::IconImage> icon);

void on_tray_menu_event(AppHandle& app, std::string_view item_id);
void on_tray_icon_event(AppHandle& app, const shell::TrayIconEvent& event);

// The three menus of the application menu: "Morvex", "Правка", "Окно".
std::vector<shell::Menu> app_menu();

}  // namespace mvx::app
