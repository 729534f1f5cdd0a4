// The window shell as the rest of the program sees it. Implemented by the GTK shell and by
// the headless shell used in tests and by the headless driver. Code above this interface
// never includes GTK, WebKit or other toolkit headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/result.h"
#include "platform/shell/call.h"

namespace mvx::shell {

// The embedded UI's own origin: custom scheme "app", host "main".
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "main";
inline constexpr const char* kAppOrigin = "app://main";

// ---- tray, menus, window events, deep links (desktop shell pieces) ----------------------

// An image as straight RGBA pixels, row by row (width * height * 4 bytes).
struct IconImage {
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The platform's standard menu items: the shell gives each its usual caption and action.
enum class StandardMenuItem {
  About, Hide, HideOthers, ShowAll, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, CloseWindow,
};

struct MenuItem {
  enum class Kind { Action, Separator, Standard };
  Kind kind = Kind::Action;
  std::string id;       // Action: reported to the menu's handler
  std::string caption;  // Action; Standard: overrides the platform caption when not empty
  StandardMenuItem standard = StandardMenuItem::About;

  static MenuItem action(std::string id, std::string caption) {
    return {Kind::Action, std::move(id), std::move(caption), StandardMenuItem::About};
  }
  static MenuItem separator() { return {Kind::Separator, {}, {}, StandardMenuItem::About}; }
  static MenuItem of(StandardMenuItem item, std::string caption = {}) {
    return {Kind::Standard, {}, std::move(caption), item};
  }
};

struct Menu {
  std::string caption;
  std::vector<MenuItem> items;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

// What happens to the tray icon itself (menu choices go to the menu handler).
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

struct TrayIcon {
  std::string id;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::optional<IconImage> icon;
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Other };

// One event of a window; a close-request handler sets prevent_close to keep the window.
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::Other;
  bool prevent_close = false;
};

// ---- end desktop shell pieces -------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  // Name of the window shell, as the bridge greeting shows it.
  virtual std::string name() const = 0;
  // The embedded UI's own origin; the dispatcher answers only pages of this origin.
  virtual std::string app_origin() const = 0;

  // Events to every window and listener, or to the window with the given label.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // The platform's per-user local data root (e.g. ~/.local/share); nullopt when no home
  // directory is known. The application's data directory is this joined with its identifier.
  virtual std::optional<std::filesystem::path> local_data_root() const = 0;

  // Runs fn on the UI thread (the event loop); from any thread.
  virtual void run_on_ui(std::function<void()> fn) = 0;

  // Windows by label. Each returns false when there is no such window or the request failed.
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual void close_windows_with_prefix(std::string_view prefix) = 0;

  // Sets the tooltip of the tray icon with the given id: true when set, false when there is no
  // such tray icon, the shell's error when the icon refused it.
  virtual Result<bool> set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) = 0;

  // Turns the page's channel reference into a channel; nullptr when it names none.
  virtual std::shared_ptr<IpcChannel> channel(const Json& reference) = 0;

  // ---- desktop shell pieces ----
  // Creates a tray icon; the shell keeps it for the life of the process.
  virtual Status create_tray(TrayIcon tray) = 0;
  // Installs the application menu (on Linux: the menu bar of the main window).
  virtual Status set_app_menu(std::vector<Menu> menus) = 0;
  // Receives every batch of links the system opens with the application (a JSON list of
  // URL texts), those of the launch included. Called on the UI thread.
  virtual void listen_deep_links(std::function<void(const Json& urls)> handler) = 0;
  // ---- end desktop shell pieces ----

  // ---- files handed to the system ----
  // Opens the file with the system's default application for its type / shows it selected in
  // its folder in the file manager. The opener's error text on failure.
  virtual Status open_path(const std::filesystem::path& path);
  virtual Status reveal_path(const std::filesystem::path& path);
  // The user's Downloads folder as the desktop names it; nullopt when none is configured.
  virtual std::optional<std::filesystem::path> downloads_dir() const;
  // ---- end files handed to the system ----

  // Ends the event loop; the process exits with this status.
  virtual void exit(int status) = 0;
};

}  // namespace mvx::shell
