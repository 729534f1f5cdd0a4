// GtkShell: the desktop window shell on GTK 3 and WebKitGTK 4.1. It owns the event loop
// (a GtkApplication, which also makes the process single-instance: a second launch hands
// its links to the first and exits), the windows with their web views, the embedded UI
// served over the application's own scheme, the IPC bridge, the tray and the menus.
//
// Only this directory includes GTK and WebKit headers; this header does not.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/result.h"
#include "platform/shell/app_config.h"
#include "platform/shell/shell.h"

namespace mvx::shell {

// The shell's plug-ins; a page's "plugin:<namespace>|..." call reaches a plug-in only when
// it was added.
enum class Plugin { Opener, DeepLink, Notification, Updater, Process };

class GtkShell : public Shell {
 public:
  // app_id: the application identifier (the single-instance name on the session bus).
  explicit GtkShell(std::string app_id);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // ---- builder: all before run() ----
  // A custom URI scheme for the web views, answered synchronously on the UI thread.
  void register_uri_scheme(std::string scheme, SchemeHandler handler);
  void add_plugin(Plugin plugin);
  // Every event of every window.
  void on_window_event(std::function<void(WindowEvent&)> handler);
  // Runs once on the UI thread when the loop is ready, after the windows were created.
  // An error ends the process (the caller's handler decides how).
  void on_setup(std::function<void()> handler);
  // Every call of a program command (names without the "plugin:" prefix). The handler
  // answers it, now or later, through its reply.
  void on_command(std::function<void(Call)> handler);

  // Builds the application and runs the event loop on the calling thread until it ends.
  // The result is the exit status; an error when the loop could not be started.
  Result<int> run(AppConfig config, int argc, char** argv);

  // Ends the event loop as an exit with status 0 does, asking for the program to be started
  // again; run() then also gives up the single-instance name on the session bus, so that the
  // new image can take it at once. The caller does the rest (app/process_restart.h).
  void request_restart();
  bool restart_requested() const;

  // ---- Shell ----
  std::string name() const override;
  std::string app_origin() const override { return kAppOrigin; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  std::optional<std::filesystem::path> local_data_root() const override;
  void run_on_ui(std::function<void()> fn) override;
  bool has_window(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  void close_windows_with_prefix(std::string_view prefix) override;
  Result<bool> set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) override;
  std::shared_ptr<IpcChannel> channel(const Json& reference) override;
  void exit(int status) override;
  Status open_path(const std::filesystem::path& path) override;
  Status reveal_path(const std::filesystem::path& path) override;
  Status create_tray(TrayIcon tray) override;
  Status set_app_menu(std::vector<Menu> menus) override;
  void listen_deep_links(std::function<void(const Json& urls)> handler) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> m;
};

}  // namespace mvx::shell
