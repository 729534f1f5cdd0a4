// The restart the page asks for: the event loop ends, the application's name on the session bus
// is given up, and the program's caller starts the same program again in this process; the new
// image reaps the children the old one left.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "platform/shell/gtk/gtk_shell_impl.h"

namespace mvx::shell {

// Children left by the image this process ran before a restart (its web and network
// processes, which end once their connection to it is gone) are reaped when they end, so that
// none stays behind as a zombie for the life of the process. A fresh launch has none.
void reap_inherited_children() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    g_child_watch_add(static_cast<GPid>(pid), [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  }
  ::closedir(proc);
}

// Gives up the application's name on the session bus and waits for the bus's answer, so that
// a process started right after (the same program again) becomes the primary instance instead
// of handing its launch to this one. GLib gives the name up as the loop ends but does not wait;
// on the same connection this answer comes after that. At most 2 s; a failure is only logged.
void release_bus_name(GDBusConnection* bus, const std::string& name) {
  if (!bus) return;
  GError* err = nullptr;
  GVariant* ret = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (ret) {
    g_variant_unref(ret);
  } else {
    std::cerr << "[shell] имя приложения на шине сессии не освобождено: " << (err ? err->message : "нет ответа")
              << std::endl;
  }
  if (err) g_error_free(err);
}

void GtkShell::request_restart() {
  // Posted even on the UI thread: what was posted before (the page's answer) goes first.
  post_to_ui([impl = m.get()] {
    impl->restart_requested = true;
    impl->exit_status = 0;
    impl->exit_requested = true;
    if (impl->app) g_application_quit(G_APPLICATION(impl->app));
  });
}

bool GtkShell::restart_requested() const { return m->restart_requested; }

}  // namespace mvx::shell
