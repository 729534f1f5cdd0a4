// HeadlessShell: the window shell without a display. Tests drive the dispatcher through it
// (playing the window label, origin and answer channel), and the headless driver program runs
// the whole core through it. Windows, the tray and events are recorded, not drawn.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace mvx::shell {

struct EmittedEvent {
  std::string target;  // empty: every window; otherwise the window label
  std::string event;
  Json payload;
};

// A file handed to the system: opened with its default application or revealed in its folder.
struct OpenedFile {
  enum class How { Open, Reveal };
  How how = How::Open;
  std::filesystem::path path;
};

struct WindowState {
  bool visible = true;
  bool minimized = false;
  bool focused = false;
};

class HeadlessShell : public Shell {
 public:
  static constexpr const char* kOrigin = kAppOrigin;

  explicit HeadlessShell(std::optional<std::filesystem::path> data_root = std::nullopt);

  std::string name() const override { return "headless"; }
  std::string app_origin() const override { return kOrigin; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  std::optional<std::filesystem::path> local_data_root() const override { return m_data_root; }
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
  Status create_tray(TrayIcon tray) override;
  Status set_app_menu(std::vector<Menu> menus) override;
  void listen_deep_links(std::function<void(const Json& urls)> handler) override;
  Status open_path(const std::filesystem::path& path) override;
  Status reveal_path(const std::filesystem::path& path) override;
  std::optional<std::filesystem::path> downloads_dir() const override;

  // ---- desktop pieces, played by tests ----
  // The next create_tray / set_app_menu fails with this text (once).
  void fail_next_tray(std::string text);
  void fail_next_app_menu(std::string text);
  // The next set_tray_tooltip of an existing tray fails with this text (once).
  void fail_next_tray_tooltip(std::string text);
  // The tray as created (handlers included); nullopt when none was created with that id.
  std::optional<TrayIcon> created_tray(std::string_view id) const;
  std::optional<std::vector<Menu>> app_menu() const;
  // Plays a choice in the tray menu / an event of the tray icon; false when there is no such tray.
  bool choose_tray_item(std::string_view tray_id, std::string_view item_id);
  bool tray_icon_event(std::string_view tray_id, const TrayIconEvent& ev);
  // Hands a batch of opened links to the deep-link listener; false when none listens.
  bool open_links(const Json& urls);
  // Plays the window manager minimising a window.
  void minimize_window(std::string_view label);
  // Files handed to the system, in order (recorded, not opened).
  std::vector<OpenedFile> opened_files() const;
  // The next open_path / reveal_path fails with this text (once).
  void fail_next_open(std::string text);
  // The Downloads folder this shell reports (default: the desktop's, from the environment).
  void set_downloads_dir(std::optional<std::filesystem::path> dir);
  // Plays the page closing a channel (its reference's id): its later messages are refused.
  void close_channel(const Json& id);
  bool channel_open(const Json& id) const;
  // ---- end desktop pieces ----

  // Observers for tests and the driver. Without a sink every event is kept for events() and
  // wait_event; with one, events go to it and are not kept (a process that runs for hours
  // would otherwise hold every event it ever sent).
  void set_event_sink(std::function<void(const EmittedEvent&)> sink);
  std::vector<EmittedEvent> events() const;
  // Waits (up to `timeout`) for an event with this name; returns it when seen.
  std::optional<EmittedEvent> wait_event(std::string_view event, std::chrono::milliseconds timeout);

  void add_window(std::string label);
  std::optional<WindowState> window(std::string_view label) const;
  void add_tray(std::string id, std::string tooltip);
  std::optional<std::string> tray_tooltip(std::string_view id) const;

  // Runs the UI jobs queued with run_on_ui, on the calling thread (the "UI thread").
  size_t drain_ui_queue();
  // Runs UI jobs on the calling thread until `done()` holds after a job or a wake-up.
  void run_ui_loop(const std::function<bool()>& done);
  // Wakes run_ui_loop so it re-checks its condition.
  void wake();
  std::optional<int> exit_status() const;

 private:
  void record(EmittedEvent ev);
  Status record_open(OpenedFile file);
  bool update_window(std::string_view label, const std::function<void(WindowState&)>& fn);

  std::optional<std::filesystem::path> m_data_root;
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<EmittedEvent> m_events;
  std::function<void(const EmittedEvent&)> m_sink;
  std::map<std::string, WindowState, std::less<>> m_windows;
  std::map<std::string, std::string, std::less<>> m_trays;
  std::deque<std::function<void()>> m_ui_queue;
  std::optional<int> m_exit;
  std::map<std::string, TrayIcon, std::less<>> m_created_trays;
  std::optional<std::vector<Menu>> m_app_menu;
  std::optional<std::string> m_fail_tray;
  std::optional<std::string> m_fail_menu;
  std::optional<std::string> m_fail_tooltip;
  std::function<void(const Json&)> m_deep_links;
  std::vector<OpenedFile> m_opened;
  std::optional<std::string> m_fail_open;
  std::vector<Json> m_closed_channels;
  bool m_downloads_set = false;
  std::optional<std::filesystem::path> m_downloads;
};

// The platform's local data root from the environment: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> xdg_data_root();

}  // namespace mvx::shell
