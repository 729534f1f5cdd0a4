// A real WebKitGTK page for the SCORM end-to-end test: a window whose web context serves the
// "scorm" scheme with serve_scorm_request (hooked up as the shell does it: registered secure,
// every answer handed back unchanged), loading a wrapper page. A script at the start of the top
// frame turns the page's "scorm-complete" event into the title, which is printed when it comes.
//
//   scorm_player_page ROOT URL [SECONDS]   → exit 0 and "complete:<value>" on standard output,
//                                            1 when the time runs out
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apps/scorm.h"

namespace {

std::filesystem::path g_root;
int g_status = 1;

void on_scorm(WebKitURISchemeRequest* rq, gpointer) {
  mvx::shell::SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(rq);
  const char* path = webkit_uri_scheme_request_get_path(rq);
  req.path = path ? path : "";
  auto r = mvx::apps::serve_scorm_request(g_root, req);
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* rs = webkit_uri_scheme_response_new(in, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(rs, static_cast<guint>(r.status), nullptr);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(rs, r.mime.c_str());
  webkit_uri_scheme_request_finish_with_response(rq, rs);
  g_object_unref(rs);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* t = webkit_web_view_get_title(view);
  if (!t || std::string(t).rfind("complete:", 0) != 0) return;
  std::printf("%s\n", t);
  std::fflush(stdout);
  g_status = 0;
  gtk_main_quit();
}

gboolean on_timeout(gpointer) {
  std::fprintf(stderr, "no scorm-complete in time\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_root = argv[1];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(ctx, "scorm", on_scorm, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "scorm");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      "window.addEventListener('scorm-complete', function (e) { document.title = 'complete:' + e.detail.value; });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_timeout_add_seconds(static_cast<guint>(seconds), on_timeout, nullptr);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
  gtk_main();
  return g_status;
}
