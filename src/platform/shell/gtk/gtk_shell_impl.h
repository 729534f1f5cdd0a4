// Internals of GtkShell shared by its translation units. Includes GTK and WebKit.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/gtk/gtk_shell.h"

namespace mvx::shell {

struct GtkWindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;
  WebKitWebView* view = nullptr;
  bool minimized = false;
  std::map<uint64_t, std::string> listeners;  // listener id -> event name, of the current page
  uint64_t page = 0;  // counts the main frame's committed loads; channels of older pages are dead
};

class GtkTray;  // gtk_tray_menu.cpp

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  std::string app_id;
  GtkApplication* app = nullptr;
  GDBusConnection* bus = nullptr;  // owned ref: the session bus the application registered on, if any
  AppConfig config;
  std::map<std::string, SchemeHandler> schemes;
  std::set<Plugin> plugins;
  std::function<void(WindowEvent&)> window_handler;
  std::function<void()> setup_handler;
  std::function<void(Call)> command_handler;
  std::function<void(const Json&)> deep_link_handler;

  WebKitWebContext* web_ctx = nullptr;
  std::map<std::string, GtkWindowEntry, std::less<>> windows;
  std::unique_ptr<GtkTray> tray;
  GtkWidget* menubar = nullptr;  // owned ref; packed into the main window once it exists
  bool menubar_packed = false;

  std::thread::id ui_thread;
  bool started = false;
  bool launched = false;            // the first activate/open of this process was seen
  std::vector<std::string> launch_links;
  int exit_status = 0;
  bool exit_requested = false;
  bool restart_requested = false;
  uint64_t next_listener = 1;
  // The page count of the main window, read by channels on any thread; kNoMainPage once the
  // window is gone.
  static constexpr uint64_t kNoMainPage = ~0ull;
  std::atomic<uint64_t> main_page{0};

  std::mutex report_mu;
  FILE* report = nullptr;  // MORVEX_E2E_REPORT (platform/shell/e2e_report.h): 0600, no credentials

  bool on_ui() const { return std::this_thread::get_id() == ui_thread; }
  // Runs fn on the UI thread and waits for it (at once when already there).
  void ui_sync(const std::function<void()>& fn);
  bool reporting();
  void write_report(const Json& line);

  GtkWindowEntry* find(std::string_view label);
  GtkWindowEntry* entry_of_view(WebKitWebView* view);
  void create_window(const WindowConfig& wc);
  void deliver_event(GtkWindowEntry& w, std::string_view event, const Json& payload);
  void eval_in_main_frame(GtkWindowEntry& w, const std::string& js);
  void handle_ipc(GtkWindowEntry& w, WebKitUserMessage* message);
  void install_menu(GtkWindowEntry& w);

  // gtk_ops.cpp: a "plugin:" call after the grant check passed.
  void run_operation(GtkWindowEntry& w, std::string_view op, const Json& args, const std::shared_ptr<Reply>& reply);
};

// gtk_tray_menu.cpp
class GtkTray {
 public:
  virtual ~GtkTray() = default;
  virtual const std::string& id() const = 0;
  virtual void set_tooltip(std::string_view text) = 0;
};
Result<std::unique_ptr<GtkTray>> make_gtk_tray(TrayIcon spec, const std::string& app_id);
// The menu bar of the application menu; standard items act on the shell.
Result<GtkWidget*> make_menubar(GtkShell::Impl& impl, const std::vector<Menu>& menus);

// Runs fn on the UI thread's main context; from any thread, the UI thread included (it runs later).
void post_to_ui(std::function<void()> fn);

// gtk_schemes.cpp: the embedded UI's scheme and those registered on the shell, on impl.web_ctx.
void register_schemes(GtkShell::Impl& impl);

// gtk_instance.cpp: the application's "activate" and "open" (a second launch, links to deliver).
void on_activate(GApplication* app, gpointer impl);
void on_open(GApplication* app, GFile** files, gint n, gchar* hint, gpointer impl);

// gtk_restart.cpp: what a restart leaves to the process before and after it.
void reap_inherited_children();
void release_bus_name(GDBusConnection* bus, const std::string& name);

// "scheme://host[:port]" of a URI, or "null" when it has none (about:blank, data:).
std::string origin_of(const char* uri);

}  // namespace mvx::shell
