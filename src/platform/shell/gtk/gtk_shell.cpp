/*
 * Runs the desktop shell on GTK 3 and WebKitGTK and carries messages between its pages and the C++
 * handlers. Handlers and plugins are set first; run then enters the loop, whose startup builds the
 * web context, schemes and windows in that order. A page's call arrives as a user message, becomes
 * a Call in handle_ipc and goes to a built-in operation or the command handler, and its answer
 * returns through BridgeReply. Events and channel messages travel the other way as scripts.
 * Windows and their listeners belong to the UI thread, so other threads post work there or wait
 * for it.
 */
#include "platform/shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "platform/shell/e2e_report.h"
#include "platform/shell/gtk/gtk_shell_impl.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/user_files.h"

namespace mvx::shell {

namespace {

// The web-process extension has to use the same names: on_user_message leaves a message under
// another name to WebKit.
constexpr const char* kIpcMessage = "morvex-ipc";
constexpr const char* kIpcReply = "morvex-ipc-reply";
// From the web-process extension: the page's bridge closed (a same-origin child frame that is
// not sandboxed got a document of its own); parameter: that frame's URI.
constexpr const char* kBridgeClosedMessage = "morvex-bridge-closed";
constexpr const char* kExtensionFile = "libmorvex_webext.so";

std::string json_for_js(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }

// The link names the running binary however it was started. If it cannot be read, the lookups
// become relative to the current directory.
std::filesystem::path exe_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : p.parent_path();
}

// Where the web-process extension lives: $MORVEX_WEBEXT_DIR, the build tree, or beside the
// installed binary.
std::optional<std::filesystem::path> extension_dir() {
  // The order is the precedence: the first folder that really holds the extension wins, so a
  // variable naming a wrong folder falls through to the next one.
  std::vector<std::filesystem::path> dirs;
  if (const char* d = std::getenv("MORVEX_WEBEXT_DIR"); d && *d) dirs.emplace_back(d);
#ifdef MORVEX_WEBEXT_BUILD_DIR
  dirs.emplace_back(MORVEX_WEBEXT_BUILD_DIR);
#endif
  // For a binary in /opt/x/bin these two are /opt/x/bin/webext and /opt/x/lib/morvex/webext.
  dirs.push_back(exe_dir() / "webext");
  dirs.push_back(exe_dir() / ".." / "lib" / "morvex" / "webext");
  for (const auto& d : dirs) {
    std::error_code ec;
    if (std::filesystem::exists(d / kExtensionFile, ec)) return d;
  }
  return std::nullopt;
}

// The web view's folders and its cookie database are the application's alone: 0700 and 0600,
// made before the network process creates them with its umask (SQLite gives the database's
// journal the database's mode). A symbolic link in place of the file is not followed.
void make_private_file(const std::filesystem::path& dir, const std::string& file) {
  // The mode given to mkdir counts only for folders it creates, so chmod brings one that already
  // existed to 0700 as well.
  if (g_mkdir_with_parents(dir.c_str(), 0700) == 0) (void)g_chmod(dir.c_str(), 0700);
  // There is no O_TRUNC, so existing cookies are kept. The mode here counts only on creation;
  // fchmod then sets it on the very file that was opened.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}


bool is_app_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  const std::string prefix = std::string(kAppOrigin) + "/";
  return u == kAppOrigin || u.starts_with(prefix);
}

// What on_decide_policy may hand to the system; a file: link, for one, matches no prefix and stays
// unopened.
bool opener_scope(std::string_view url) {
  return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
         url.starts_with("https://");
}

// Runs a std::function posted from any thread on the default main context.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
// GLib calls this when the source goes away, so the function is deleted after it ran and also if
// it never gets to run.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// Functions posted here share one priority and run in the order they were posted, which
// request_restart relies on. The default priority also keeps them from waiting behind GTK's
// redrawing, as ordinary idle work would.
void post_to_ui(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

std::string origin_of(const char* uri) {
  if (!uri) return "null";
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return "null";
  std::string origin = "null";
  const char* host = g_uri_get_host(u);
  if (host && *host) {
    char* scheme = g_ascii_strdown(g_uri_get_scheme(u), -1);
    origin = fmt::format("{}://{}", scheme, host);
    // GLib answers -1 when the URI names no port.
    if (g_uri_get_port(u) > 0) origin += fmt::format(":{}", g_uri_get_port(u));
    g_free(scheme);
  }
  g_uri_unref(u);
  return origin;
}

// ---- Impl helpers ----------------------------------------------------------------------

void GtkShell::Impl::ui_sync(const std::function<void()>& fn) {
  // On the UI thread waiting would deadlock, since only this thread could run the posted function.
  // Before startup no loop serves the queue yet, so fn runs on the caller's thread.
  if (on_ui() || !started) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The function uses the caller's stack by reference, which holds only because the caller waits
  // for done. The caller must not hold a lock that UI work needs, or neither side gets on.
  post_to_ui([&] {
    fn();
    // Notifying under the lock keeps the waiter from returning, and destroying cv, while
    // notify_all is still running.
    std::lock_guard g(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

// Lets callers skip work done only for the report, such as parsing an answer; write_report tests
// the file again under the same mutex.
bool GtkShell::Impl::reporting() {
  std::lock_guard g(report_mu);
  return report != nullptr;
}

// Callers pass raw values; credentials are replaced here, just before writing. The mutex keeps
// lines from different threads whole, and the flush lets a test read a line while the shell still
// runs.
void GtkShell::Impl::write_report(const Json& line) {
  std::lock_guard g(report_mu);
  if (!report) return;
  std::string text = e2e_report_line(line).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(report, "%s\n", text.c_str());
  std::fflush(report);
}

// The pointer leads into the windows map and dies when on_destroy erases the entry, so look it up
// again after anything that may close a window.
GtkWindowEntry* GtkShell::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : &it->second;
}

GtkWindowEntry* GtkShell::Impl::entry_of_view(WebKitWebView* view) {
  for (auto& [label, w] : windows)
    if (w.view == view) return &w;
  return nullptr;
}

// No callback is given, so neither the script's result nor an exception in it comes back.
void GtkShell::Impl::eval_in_main_frame(GtkWindowEntry& w, const std::string& js) {
  if (!w.view) return;
  webkit_web_view_evaluate_javascript(w.view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// A window that does not listen for the event gets no script and no report line. One script runs
// per event, however many listeners carry the name.
void GtkShell::Impl::deliver_event(GtkWindowEntry& w, std::string_view event, const Json& payload) {
  bool listened = false;
  for (const auto& [id, name] : w.listeners) listened = listened || name == event;
  if (!listened) return;
  write_report({{"kind", "event"}, {"window", w.label}, {"event", event}, {"payload", payload}});
  // The guard makes the script do nothing on a page without the bridge object. The name is written
  // as JSON too, so a quote in it stays inside the string.
  eval_in_main_frame(w, fmt::format("window.__MORVEX__&&window.__MORVEX__.__deliver({},{});",
                                    json_for_js(Json(std::string(event))), json_for_js(payload)));
}

// ---- IPC ---------------------------------------------------------------------------------

namespace {

// Sends the reply of one bridge message exactly once, on the UI thread; a call dropped
// without an answer is answered with an error so the page's promise settles.
struct BridgeReply {
  GtkShell::Impl* impl;
  WebKitUserMessage* message;  // owned ref
  // Filled in by handle_ipc once the message is parsed. For a malformed message it is still null,
  // and the report line then has only "ok" and "value".
  Json report;
  // An answer may come from any thread and the destructor may answer as well; the first exchange
  // wins and later calls return before touching the message.
  std::atomic<bool> sent{false};

  // Ready JSON text from the command goes to the page as it is; a value is written here.
  void send(bool ok, ReplyBody body) {
    if (sent.exchange(true)) return;
    std::string text = std::move(body).to_text();
    if (impl->reporting()) {
      // The report reads the answer back from the very text the page gets.
      Json r = report;
      r["ok"] = ok;
      // Parsed without exceptions: text that is not JSON must not stop the answer to the page.
      r["value"] = Json::parse(text, nullptr, false);
      impl->write_report(r);
    }
    // The reference moves to the posted function, which releases it after replying. This object
    // may be gone by then, so the function captures nothing of it.
    WebKitUserMessage* msg = message;
    message = nullptr;
    post_to_ui([msg, ok, text = std::move(text)]() mutable {
      GVariant* params = g_variant_new("(bs)", ok ? TRUE : FALSE, text.c_str());
      std::string().swap(text);  // the variant holds its own copy; a large answer is not kept twice
      webkit_user_message_send_reply(msg, webkit_user_message_new(kIpcReply, params));
      g_object_unref(msg);
    });
  }
  // Runs on whichever thread lets go of the last owner, which send allows for by posting.
  ~BridgeReply() {
    if (!sent) send(false, ReplyBody(Json("the call was dropped without an answer")));
  }
};

}  // namespace

// Called on the UI thread, and the command handler runs there too, so long work has to move
// elsewhere and answer through the reply later. From the point where the Reply is made, each
// refusal goes through it.
void GtkShell::Impl::handle_ipc(GtkWindowEntry& w, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  // g_variant_get must not be used with a format that does not fit, so the type is tested first.
  // No Reply exists yet; the error is sent by hand as JSON text, with its own quotes.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sbs)"))) {
    GVariant* p = g_variant_new("(bs)", FALSE, "\"malformed bridge message\"");
    webkit_user_message_send_reply(message, webkit_user_message_new(kIpcReply, p));
    return;
  }
  const char* frame_uri = nullptr;
  gboolean is_main = FALSE;
  const char* text = nullptr;
  // The & forms borrow the strings from params instead of copying them, so they are valid only as
  // long as the message is.
  g_variant_get(params, "(&sb&s)", &frame_uri, &is_main, &text);

  Call call;
  call.window_label = w.label;
  // The frame's URI and the main-frame flag come from the message's own parameters, not from the
  // JSON text parsed below, so "origin" in that text has no effect.
  call.origin = origin_of(frame_uri);
  call.main_frame = is_main == TRUE;

  // Made before the JSON is parsed, so that bad JSON is answered the same way as a real command.
  // The Reply's function owns the bridge, which therefore lives as long as the Reply does.
  auto bridge = std::make_shared<BridgeReply>();
  bridge->impl = this;
  bridge->message = WEBKIT_USER_MESSAGE(g_object_ref(message));
  call.reply = std::make_shared<Reply>([bridge](bool ok, ReplyBody body) { bridge->send(ok, std::move(body)); });

  Json msg = Json::parse(text ? text : "", nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    call.reply->reject("malformed bridge message");
    return;
  }
  call.command = msg["cmd"].get<std::string>();
  // Must be set before anything below can answer, because send copies it at that moment.
  bridge->report = {{"kind", "call"}, {"command", call.command}, {"window", call.window_label},
                    {"origin", call.origin}, {"mainFrame", call.main_frame}, {"frameUri", frame_uri ? frame_uri : ""}};
  // Bytes travel as Base64: "AAEC" becomes the three bytes 0, 1, 2. The length comes from n since
  // the bytes may contain zeros. The arguments are null then, so the channel step below is
  // skipped.
  if (msg.contains("rawBody") && msg["rawBody"].is_string()) {
    gsize n = 0;
    guchar* raw = g_base64_decode(msg["rawBody"].get_ref<const std::string&>().c_str(), &n);
    call.raw_body = std::string(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    call.args = Json();
  } else {
    // Absent arguments become an empty object; a null sent by the page stays null.
    call.args = msg.contains("args") ? msg["args"] : Json::object();
  }
  // Channel references are bound to the page that made the call: after the main frame loads
  // another page, their messages are dropped instead of reaching the new page's channels.
  if (call.args.is_object())
    for (auto& [k, v] : call.args.items())
      if (v.is_object() && v.contains("__morvexChannel")) v["__morvexPage"] = w.page;
  // A header whose value is not a string is left out without an error.
  if (msg.contains("headers") && msg["headers"].is_object())
    for (auto& [k, v] : msg["headers"].items())
      if (v.is_string()) call.headers.emplace_back(k, v.get<std::string>());

  constexpr std::string_view kPluginPrefix = "plugin:";
  if (std::string_view(call.command).starts_with(kPluginPrefix)) {
    // "plugin:window|title" gives the op "window|title", the form run_operation splits.
    const std::string op = call.command.substr(kPluginPrefix.size());
    // The request only points at the arguments, so the check must not keep it after returning.
    OperationRequest req{op, call.window_label, call.origin, call.main_frame, &call.args};
    // Without a configured check every plugin operation is refused. Other commands do not pass
    // here; their handler gets the origin and the main-frame flag in the Call.
    if (!config.grant_check || !config.grant_check(req)) {
      call.reply->reject(fmt::format("{} not allowed", call.command));
      return;
    }
    run_operation(w, op, call.args, call.reply);
    return;
  }
  if (!command_handler) {
    call.reply->reject(fmt::format("Command {} not found", call.command));
    return;
  }
  command_handler(std::move(call));
}

// ---- windows -------------------------------------------------------------------------------

namespace {

// Signal data for one connection. It holds the label and not the entry, because the entry may be
// erased while the widgets still send signals; handlers look it up anew.
struct ViewSlot {
  GtkShell::Impl* impl;
  std::string label;
};

// TRUE tells WebKit the message is taken, and the reply may then follow later, since handle_ipc
// keeps a reference. FALSE leaves the message to WebKit's default.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* slot = static_cast<ViewSlot*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), kBridgeClosedMessage) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    const char* frame = "";
    // Parameters of another type leave the frame's name empty; the closed bridge is reported all
    // the same.
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) g_variant_get(params, "(&s)", &frame);
    std::cerr << "[shell] мост страницы закрыт до её перезагрузки: дочерний фрейм того же источника без sandbox ("
              << frame << ")" << std::endl;
    slot->impl->write_report({{"kind", "bridge-closed"}, {"window", slot->label}, {"frame", frame}});
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), kIpcMessage) != 0) return FALSE;
  GtkWindowEntry* w = slot->impl->entry_of_view(view);
  if (!w) return FALSE;
  slot->impl->handle_ipc(*w, message);
  return TRUE;
}

// Decides what a view may load: app pages and blank inline frames load, other targets are ignored
// and reported as "denied". Returning TRUE means the decision was made here; other decision types,
// such as responses, keep WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* slot = static_cast<ViewSlot*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Tests for a navigation, so a new window is refused even for an app page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Frames the page makes empty or from inline text inherit its origin but are sub-frames,
  // so they reach no command; they are needed by ordinary page code (printing, cloning).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      (g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The page stays where it is, even when the link is then opened outside.
  webkit_policy_decision_ignore(decision);
  slot->impl->write_report({{"kind", "denied"}, {"uri", uri ? uri : ""}, {"window", slot->label}});
  // A link the user clicked (or a new window the page asked for) opens with the system,
  // within the opener's scope.
  const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                         type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A clicked https link goes to the system's handler if the Opener plugin was added; a script
  // that changes the location with no user gesture ends at the "denied" line.
  if (user_link && uri && opener_scope(uri) && slot->impl->plugins.count(Plugin::Opener) &&
      webkit_navigation_action_is_user_gesture(action)) {
    // The page made no call that could be answered, so a failed launch only has its error freed.
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
      if (err) g_error_free(err);
    }
  }
  return TRUE;
}

// WebKit asks here for a view to hold a new window; null means that none is opened.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Files dropped on a window: each local file gets a token, and the page receives
// "files-dropped" with the tokens, names and sizes (the web view still hands the page its own
// drop event with the contents).
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto* slot = static_cast<ViewSlot*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  // Null when the drop carries no URI list, dragged text for example.
  if (!uris) return;
  Json files = Json::array();
  for (gchar** u = uris; *u; ++u) {
    // Null for a URI that is not a local file, such as a dragged web link. The string is ours and
    // is freed once copied into a path.
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (!path) continue;
    const std::filesystem::path p(path);
    g_free(path);
    std::error_code ec;
    // Folders and devices get no token. The error_code forms keep a file that vanished from
    // throwing through GTK.
    if (!std::filesystem::is_regular_file(p, ec)) continue;
    const auto size = std::filesystem::file_size(p, ec);
    files.push_back({{"token", picked_files().grant(p)}, {"name", p.filename().string()},
                     {"size", ec ? 0 : static_cast<uint64_t>(size)}});
  }
  g_strfreev(uris);
  // A drop without any usable file sends no event, and emit_to delivers only if the page listens
  // for this one.
  if (!files.empty()) slot->impl->self->emit_to(slot->label, "files-dropped", files);
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // No inspector entry; everything else stays.
  GList* items = webkit_context_menu_get_items(menu);
  for (GList* l = items; l;) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    // Step on before the item is removed, because removal frees the list node it sits in.
    l = l->next;
    if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
      webkit_context_menu_remove(menu, item);
  }
  // FALSE lets the menu appear; TRUE would suppress it.
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* slot = static_cast<ViewSlot*>(data);
  if (ev == WEBKIT_LOAD_COMMITTED) {
    // A new page in the main frame: the old page's listeners and channels end with it.
    if (GtkWindowEntry* w = slot->impl->find(slot->label)) {
      w->listeners.clear();
      // The counter tells pages of one window apart: a channel made under page 3 is dropped once
      // this makes it 4.
      ++w->page;
      // An atomic copy of the counter, so that GtkChannel::send can compare it on any thread
      // without reading the windows map.
      if (slot->label == "main") slot->impl->main_page.store(w->page);
    }
    return;
  }
  if (ev != WEBKIT_LOAD_FINISHED) return;
  WebKitSettings* s = webkit_web_view_get_settings(view);
  const char* uri = webkit_web_view_get_uri(view);
  slot->impl->write_report({{"kind", "loaded"},
                            {"window", slot->label},
                            {"uri", uri ? uri : ""},
                            {"userAgent", webkit_settings_get_user_agent(s)}});
}

// The handler gets ev by reference and may set prevent_close. TRUE then keeps the window; FALSE,
// also the result without a handler, lets GTK destroy it, which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* slot = static_cast<ViewSlot*>(data);
  WindowEvent ev{slot->label, WindowEventKind::CloseRequested, false};
  if (slot->impl->window_handler) slot->impl->window_handler(ev);
  return ev.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* slot = static_cast<ViewSlot*>(data);
  // Reset first, so that channel sends from other threads begin to fail at once.
  if (slot->label == "main") slot->impl->main_page.store(GtkShell::Impl::kNoMainPage);
  // Erased before the handler runs, so a handler that asks has_window is told false. The slot has
  // its own copy of the label and outlives the entry.
  slot->impl->windows.erase(slot->label);
  WindowEvent ev{slot->label, WindowEventKind::Destroyed, false};
  if (slot->impl->window_handler) slot->impl->window_handler(ev);
}

// The window manager can minimize a window without the shell asking, so the flag follows GDK's
// state event.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* slot = static_cast<ViewSlot*>(data);
  if (GtkWindowEntry* w = slot->impl->find(slot->label))
    w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

// Serves both focus signals; ev->in tells which one came.
gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  auto* slot = static_cast<ViewSlot*>(data);
  WindowEvent we{slot->label, ev->in ? WindowEventKind::Focused : WindowEventKind::Unfocused, false};
  if (slot->impl->window_handler) slot->impl->window_handler(we);
  return FALSE;
}

void free_view_slot(gpointer data, GClosure*) { delete static_cast<ViewSlot*>(data); }

}  // namespace

// The entry is stored before the signals are connected and the page is loaded, so the page's first
// message finds its window. Labels must be unique, since insert_or_assign replaces an entry that
// has the same one.
void GtkShell::Impl::create_window(const WindowConfig& wc) {
  // The page's bridge is installed by the web-process extension, in the main frame only.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();

  WebKitSettings* settings = webkit_settings_new();
  // An empty value keeps WebKit's own user agent.
  if (!wc.user_agent.empty()) webkit_settings_set_user_agent(settings, wc.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(settings, wc.devtools ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The variable only has to exist; its value is not read.
  if (std::getenv("MORVEX_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // The web context can be set only while the view is constructed, hence g_object_new with
  // properties instead of a later setter.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx, "settings", settings,
                                            "user-content-manager", ucm, nullptr));
  // The view holds its own references to both objects, so the ones made here are given back.
  g_object_unref(settings);
  g_object_unref(ucm);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_application_add_window(app, GTK_WINDOW(win));
  gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
  // One limit is enough; the other stays 0 and does not restrict its direction.
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = wc.min_width;
    geo.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations ? TRUE : FALSE);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_role(GTK_WINDOW(win), wc.label.c_str());

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end, so that install_menu can later put the menu bar at the start, above the
  // view.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);

  GtkWindowEntry entry;
  entry.label = wc.label;
  entry.window = GTK_WINDOW(win);
  entry.box = GTK_BOX(box);
  entry.view = view;
  windows.insert_or_assign(wc.label, std::move(entry));

  // Each connection frees its own slot, so each needs a new one; a shared slot would be deleted
  // more than once.
  auto slot = [this, &wc] { return new ViewSlot{this, wc.label}; };
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), slot(), free_view_slot,
                        GConnectFlags(0));
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), slot(), free_view_slot,
                        GConnectFlags(0));
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(on_drag_data_received), slot(), free_view_slot,
                        GConnectFlags(0));
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), slot(), free_view_slot, GConnectFlags(0));
  g_signal_connect_data(win, "delete-event", G_CALLBACK(on_delete), slot(), free_view_slot, GConnectFlags(0));
  g_signal_connect_data(win, "destroy", G_CALLBACK(on_destroy), slot(), free_view_slot, GConnectFlags(0));
  g_signal_connect_data(win, "window-state-event", G_CALLBACK(on_window_state), slot(), free_view_slot,
                        GConnectFlags(0));
  g_signal_connect_data(win, "focus-in-event", G_CALLBACK(on_focus), slot(), free_view_slot, GConnectFlags(0));
  g_signal_connect_data(win, "focus-out-event", G_CALLBACK(on_focus), slot(), free_view_slot, GConnectFlags(0));

  const std::string url = fmt::format("{}/{}", kAppOrigin, wc.url);
  webkit_web_view_load_uri(view, url.c_str());
  // The contents are shown even while the window stays hidden, so show_window needs to show only
  // the window itself.
  gtk_widget_show_all(box);
  if (wc.visible) {
    gtk_widget_show(win);
    if (wc.focus) gtk_window_present(GTK_WINDOW(win));
  }
}

// A widget has one parent, so the bar is packed once; set_app_menu clears the flag when it brings
// a new bar. Both it and on_startup call this, so it does not matter whether the menu or the main
// window comes first.
void GtkShell::Impl::install_menu(GtkWindowEntry& w) {
  if (!menubar || menubar_packed) return;
  gtk_box_pack_start(w.box, menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(menubar);
  menubar_packed = true;
}

// ---- application lifecycle -----------------------------------------------------------------

namespace {

// GApplication emits this once, in the primary instance only, before activate or open; a second
// launch passes its request on and does not get here.
void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  // Set before all else: calls made from the setup handler go through ui_sync or on_ui, which
  // compare against this thread.
  impl->ui_thread = std::this_thread::get_id();
  impl->started = true;
  reap_inherited_children();
  // An own reference, because run still needs the connection for release_bus_name after the loop
  // has ended; the destructor drops it.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl->app)))
    impl->bus = G_DBUS_CONNECTION(g_object_ref(bus));

  const std::filesystem::path data_dir =
      impl->self->local_data_root().value_or(std::filesystem::path(".")) / impl->config.identifier / "webview";
  const std::filesystem::path cache_dir =
      std::filesystem::path(g_get_user_cache_dir()) / impl->config.identifier / "webview";
  if (g_mkdir_with_parents(cache_dir.c_str(), 0700) == 0) (void)g_chmod(cache_dir.c_str(), 0700);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_ctx = webkit_web_context_new_with_website_data_manager(dm);
  G_GNUC_END_IGNORE_DEPRECATIONS
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(dm);
  const std::string cookie_file = (data_dir / "cookies.sqlite").string();
  make_private_file(data_dir, cookie_file);
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The web context keeps its own reference to the data manager.
  g_object_unref(dm);

  // Has to be set before the first web process starts, so before any window is created. Without
  // the extension the windows still open, but their pages cannot call the shell.
  if (auto dir = extension_dir()) {
    webkit_web_context_set_web_extensions_directory(impl->web_ctx, dir->c_str());
  } else {
    std::cerr << "[shell] расширение веб-процесса не найдено: мост страницы недоступен" << std::endl;
  }

  // Between the context and the windows: the first page already loads from the app scheme. Schemes
  // added on the shell must be there by now, as the list is walked once.
  register_schemes(*impl);

  if (impl->config.default_icon) {
    const IconImage& icon = *impl->config.default_icon;
    // The pixbuf borrows the bytes, so the configured icon has to stay in place while it is in
    // use. A row is width * 4 bytes with no padding, 128 for an icon 32 pixels wide.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             static_cast<int>(icon.width), static_cast<int>(icon.height),
                                             static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }

  // The process lives on with every window hidden; only an explicit exit ends it.
  g_application_hold(G_APPLICATION(impl->app));
  for (const WindowConfig& wc : impl->config.windows)
    if (wc.create) impl->create_window(wc);
  // The configured windows exist by now, so the handler can show them or set the menu. If it did
  // set one, the next line finds the bar packed and does nothing.
  if (impl->setup_handler) impl->setup_handler();
  if (GtkWindowEntry* main = impl->find("main")) impl->install_menu(*main);
}

}  // namespace

// ---- GtkShell ------------------------------------------------------------------------------

GtkShell::GtkShell(std::string app_id) : m(std::make_unique<Impl>()) {
  m->self = this;
  m->app_id = std::move(app_id);
  // Until startup sets it again, the constructing thread counts as the UI thread.
  m->ui_thread = std::this_thread::get_id();
  // An empty variable counts as unset. If the file cannot be opened, report stays null and the
  // shell runs without reporting.
  if (const char* path = std::getenv("MORVEX_E2E_REPORT"); path && *path) m->report = open_e2e_report(path);
}

GtkShell::~GtkShell() {
  if (m->bus) g_object_unref(m->bus);
  if (m->report) std::fclose(m->report);
}

// These setters take no lock and the UI thread reads what they store, so call them before run.
void GtkShell::add_plugin(Plugin plugin) { m->plugins.insert(plugin); }
void GtkShell::on_window_event(std::function<void(WindowEvent&)> handler) { m->window_handler = std::move(handler); }
void GtkShell::on_setup(std::function<void()> handler) { m->setup_handler = std::move(handler); }
void GtkShell::on_command(std::function<void(Call)> handler) { m->command_handler = std::move(handler); }

// Blocks until the loop ends. A requested exit decides the result: exit(3) returns the value 3,
// while a loop status of 1 that nobody asked for becomes an error.
Result<int> GtkShell::run(AppConfig config, int argc, char** argv) {
  m->config = std::move(config);
  // Without the open flag, links given on the command line would not arrive in on_open.
  m->app = gtk_application_new(m->app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
  if (!m->app) return make_error(fmt::format("invalid application id {}", m->app_id));
  g_signal_connect(m->app, "startup", G_CALLBACK(on_startup), m.get());
  g_signal_connect(m->app, "activate", G_CALLBACK(on_activate), m.get());
  g_signal_connect(m->app, "open", G_CALLBACK(on_open), m.get());
  const int rc = g_application_run(G_APPLICATION(m->app), argc, argv);
  if (m->restart_requested) release_bus_name(m->bus, m->app_id);
  if (m->exit_requested) return m->exit_status;
  if (rc != 0) return make_error(fmt::format("the event loop ended with status {}", rc));
  return 0;
}

std::string GtkShell::name() const {
  return fmt::format("GTK {}.{} + WebKitGTK {}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                     webkit_get_major_version(), webkit_get_minor_version());
}

std::optional<std::filesystem::path> GtkShell::local_data_root() const { return xdg_data_root(); }

void GtkShell::run_on_ui(std::function<void()> fn) { post_to_ui(std::move(fn)); }

// The name and the payload are copied, since the caller's may be gone when a posted call runs. On
// the UI thread delivery is immediate, so such an event can overtake one posted earlier from
// another thread.
void GtkShell::emit(std::string_view event, const Json& payload) {
  auto fn = [impl = m.get(), event = std::string(event), payload] {
    for (auto& [label, w] : impl->windows) impl->deliver_event(w, event, payload);
  };
  if (m->on_ui()) fn(); else post_to_ui(fn);
}

// The label is looked up when the function runs; if the window has closed by then, the event is
// dropped.
void GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto fn = [impl = m.get(), label = std::string(label), event = std::string(event), payload] {
    if (GtkWindowEntry* w = impl->find(label)) impl->deliver_event(*w, event, payload);
  };
  if (m->on_ui()) fn(); else post_to_ui(fn);
}

// From another thread the answer tells only how things stood when the UI thread looked.
bool GtkShell::has_window(std::string_view label) const {
  bool found = false;
  m->ui_sync([&] { found = m->find(label) != nullptr; });
  return found;
}

// False means that no window has the label; a window already visible still gives true.
bool GtkShell::show_window(std::string_view label) {
  bool ok = false;
  m->ui_sync([&] {
    if (GtkWindowEntry* w = m->find(label)) {
      gtk_widget_show(GTK_WIDGET(w->window));
      ok = true;
    }
  });
  return ok;
}

// A hidden window keeps its entry, its page and its listeners, so events still reach it.
bool GtkShell::hide_window(std::string_view label) {
  bool ok = false;
  m->ui_sync([&] {
    if (GtkWindowEntry* w = m->find(label)) {
      gtk_widget_hide(GTK_WIDGET(w->window));
      ok = true;
    }
  });
  return ok;
}

// True means that the window manager was asked, not that the window is already back.
bool GtkShell::unminimize_window(std::string_view label) {
  bool ok = false;
  m->ui_sync([&] {
    if (GtkWindowEntry* w = m->find(label)) {
      gtk_window_deiconify(w->window);
      ok = true;
    }
  });
  return ok;
}

bool GtkShell::focus_window(std::string_view label) {
  bool ok = false;
  m->ui_sync([&] {
    if (GtkWindowEntry* w = m->find(label)) {
      gtk_window_present(w->window);
      ok = true;
    }
  });
  return ok;
}

// The prefix "chat-" closes "chat-1" but not "main", and an empty prefix closes them all.
// Destroying sends no delete-event, so the handler gets Destroyed without a CloseRequested it
// could prevent.
void GtkShell::close_windows_with_prefix(std::string_view prefix) {
  m->ui_sync([&] {
    // Collected first, because destroying a window runs on_destroy, which erases from the map
    // being walked.
    std::vector<GtkWindow*> doomed;
    for (auto& [label, w] : m->windows)
      if (std::string_view(label).starts_with(prefix)) doomed.push_back(w.window);
    for (GtkWindow* w : doomed) gtk_widget_destroy(GTK_WIDGET(w));
  });
}

// Having no tray, or one with another id, gives the value false and not an error.
Result<bool> GtkShell::set_tray_tooltip(std::string_view tray_id, std::string_view tooltip) {
  bool ok = false;
  m->ui_sync([&] {
    if (m->tray && m->tray->id() == tray_id) {
      m->tray->set_tooltip(tooltip);
      ok = true;
    }
  });
  return ok;
}

namespace {
// Sends to the main window's page under the id that page chose. True from send means the message
// was posted, not that the page has received it.
class GtkChannel : public IpcChannel {
 public:
  GtkChannel(GtkShell::Impl* impl, uint64_t id, uint64_t page) : m_impl(impl), m_id(id), m_page(page) {}
  bool send(const Json& message) override {
    if (m_impl->main_page.load() != m_page) return false;  // the page that made the channel is gone
    // The page may change between posting and running, so the function compares again. It captures
    // copies and not this, because the channel may be released first.
    post_to_ui([impl = m_impl, id = m_id, page = m_page, message] {
      GtkWindowEntry* w = impl->find("main");
      if (!w || w->page != page) return;  // the page that made the channel is gone
      impl->eval_in_main_frame(*w, fmt::format("window.__MORVEX__&&window.__MORVEX__.__channelMessage({},{});", id,
                                               json_for_js(message)));
    });
    return true;
  }

 private:
  GtkShell::Impl* m_impl;
  uint64_t m_id;
  uint64_t m_page;
};
}  // namespace

// Accepts only a stamped reference such as {"__morvexChannel": 7, "__morvexPage": 3}; anything
// else gives null. handle_ipc writes the page number over whatever the page sent in a top-level
// argument.
std::shared_ptr<IpcChannel> GtkShell::channel(const Json& reference) {
  if (!reference.is_object()) return nullptr;
  auto it = reference.find("__morvexChannel");
  auto page = reference.find("__morvexPage");
  if (it == reference.end() || !it->is_number_unsigned() || page == reference.end() || !page->is_number_unsigned())
    return nullptr;
  return std::make_shared<GtkChannel>(m.get(), it->get<uint64_t>(), page->get<uint64_t>());
}

// The status is stored before quitting, because run reads it once the loop has ended and prefers
// it to the loop's own. If called again before that, the last status counts.
void GtkShell::exit(int status) {
  auto fn = [impl = m.get(), status] {
    impl->exit_status = status;
    impl->exit_requested = true;
    if (impl->app) g_application_quit(G_APPLICATION(impl->app));
  };
  if (m->on_ui()) fn(); else post_to_ui(fn);
}

// The old tray is replaced only when the new one was made; on failure it stays and the error is
// returned.
Status GtkShell::create_tray(TrayIcon tray) {
  Status st = ok_status();
  m->ui_sync([&] {
    auto made = make_gtk_tray(std::move(tray), m->app_id);
    if (!made) {
      st = std::move(made).error();
      return;
    }
    m->tray = std::move(made).value();
  });
  return st;
}

Status GtkShell::set_app_menu(std::vector<Menu> menus) {
  Status st = ok_status();
  m->ui_sync([&] {
    // Built before the old bar is touched, so a menu that cannot be made leaves the present one in
    // place.
    auto bar = make_menubar(*m, menus);
    if (!bar) {
      st = std::move(bar).error();
      return;
    }
    if (m->menubar) {
      // Destroying takes the bar out of its box, and the unref gives back the reference this
      // object held.
      gtk_widget_destroy(m->menubar);
      g_object_unref(m->menubar);
    }
    // Sinking the floating reference makes the bar ours, so it stays alive unpacked until a main
    // window exists to hold it.
    m->menubar = GTK_WIDGET(g_object_ref_sink(*bar));
    m->menubar_packed = false;
    // On Linux the application menu is the menu bar of the main window.
    if (GtkWindowEntry* w = m->find("main")) m->install_menu(*w);
  });
  return st;
}

}  // namespace mvx::shell
