/*
 * Keeps the state of a shell in maps, lists and optionals that the calling code can change and
 * read back. State that changes after construction is guarded by m_mu, which is not recursive. The
 * event sink, UI jobs, and tray and link handlers are therefore taken out under the lock and
 * called after it is released, so they may call the shell again. Queued jobs run only when some
 * thread calls drain_ui_queue or run_ui_loop, and m_cv wakes that loop and wait_event.
 */
#include "platform/shell/headless_shell.h"

#include <algorithm>
#include <cstdlib>

namespace mvx::shell {

// An empty variable counts as unset. With only HOME=/home/u the result is /home/u/.local/share;
// with neither variable there is no root.
std::optional<std::filesystem::path> xdg_data_root() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "share";
  return std::nullopt;
}

// Passing nullopt explicitly also means the environment's root. The main window exists from the
// start, visible but not focused.
HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> data_root)
    : m_data_root(data_root ? data_root : xdg_data_root()) {
  m_windows.emplace("main", WindowState{});
}

void HeadlessShell::record(EmittedEvent ev) {
  std::function<void(const EmittedEvent&)> sink;
  {
    std::lock_guard g(m_mu);
    sink = m_sink;
    // The event is moved only when there is no sink, because sink(ev) below still needs it intact.
    if (!sink) m_events.push_back(std::move(ev));
  }
  if (sink) {
    sink(ev);
    return;
  }
  m_cv.notify_all();
}

void HeadlessShell::emit(std::string_view event, const Json& payload) {
  record({"", std::string(event), payload});
}

void HeadlessShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  record({std::string(label), std::string(event), payload});
}

void HeadlessShell::run_on_ui(std::function<void()> fn) {
  {
    std::lock_guard g(m_mu);
    m_ui_queue.push_back(std::move(fn));
  }
  m_cv.notify_all();
}

// Returns how many jobs ran. The lock is released around each job, so a job may queue another,
// which runs in the same call: if A queues B, the result is 2. A job that always queues itself
// again would keep this from returning.
size_t HeadlessShell::drain_ui_queue() {
  size_t n = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard g(m_mu);
      if (m_ui_queue.empty()) return n;
      job = std::move(m_ui_queue.front());
      m_ui_queue.pop_front();
    }
    job();
    ++n;
  }
}

void HeadlessShell::run_ui_loop(const std::function<bool()>& done) {
  for (;;) {
    drain_ui_queue();
    if (done()) return;
    std::unique_lock lk(m_mu);
    // A queued job or an exit status ends the wait at once. Otherwise the timeout brings the loop
    // back to done(), so a condition that changes without a job is noticed within about 200 ms.
    m_cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return !m_ui_queue.empty() || m_exit.has_value(); });
    // An exit ends the loop only when the queue is empty, so jobs queued before it still run.
    if (m_exit && m_ui_queue.empty()) return;
  }
}

void HeadlessShell::wake() {
  { std::lock_guard g(m_mu); }
  m_cv.notify_all();
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard g(m_mu);
  return m_windows.find(label) != m_windows.end();
}

// fn runs with m_mu held, so it must change only the state it is given and not call the shell.
bool HeadlessShell::update_window(std::string_view label, const std::function<void(WindowState&)>& fn) {
  std::lock_guard g(m_mu);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return false;
  fn(it->second);
  return true;
}

bool HeadlessShell::show_window(std::string_view label) {
  return update_window(label, [](WindowState& w) { w.visible = true; });
}

bool HeadlessShell::hide_window(std::string_view label) {
  return update_window(label, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}

bool HeadlessShell::unminimize_window(std::string_view label) {
  return update_window(label, [](WindowState& w) { w.minimized = false; });
}

bool HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard g(m_mu);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return false;
  // Focus is exclusive, so it is cleared everywhere first. An unknown label has already returned
  // and leaves the focus as it was.
  for (auto& [name, w] : m_windows) w.focused = false;
  it->second.focused = true;
  return true;
}

void HeadlessShell::close_windows_with_prefix(std::string_view prefix) {
  std::lock_guard g(m_mu);
  // With "chat-" this drops chat-1 and chat-2; an empty prefix matches every window, main
  // included.
  std::erase_if(m_windows, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

Result<bool> HeadlessShell::set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) {
  std::lock_guard g(m_mu);
  auto it = m_trays.find(tray_id);
  if (it == m_trays.end()) return false;
  // Tested after the lookup, so a call for an unknown tray returns false and leaves the prepared
  // failure for a later call.
  if (m_fail_tooltip) {
    std::string text = std::move(*m_fail_tooltip);
    m_fail_tooltip.reset();
    return make_error(std::move(text));
  }
  it->second = std::string(tooltip);
  return true;
}

namespace {
// A channel reference from the page is {"channel": <id>}; messages become events named
// "ipc-channel" carrying the id and the message, until the channel is closed.
class HeadlessChannel : public IpcChannel {
 public:
  HeadlessChannel(HeadlessShell& shell, Json id) : m_shell(shell), m_id(std::move(id)) {}
  bool send(const Json& message) override {
    // channel_open releases the lock before emit_to takes it again. Being checked on each send, a
    // close also affects channel objects handed out earlier.
    if (!m_shell.channel_open(m_id)) return false;
    m_shell.emit_to("main", "ipc-channel", Json{{"channel", m_id}, {"message", message}});
    return true;
  }

 private:
  HeadlessShell& m_shell;
  Json m_id;
};
}  // namespace

void HeadlessShell::close_channel(const Json& id) {
  std::lock_guard g(m_mu);
  m_closed_channels.push_back(id);
}

bool HeadlessShell::channel_open(const Json& id) const {
  std::lock_guard g(m_mu);
  return std::find(m_closed_channels.begin(), m_closed_channels.end(), id) == m_closed_channels.end();
}

std::shared_ptr<IpcChannel> HeadlessShell::channel(const Json& reference) {
  if (!reference.is_object() || !reference.contains("channel")) return nullptr;
  const Json& id = reference["channel"];
  // Ids are unsigned numbers or strings, as in {"channel": 7}; a negative number, null or object
  // gives no channel. A closed id still gets an object, but its send returns false.
  if (!id.is_number_unsigned() && !id.is_string()) return nullptr;
  return std::make_shared<HeadlessChannel>(*this, id);
}

void HeadlessShell::exit(int status) {
  {
    std::lock_guard g(m_mu);
    // Only records the status and wakes the waiters; the process keeps running, and a later call
    // replaces the value.
    m_exit = status;
  }
  m_cv.notify_all();
}

void HeadlessShell::set_event_sink(std::function<void(const EmittedEvent&)> sink) {
  std::lock_guard g(m_mu);
  m_sink = std::move(sink);
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard g(m_mu);
  return m_events;
}

std::optional<EmittedEvent> HeadlessShell::wait_event(std::string_view event, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_mu);
  std::optional<EmittedEvent> found;
  // The search starts at the oldest kept event, so one recorded before the call counts too.
  // Nothing is removed: a second call with the same name returns the same event. Events given to a
  // sink are not seen here.
  m_cv.wait_for(lk, timeout, [&] {
    for (auto& e : m_events)
      if (e.event == event) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

void HeadlessShell::add_window(std::string label) {
  std::lock_guard g(m_mu);
  m_windows.emplace(std::move(label), WindowState{});
}

std::optional<WindowState> HeadlessShell::window(std::string_view label) const {
  std::lock_guard g(m_mu);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::nullopt;
  return it->second;
}

void HeadlessShell::add_tray(std::string id, std::string tooltip) {
  std::lock_guard g(m_mu);
  // Registers a tooltip only. choose_tray_item and tray_icon_event look in m_created_trays and
  // return false for such a tray.
  m_trays[std::move(id)] = std::move(tooltip);
}

std::optional<std::string> HeadlessShell::tray_tooltip(std::string_view id) const {
  std::lock_guard g(m_mu);
  auto it = m_trays.find(id);
  if (it == m_trays.end()) return std::nullopt;
  return it->second;
}

std::optional<int> HeadlessShell::exit_status() const {
  std::lock_guard g(m_mu);
  return m_exit;
}

// ---- desktop pieces ----------------------------------------------------------------------

Status HeadlessShell::create_tray(TrayIcon tray) {
  std::lock_guard g(m_mu);
  if (m_fail_tray) {
    std::string text = std::move(*m_fail_tray);
    m_fail_tray.reset();
    return make_error(std::move(text));
  }
  m_trays[tray.id] = tray.tooltip;
  // The id is copied out first because tray itself is moved into the map. Creating the same id
  // again replaces the earlier tray.
  std::string id = tray.id;
  m_created_trays.insert_or_assign(std::move(id), std::move(tray));
  return ok_status();
}

Status HeadlessShell::set_app_menu(std::vector<Menu> menus) {
  std::lock_guard g(m_mu);
  if (m_fail_menu) {
    std::string text = std::move(*m_fail_menu);
    m_fail_menu.reset();
    return make_error(std::move(text));
  }
  m_app_menu = std::move(menus);
  return ok_status();
}

void HeadlessShell::listen_deep_links(std::function<void(const Json& urls)> handler) {
  std::lock_guard g(m_mu);
  m_deep_links = std::move(handler);
}

void HeadlessShell::fail_next_tray(std::string text) {
  std::lock_guard g(m_mu);
  m_fail_tray = std::move(text);
}

void HeadlessShell::fail_next_app_menu(std::string text) {
  std::lock_guard g(m_mu);
  m_fail_menu = std::move(text);
}

void HeadlessShell::fail_next_tray_tooltip(std::string text) {
  std::lock_guard g(m_mu);
  m_fail_tooltip = std::move(text);
}

std::optional<TrayIcon> HeadlessShell::created_tray(std::string_view id) const {
  std::lock_guard g(m_mu);
  auto it = m_created_trays.find(id);
  if (it == m_created_trays.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<Menu>> HeadlessShell::app_menu() const {
  std::lock_guard g(m_mu);
  return m_app_menu;
}

// True means that the tray exists, even if it has no handler. The item id is passed on without
// being looked up in the menu.
bool HeadlessShell::choose_tray_item(std::string_view tray_id, std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard g(m_mu);
    auto it = m_created_trays.find(tray_id);
    if (it == m_created_trays.end()) return false;
    handler = it->second.on_menu_event;
  }
  if (handler) handler(item_id);
  return true;
}

bool HeadlessShell::tray_icon_event(std::string_view tray_id, const TrayIconEvent& ev) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard g(m_mu);
    auto it = m_created_trays.find(tray_id);
    if (it == m_created_trays.end()) return false;
    handler = it->second.on_icon_event;
  }
  if (handler) handler(ev);
  return true;
}

bool HeadlessShell::open_links(const Json& urls) {
  std::function<void(const Json&)> handler;
  {
    std::lock_guard g(m_mu);
    handler = m_deep_links;
  }
  if (!handler) return false;
  handler(urls);
  return true;
}

void HeadlessShell::minimize_window(std::string_view label) {
  std::lock_guard g(m_mu);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return;
  it->second.minimized = true;
  it->second.focused = false;
}

// ---- end desktop pieces ------------------------------------------------------------------

Status HeadlessShell::record_open(OpenedFile file) {
  std::lock_guard g(m_mu);
  // open_path and reveal_path share this failure, so whichever comes first uses it up, and that
  // file is not recorded.
  if (m_fail_open) {
    std::string text = std::move(*m_fail_open);
    m_fail_open.reset();
    return make_error(std::move(text));
  }
  m_opened.push_back(std::move(file));
  return ok_status();
}

Status HeadlessShell::open_path(const std::filesystem::path& path) { return record_open({OpenedFile::How::Open, path}); }

Status HeadlessShell::reveal_path(const std::filesystem::path& path) {
  return record_open({OpenedFile::How::Reveal, path});
}

std::vector<OpenedFile> HeadlessShell::opened_files() const {
  std::lock_guard g(m_mu);
  return m_opened;
}

void HeadlessShell::fail_next_open(std::string text) {
  std::lock_guard g(m_mu);
  m_fail_open = std::move(text);
}

void HeadlessShell::set_downloads_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard g(m_mu);
  // The flag tells a folder set to nullopt, which is reported as none, from one never set, where
  // the base class is asked.
  m_downloads_set = true;
  m_downloads = std::move(dir);
}

std::optional<std::filesystem::path> HeadlessShell::downloads_dir() const {
  {
    std::lock_guard g(m_mu);
    if (m_downloads_set) return m_downloads;
  }
  return Shell::downloads_dir();
}

}  // namespace mvx::shell
