// The shell's own operations that a page may call as "plugin:<namespace>|<name>", after the
// grant check let the call through. Operations that have no counterpart on this platform
// answer so in plain words.
#include <fmt/format.h>

#include "platform/shell/gtk/gtk_shell_impl.h"
#include "platform/shell/user_files.h"

namespace mvx::shell {

namespace {

// The op comes without its "plugin:" prefix, which is put back here: "window|foo" is answered with
// "plugin:window|foo is not available on this platform".
std::string unsupported(std::string_view op) { return fmt::format("plugin:{} is not available on this platform", op); }

// Only the namespaces tied to an optional plugin are looked up; "window", "event" or "dialog"
// reach the final false and run without being added. A new optional plugin needs its line here, or
// its operations would run even where add_plugin was not called for it.
bool plugin_missing(const GtkShell::Impl& impl, std::string_view ns) {
  if (ns == "opener") return !impl.plugins.count(Plugin::Opener);
  if (ns == "deep-link") return !impl.plugins.count(Plugin::DeepLink);
  if (ns == "notification") return !impl.plugins.count(Plugin::Notification);
  if (ns == "updater") return !impl.plugins.count(Plugin::Updater);
  if (ns == "process") return !impl.plugins.count(Plugin::Process);
  return false;
}

// A non-object, an absent key and a value of another type all give nullopt, so callers have one
// case to refuse. An empty string is still a value: {"url": ""} yields "".
std::optional<std::string> str_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// GTK measures in logical pixels and the page gets them multiplied by the integer scale factor:
// 800x600 at scale 2 is answered as 1600x1200. The outer size is that of the frame the window
// manager draws around the window.
Json size_of(GtkWindow* w, bool outer) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  int width = 0, height = 0;
  if (outer) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // Zeroed because a window that is not realized has no GdkWindow; its outer size is then 0x0
    // instead of whatever was on the stack.
    GdkRectangle r{};
    if (gw) gdk_window_get_frame_extents(gw, &r);
    width = r.width;
    height = r.height;
  } else {
    gtk_window_get_size(w, &width, &height);
  }
  return {{"width", width * scale}, {"height", height * scale}};
}

// Scaled as in size_of: an origin at (100, 50) with scale 2 goes out as (200, 100). Outer is the
// corner of the frame, inner the origin of the GdkWindow on the root window; without a GdkWindow
// both are (0, 0).
Json position_of(GtkWindow* w, bool outer) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  int x = 0, y = 0;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (outer && gw) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    x = r.x;
    y = r.y;
  } else if (gw) {
    gdk_window_get_origin(gw, &x, &y);
  }
  return {{"x", x * scale}, {"y", y * scale}};
}

// The chooser's answer: a token, the name and the size of each chosen file, or null when the
// user cancelled. The page never sees the paths themselves.
void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The data is a heap copy of the shared_ptr made when the dialog was opened. It keeps the Reply
  // alive while the user chooses and is deleted below after either branch.
  auto* reply = static_cast<std::shared_ptr<Reply>*>(data);
  // Cancelling or closing the dialog is an ordinary answer, null, and not a rejection.
  if (response != GTK_RESPONSE_ACCEPT) {
    (*reply)->resolve(nullptr);
  } else {
    Json files = Json::array();
    // The list and its strings belong to the caller; each name is copied into a path before the
    // whole list is freed.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = names; l; l = l->next) {
      const std::filesystem::path path(static_cast<const char*>(l->data));
      std::error_code ec;
      // The error_code overload does not throw for a file that vanished meanwhile, so no exception
      // crosses GTK's C callback; the size is then given as 0.
      const auto size = std::filesystem::file_size(path, ec);
      files.push_back({{"token", picked_files().grant(path)},
                       {"name", path.filename().string()},
                       {"size", ec ? 0 : static_cast<uint64_t>(size)}});
    }
    g_slist_free_full(names, g_free);
    (*reply)->resolve(files);
  }
  // A dialog answers once here, so both the Reply copy and the reference from
  // gtk_file_chooser_native_new end now; the parent window does not own a native dialog.
  delete reply;
  g_object_unref(dialog);
}

bool state_has(GtkWindow* w, GdkWindowState flag) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw && (gdk_window_get_state(gw) & flag) != 0;
}

}  // namespace

// Each matched operation answers the reply and returns. A known namespace with an unknown name
// falls out of its branch to the rejection at the end, so a new operation must return too or it
// runs on into that rejection.
void GtkShell::Impl::run_operation(GtkWindowEntry& w, std::string_view op, const Json& args,
                                   const std::shared_ptr<Reply>& reply) {
  const size_t bar = op.find('|');
  const std::string_view ns = op.substr(0, bar);
  // Without a bar, find gives npos and the whole op is the namespace. The name is set empty apart
  // from that, because npos + 1 wraps to 0 and would repeat the op as its own name.
  const std::string_view name = bar == std::string_view::npos ? std::string_view{} : op.substr(bar + 1);
  if (plugin_missing(*this, ns)) {
    reply->reject(unsupported(op));
    return;
  }
  GtkWindow* win = w.window;

  if (ns == "app") {
    if (name == "name") return reply->resolve(config.product_name);
    if (name == "version") return reply->resolve(config.version);
    if (name == "identifier") return reply->resolve(config.identifier);
    if (name == "shell_version") return reply->resolve(self->name());
    if (name == "bundle_type") return reply->resolve(nullptr);
    if (name == "supports_multiple_windows") return reply->resolve(true);
  } else if (ns == "deep-link" && name == "get_current") {
    // on_open fills launch_links only when links started the process. Nothing here empties the
    // list, so a page that reloads gets the same links again.
    if (launch_links.empty()) return reply->resolve(nullptr);
    return reply->resolve(launch_links);
  } else if (ns == "event") {
    auto event = str_arg(args, "event");
    if (name == "listen") {
      if (!event || event->empty()) return reply->reject("plugin:event|listen needs an event name");
      // The id comes from the shell's counter, but the listener is stored with the calling window,
      // where deliver_event looks for the name and a new page load clears it.
      const uint64_t id = next_listener++;
      w.listeners[id] = *event;
      return reply->resolve(id);
    }
    if (name == "unlisten") {
      // Only the calling window's listeners are searched. An unknown or malformed id is passed
      // over and the answer is null all the same, so unlisten after a page load does not fail.
      if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_unsigned())
        w.listeners.erase(args["eventId"].get<uint64_t>());
      return reply->resolve(nullptr);
    }
    if (name == "emit" || name == "emit_to") {
      if (!event) return reply->reject(fmt::format("plugin:{} needs an event name", op));
      // A missing payload is sent as JSON null, so the delivering script still has its second
      // argument.
      const Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
      if (name == "emit") {
        self->emit(*event, payload);
      } else {
        // The target is a bare label, "main", or an object, {"label": "main"}. A label without a
        // window is not an error: emit_to drops the event and the page still gets null.
        auto target = str_arg(args, "target");
        if (!target && args.is_object() && args.contains("target") && args["target"].is_object())
          target = str_arg(args["target"], "label");
        if (!target) return reply->reject("plugin:event|emit_to needs a target label");
        self->emit_to(*target, *event, payload);
      }
      return reply->resolve(nullptr);
    }
  } else if (ns == "opener") {
    if (name == "open_url") {
      auto url = str_arg(args, "url");
      if (!url) return reply->reject("plugin:opener|open_url needs a url");
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
        // GLib's message is copied before the error that holds it is freed.
        std::string text = err ? err->message : "the URL could not be opened";
        if (err) g_error_free(err);
        return reply->reject(text);
      }
      return reply->resolve(nullptr);
    }
    if (name == "reveal_item_in_dir") {
      // "path" is preferred; otherwise the first entry of "paths" is used and the rest are
      // ignored.
      std::optional<std::string> path = str_arg(args, "path");
      if (!path && args.is_object() && args.contains("paths") && args["paths"].is_array() && !args["paths"].empty() &&
          args["paths"][0].is_string())
        path = args["paths"][0].get<std::string>();
      if (!path) return reply->reject("plugin:opener|reveal_item_in_dir needs a path");
      GFile* file = g_file_new_for_path(path->c_str());
      GFile* parent = g_file_get_parent(file);
      // The root folder has no parent, so "/" opens itself.
      char* uri = g_file_get_uri(parent ? parent : file);
      GError* err = nullptr;
      // Existence is checked first, since opening the folder would succeed even when the file in
      // it is gone. The short circuit then leaves err null, which selects the "does not exist"
      // text below.
      const bool ok = g_file_query_exists(file, nullptr) && g_app_info_launch_default_for_uri(uri, nullptr, &err);
      std::string text = err ? err->message : "the file does not exist";
      if (err) g_error_free(err);
      g_free(uri);
      if (parent) g_object_unref(parent);
      g_object_unref(file);
      return ok ? reply->resolve(nullptr) : reply->reject(text);
    }
  } else if (ns == "dialog" && name == "open") {
    // The toolkit's native chooser: the desktop portal's file chooser where one runs.
    const bool multiple = args.is_object() && args.contains("multiple") && args["multiple"].is_boolean() &&
                          args["multiple"].get<bool>();
    const std::string title = str_arg(args, "title").value_or("Выберите файл");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), win, GTK_FILE_CHOOSER_ACTION_OPEN, "_Открыть", "_Отмена");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The user answers after this function has returned, so the handler gets a copy of the
    // shared_ptr that keeps the call open; on_open_response answers it and deletes the copy.
    g_signal_connect(chooser, "response", G_CALLBACK(on_open_response), new std::shared_ptr<Reply>(reply));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  } else if (ns == "notification") {
    // The desktop is not asked anything here: permission counts as granted, told as a boolean, a
    // string or an object depending on the name called.
    if (name == "is_permission_granted") return reply->resolve(true);
    if (name == "request_permission" || name == "permission_state") return reply->resolve("granted");
    if (name == "check_permissions") return reply->resolve(Json{{"display", "granted"}});
    if (name == "notify" || name == "show") {
      // The fields may sit under "options" or directly in the arguments: {"options": {"title":
      // "Hi"}} and {"title": "Hi"} show the same notification.
      const Json& o = args.is_object() && args.contains("options") ? args["options"] : args;
      auto title = str_arg(o, "title");
      if (!title) return reply->reject(fmt::format("plugin:{} needs a title", op));
      GNotification* n = g_notification_new(title->c_str());
      if (auto body = str_arg(o, "body")) g_notification_set_body(n, body->c_str());
      // With a null id a later notification does not replace this one.
      g_application_send_notification(G_APPLICATION(app), nullptr, n);
      g_object_unref(n);
      return reply->resolve(nullptr);
    }
  } else if (ns == "process" && name == "restart") {
    // The page gets its answer before the loop ends; the process then starts again.
    reply->resolve(nullptr);
    // request_restart posts its work just as the reply is posted, and posted functions run in
    // order, so resolve has to stay before it.
    return self->request_restart();
  } else if (ns == "updater") {
    // Reached only when the updater plugin was added; otherwise plugin_missing has already led to
    // a refusal.
    return reply->reject("обновление приложения на этой платформе пока не поддерживается");
  } else if (ns == "webview") {
    if (name == "internal_toggle_devtools") return reply->reject("developer tools are not part of this build");
    // A window holds one web view under its own label, so this list equals that of
    // get_all_windows.
    if (name == "get_all_webviews") {
      Json labels = Json::array();
      for (auto& [label, e] : windows) labels.push_back(label);
      return reply->resolve(labels);
    }
    // This is the view's own area, without the menu bar packed above it, so in the main window it
    // can be lower than inner_size.
    if (name == "webview_size") {
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.view));
      return reply->resolve(Json{{"width", a.width * s}, {"height", a.height * s}});
    }
    if (name == "webview_position") {
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.view));
      return reply->resolve(Json{{"x", a.x * s}, {"y", a.y * s}});
    }
  } else if (ns == "window") {
    // GTK gives null for a window without a title, and a JSON string cannot be made from a null
    // pointer.
    if (name == "title") return reply->resolve(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (name == "is_visible") return reply->resolve(gtk_widget_get_visible(GTK_WIDGET(win)) == TRUE);
    if (name == "is_focused") return reply->resolve(gtk_window_is_active(win) == TRUE);
    if (name == "is_maximized") return reply->resolve(gtk_window_is_maximized(win) == TRUE);
    // Read from the entry, where on_window_state keeps the last iconified state GDK reported.
    if (name == "is_minimized") return reply->resolve(w.minimized);
    if (name == "is_fullscreen") return reply->resolve(state_has(win, GDK_WINDOW_STATE_FULLSCREEN));
    if (name == "is_resizable") return reply->resolve(gtk_window_get_resizable(win) == TRUE);
    if (name == "is_decorated") return reply->resolve(gtk_window_get_decorated(win) == TRUE);
    if (name == "is_closable") return reply->resolve(gtk_window_get_deletable(win) == TRUE);
    if (name == "is_maximizable" || name == "is_minimizable" || name == "is_enabled") return reply->resolve(true);
    if (name == "is_always_on_top") return reply->resolve(state_has(win, GDK_WINDOW_STATE_ABOVE));
    if (name == "inner_size") return reply->resolve(size_of(win, false));
    if (name == "outer_size") return reply->resolve(size_of(win, true));
    if (name == "inner_position") return reply->resolve(position_of(win, false));
    if (name == "outer_position") return reply->resolve(position_of(win, true));
    // GTK 3 reports a whole number, so a fractional desktop scale does not show here.
    if (name == "scale_factor") return reply->resolve(gtk_widget_get_scale_factor(GTK_WIDGET(win)));
    if (name == "theme") {
      // g_object_get writes a gboolean, which is an int, through this pointer; a C++ bool would be
      // too small for it.
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return reply->resolve(dark ? "dark" : "light");
    }
    if (name == "get_all_windows") {
      Json labels = Json::array();
      for (auto& [label, e] : windows) labels.push_back(label);
      return reply->resolve(labels);
    }
    if (name == "set_focus") {
      gtk_window_present(win);
      return reply->resolve(nullptr);
    }
    if (name == "set_badge_count") return reply->resolve(nullptr);  // no badge on this platform's windows
    if (name == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win); else gtk_window_maximize(win);
      return reply->resolve(nullptr);
    }
    if (name == "start_dragging") {
      // The page's call carries no coordinates, so the drag starts from where the pointer is now,
      // as if button 1 had just been pressed there.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(win)));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      return reply->resolve(nullptr);
    }
    if (name == "cursor_position") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(win)));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      return reply->resolve(Json{{"x", x}, {"y", y}});
    }
  }
  reply->reject(unsupported(op));
}

// ---- files handed to the system ------------------------------------------------------------

namespace {

// Shared by open_path and reveal_path, so both report a failed launch with GLib's own message when
// there is one.
Status launch_uri(const char* uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    std::string text = err ? err->message : "no application opens this file";
    if (err) g_error_free(err);
    return make_error(std::move(text));
  }
  return ok_status();
}

}  // namespace

Status GtkShell::open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  // The check gives a plain message before any application is started. The status is kept in a
  // variable because the URI and the GFile still have to be released.
  Status st = g_file_query_exists(file, nullptr) ? launch_uri(uri) : Status(make_error("the file does not exist"));
  g_free(uri);
  g_object_unref(file);
  return st;
}

// Asks the file manager to show the file selected (org.freedesktop.FileManager1, which the
// desktop portal's OpenDirectory also uses); without one, opens the folder.
Status GtkShell::reveal_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  if (!g_file_query_exists(file, nullptr)) {
    g_object_unref(file);
    return make_error("the file does not exist");
  }
  char* uri = g_file_get_uri(file);
  bool shown = false;
  // Having no session bus is not an error: shown stays false and the folder is opened below.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // The null pointer ends the array for the "^as" format.
    const char* uris[] = {uri, nullptr};
    // Waits up to 5000 ms on the calling thread. The error is not asked for, because whatever went
    // wrong leads to the same fallback.
    GVariant* ret = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (ret) {
      shown = true;
      g_variant_unref(ret);
    }
    g_object_unref(bus);
  }
  Status st = ok_status();
  // Only this path can turn st into an error; a file manager that answered leaves it ok.
  if (!shown) {
    GFile* parent = g_file_get_parent(file);
    char* parent_uri = g_file_get_uri(parent ? parent : file);
    st = launch_uri(parent_uri);
    g_free(parent_uri);
    if (parent) g_object_unref(parent);
  }
  g_free(uri);
  g_object_unref(file);
  return st;
}

}  // namespace mvx::shell
