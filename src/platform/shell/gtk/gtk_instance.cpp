// A second launch of the application and the links it brings: GApplication hands both to the
// primary instance, which shows its main window or delivers the links to the page.
#include <cctype>
#include <iostream>

#include "platform/shell/gtk/gtk_shell_impl.h"

namespace mvx::shell {

namespace {

constexpr std::string_view kSelfCheckLinks = "morvex://selfcheck/";

// The scheme and host of a link compare without regard to case.
bool is_selfcheck_link(std::string_view uri) {
  if (uri.size() < kSelfCheckLinks.size()) return false;
  for (std::size_t i = 0; i < kSelfCheckLinks.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kSelfCheckLinks[i]) return false;
  return true;
}

}  // namespace

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (!impl->launched) {
    impl->launched = true;
    return;
  }
  // A second launch without links: bring the main window back.
  if (GtkWindowEntry* w = impl->find("main")) {
    gtk_widget_show(GTK_WIDGET(w->window));
    gtk_window_deiconify(w->window);
    gtk_window_present(w->window);
  }
}

void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  Json batch = Json::array();
  for (gint i = 0; i < n; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri) batch.push_back(std::string(uri));
    g_free(uri);
  }
  // The page's self-check links (reload, bridge probe, restart) are test hooks: they reach the
  // page only while the shell writes its test report, never from a link any web page can open.
  if (!impl->reporting()) {
    Json kept = Json::array();
    for (auto& u : batch)
      if (!is_selfcheck_link(u.get_ref<const std::string&>())) kept.push_back(std::move(u));
    if (kept.size() != batch.size()) std::cerr << "[shell] ссылка самопроверки пропущена" << std::endl;
    batch = std::move(kept);
  }
  if (!impl->launched) {
    impl->launched = true;
    for (const auto& u : batch) impl->launch_links.push_back(u);
  }
  impl->write_report({{"kind", "links"}, {"urls", batch}});
  if (impl->plugins.count(Plugin::DeepLink) && impl->deep_link_handler && !batch.empty())
    impl->deep_link_handler(batch);
}

void GtkShell::listen_deep_links(std::function<void(const Json& urls)> handler) {
  m->deep_link_handler = std::move(handler);
}

}  // namespace mvx::shell
