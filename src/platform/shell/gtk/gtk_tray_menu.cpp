// The tray icon and the menus of the GTK shell.
//
// The tray is an AppIndicator (StatusNotifierItem) when the desktop has a host for it. Such
// hosts open the menu on a left click and the indicator API reports no clicks, so there
// the middle click ("secondary activate") stands in for the left click and opens the
// window. Without a host, the indicator falls back to our own GtkStatusIcon on an XEmbed
// tray, which reports real button events: a left-button release goes to the icon handler,
// the right button opens the menu. With no tray at all the process still starts.
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/shell/gtk/gtk_shell_impl.h"

// Builds GTK menus from Menu descriptions and gives each entry that is not a separator a small
// heap slot telling its activation callback what to do. Tray items pass their id to the handler
// kept in the tray's spec, while menu bar items act on the shell directly. make_gtk_tray runs
// init, which builds the menu, then the icon, then the indicator. MvxIndicator exists to override
// fallback and unfallback; both overrides find the IndicatorTray through a pointer stored on the
// indicator object, then create or release the status icon.
G_BEGIN_DECLS
struct MvxIndicator {
  // GObject needs the parent instance as the first member, so that a pointer to this struct also
  // works as an AppIndicator pointer.
  AppIndicator parent;
};
struct MvxIndicatorClass {
  AppIndicatorClass parent_class;
};
GType mvx_indicator_get_type();
G_END_DECLS

namespace mvx::shell {
namespace {

class IndicatorTray;

// What one tray item needs when it is activated. The handler is borrowed, so the std::function
// must stay at the same address while the item can fire; the id is the slot's own copy.
struct MenuSlot {
  std::function<void(std::string_view)>* handler;
  std::string id;
};

// Runs when the signal closure goes away, so a slot lives as long as the connection that uses it.
void free_menu_slot(gpointer data, GClosure*) { delete static_cast<MenuSlot*>(data); }

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* slot = static_cast<MenuSlot*>(data);
  if (slot->handler && *slot->handler) (*slot->handler)(slot->id);
}

// A popup menu of action items and separators.
Result<GtkWidget*> make_action_menu(const Menu& menu, std::function<void(std::string_view)>* handler) {
  GtkWidget* m = gtk_menu_new();
  for (const MenuItem& item : menu.items) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Action:
        if (item.id.empty() || item.caption.empty()) {
          // Items appended so far are children of the menu and are destroyed with it, which also
          // frees their slots.
          gtk_widget_destroy(m);
          return make_error("a tray menu item needs an id and a caption");
        }
        w = gtk_menu_item_new_with_label(item.caption.c_str());
        g_signal_connect_data(w, "activate", G_CALLBACK(on_menu_item), new MenuSlot{handler, item.id},
                              free_menu_slot, GConnectFlags(0));
        break;
      case MenuItem::Kind::Standard:
        gtk_widget_destroy(m);
        return make_error("standard items belong to the application menu");
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  // New menu items are hidden, so without this call the popup would come up empty.
  gtk_widget_show_all(m);
  return m;
}

// Wraps tightly packed RGBA pixels with 8 bits per channel. The row stride is width * 4, so a 32 x
// 32 icon has 128-byte rows and needs 4096 bytes in rgba. g_bytes_new copies them, so the pixbuf
// does not depend on the icon afterwards.
GdkPixbuf* pixbuf_of(const IconImage& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

class IndicatorTray : public GtkTray {
 public:
  explicit IndicatorTray(TrayIcon spec) : m_spec(std::move(spec)) {}
  ~IndicatorTray() override {
    if (m_indicator) g_object_unref(m_indicator);
  }

  Status init(const std::string& app_id) {
    auto menu = make_action_menu(m_spec.menu, &m_spec.on_menu_event);
    if (!menu) return std::move(menu).error();
    m_menu = *menu;

    std::string icon_name = "mail-unread";
    std::string theme_path;
    if (m_spec.icon) {
      m_pixbuf = pixbuf_of(*m_spec.icon);
      // The indicator takes icons by name: keep a copy where its theme path points.
      std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / app_id / "tray";
      std::error_code ec;
      // The return value is false for a directory that already exists, so success is judged by ec
      // instead.
      std::filesystem::create_directories(dir, ec);
      const std::string file = (dir / "morvex-tray.png").string();
      // Only a copy that was really written changes the name and the theme path; otherwise the
      // icon stays mail-unread from the desktop's theme.
      if (!ec && gdk_pixbuf_save(m_pixbuf, file.c_str(), "png", nullptr, nullptr)) {
        (void)g_chmod(file.c_str(), 0600);
        icon_name = "morvex-tray";
        theme_path = dir.string();
      }
    }
    // Created from the subclass type, because app_indicator_new would give a plain AppIndicator
    // without the fallback overrides.
    m_indicator = APP_INDICATOR(g_object_new(mvx_indicator_get_type(), "id", m_spec.id.c_str(), "category",
                                             "Communications", nullptr));
    if (!m_indicator) return make_error("the tray indicator could not be created");
    // tray_of reads this back in the fallback overrides; until it is set they find no tray and
    // make no icon.
    g_object_set_data(G_OBJECT(m_indicator), "mvx-tray", this);
    if (!theme_path.empty()) app_indicator_set_icon_theme_path(m_indicator, theme_path.c_str());
    app_indicator_set_icon_full(m_indicator, icon_name.c_str(), m_spec.tooltip.c_str());
    app_indicator_set_title(m_indicator, m_spec.tooltip.c_str());
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
    // Middle click on a StatusNotifier host: the nearest thing to a left click there.
    GList* children = gtk_container_get_children(GTK_CONTAINER(m_menu));
    // The first entry that is not a separator becomes the target, so item order decides what a
    // middle click does: for separator, open, quit it is open. A menu with no such entry gets no
    // target.
    for (GList* l = children; l; l = l->next) {
      if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data)) {
        app_indicator_set_secondary_activate_target(m_indicator, GTK_WIDGET(l->data));
        break;
      }
    }
    g_list_free(children);
    // A new indicator is passive and not shown, so it is activated only once its icon, title and
    // menu are in place.
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    return ok_status();
  }

  const std::string& id() const override { return m_spec.id; }
  // The text is also kept in m_spec, so a status icon made later by make_status_icon starts with
  // it.
  void set_tooltip(std::string_view text) override {
    m_spec.tooltip = std::string(text);
    if (m_indicator) app_indicator_set_title(m_indicator, m_spec.tooltip.c_str());
    if (m_status) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_tooltip_text(m_status, m_spec.tooltip.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }

  // The fallback icon when no StatusNotifier host is there.
  GtkStatusIcon* make_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    m_status = m_pixbuf ? gtk_status_icon_new_from_pixbuf(m_pixbuf) : gtk_status_icon_new_from_icon_name("mail-unread");
    gtk_status_icon_set_tooltip_text(m_status, m_spec.tooltip.c_str());
    gtk_status_icon_set_title(m_status, m_spec.tooltip.c_str());
    gtk_status_icon_set_visible(m_status, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(m_status, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(m_status, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(m_status, "popup-menu", G_CALLBACK(on_popup), this);
    // The new reference goes to the indicator, which gives it back through drop_status_icon;
    // m_status only borrows it.
    return m_status;
  }
  void drop_status_icon(GtkStatusIcon* icon) {
    // Cleared so that set_tooltip cannot touch the icon after its reference is dropped.
    if (icon == m_status) m_status = nullptr;
    if (icon) g_object_unref(icon);
  }

 private:
  // Translates a GDK event for the icon handler. Button 1 is left, 3 is right and any other number
  // counts as middle. Only a release maps to Up, so a double press arrives as DoubleClick with
  // state Down.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    TrayIconEvent te;
    te.kind = ev->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
    te.button = ev->button == 1 ? MouseButton::Left : ev->button == 3 ? MouseButton::Right : MouseButton::Middle;
    te.state = ev->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down;
    if (te.button == MouseButton::Left && te.state == MouseButtonState::Up && self->m_spec.menu_on_left_click) {
      // The release opens the menu instead of reaching the icon handler, which has already been
      // given the matching press as Down.
      gtk_menu_popup_at_pointer(GTK_MENU(self->m_menu), reinterpret_cast<GdkEvent*>(ev));
      return TRUE;
    }
    if (self->m_spec.on_icon_event) self->m_spec.on_icon_event(te);
    // FALSE lets GTK continue with its own handling, which turns a right press into the popup-menu
    // signal served by on_popup.
    return FALSE;
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    gtk_menu_popup_at_pointer(GTK_MENU(self->m_menu), nullptr);
  }

  TrayIcon m_spec;
  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_menu = nullptr;
  GdkPixbuf* m_pixbuf = nullptr;
  GtkStatusIcon* m_status = nullptr;
};

IndicatorTray* tray_of(AppIndicator* ind) {
  return static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(ind), "mvx-tray"));
}

}  // namespace
}  // namespace mvx::shell

// Defines mvx_indicator_get_type and finds the init functions below by name. It stands outside the
// namespace so that it matches the declaration at the top.
G_DEFINE_TYPE(MvxIndicator, mvx_indicator, APP_INDICATOR_TYPE)

static GtkStatusIcon* mvx_indicator_fallback(AppIndicator* ind) {
  auto* tray = mvx::shell::tray_of(ind);
  return tray ? tray->make_status_icon() : nullptr;
}
static void mvx_indicator_unfallback(AppIndicator* ind, GtkStatusIcon* icon) {
  if (auto* tray = mvx::shell::tray_of(ind)) tray->drop_status_icon(icon);
}
static void mvx_indicator_class_init(MvxIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = mvx_indicator_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = mvx_indicator_unfallback;
}
static void mvx_indicator_init(MvxIndicator*) {}

namespace mvx::shell {

// The tray is on the heap before init runs because init hands out its address to the menu slots
// and the indicator. Moving the unique_ptr afterwards leaves that address unchanged.
Result<std::unique_ptr<GtkTray>> make_gtk_tray(TrayIcon spec, const std::string& app_id) {
  auto tray = std::make_unique<IndicatorTray>(std::move(spec));
  MVX_TRY(tray->init(app_id));
  return std::unique_ptr<GtkTray>(std::move(tray));
}

// ---- the application menu -------------------------------------------------------------

namespace {

struct StdSlot {
  GtkShell::Impl* impl;
  StandardMenuItem item;
};
void free_std_slot(gpointer data, GClosure*) { delete static_cast<StdSlot*>(data); }

const char* standard_caption(StandardMenuItem item) {
  switch (item) {
    case StandardMenuItem::About: return "О программе";
    case StandardMenuItem::Hide: return "Скрыть";
    case StandardMenuItem::HideOthers: return "Скрыть остальные";
    case StandardMenuItem::ShowAll: return "Показать все";
    case StandardMenuItem::Quit: return "Завершить";
    case StandardMenuItem::Undo: return "Отменить";
    case StandardMenuItem::Redo: return "Повторить";
    case StandardMenuItem::Cut: return "Вырезать";
    case StandardMenuItem::Copy: return "Копировать";
    case StandardMenuItem::Paste: return "Вставить";
    case StandardMenuItem::SelectAll: return "Выделить всё";
    case StandardMenuItem::Minimize: return "Свернуть";
    case StandardMenuItem::CloseWindow: return "Закрыть окно";
  }
  return "";
}

// Sends the command to the active window's web view, or to the window labelled main when none of
// ours is active. Without a window or a view it does nothing.
void editing(GtkShell::Impl* impl, const char* command) {
  GtkWindowEntry* w = nullptr;
  for (auto& [label, e] : impl->windows)
    if (gtk_window_is_active(e.window)) w = &e;
  if (!w) w = impl->find("main");
  if (w && w->view) webkit_web_view_execute_editing_command(w->view, command);
}

// Null when no window is active and there is no main window, so callers must allow for it.
GtkWindow* active_window(GtkShell::Impl* impl) {
  for (auto& [label, e] : impl->windows)
    if (gtk_window_is_active(e.window)) return e.window;
  GtkWindowEntry* main = impl->find("main");
  return main ? main->window : nullptr;
}

void on_standard(GtkMenuItem*, gpointer data) {
  auto* slot = static_cast<StdSlot*>(data);
  GtkShell::Impl* impl = slot->impl;
  switch (slot->item) {
    case StandardMenuItem::About: {
      GtkWidget* dlg = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), impl->config.product_name.c_str());
      gtk_window_set_transient_for(GTK_WINDOW(dlg), active_window(impl));
      // Runs a nested main loop until the user answers, so other events are still handled
      // meanwhile. It does not destroy the dialog, hence the next call.
      gtk_dialog_run(GTK_DIALOG(dlg));
      gtk_widget_destroy(dlg);
      break;
    }
    case StandardMenuItem::Hide:
      for (auto& [label, e] : impl->windows) gtk_widget_hide(GTK_WIDGET(e.window));
      break;
    case StandardMenuItem::HideOthers:
      break;  // other applications' windows are not ours to hide here
    case StandardMenuItem::ShowAll:
      for (auto& [label, e] : impl->windows) gtk_widget_show(GTK_WIDGET(e.window));
      break;
    case StandardMenuItem::Quit:
      impl->self->exit(0);
      break;
    case StandardMenuItem::Undo: editing(impl, WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardMenuItem::Redo: editing(impl, WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardMenuItem::Cut: editing(impl, WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardMenuItem::Copy: editing(impl, WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardMenuItem::Paste: editing(impl, WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardMenuItem::SelectAll: editing(impl, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardMenuItem::Minimize:
      if (GtkWindow* w = active_window(impl)) gtk_window_iconify(w);
      break;
    case StandardMenuItem::CloseWindow:
      // Asks for the close as the title bar button would, so a delete-event handler can still
      // refuse it.
      if (GtkWindow* w = active_window(impl)) gtk_window_close(w);
      break;
  }
}

}  // namespace

// Accepts only separators and standard items, since there is no callback to receive an action id.
// Each slot borrows impl, which must outlive the bar. The widgets are returned without being
// shown.
Result<GtkWidget*> make_menubar(GtkShell::Impl& impl, const std::vector<Menu>& menus) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Menu& menu : menus) {
    if (menu.caption.empty()) {
      gtk_widget_destroy(bar);
      return make_error("a menu needs a caption");
    }
    GtkWidget* top = gtk_menu_item_new_with_label(menu.caption.c_str());
    GtkWidget* sub = gtk_menu_new();
    for (const MenuItem& item : menu.items) {
      GtkWidget* w = nullptr;
      if (item.kind == MenuItem::Kind::Separator) {
        w = gtk_separator_menu_item_new();
      } else if (item.kind == MenuItem::Kind::Standard) {
        // The item's own caption wins; a Copy item with an empty one is labelled "Копировать".
        const std::string caption = item.caption.empty() ? standard_caption(item.standard) : item.caption;
        w = gtk_menu_item_new_with_label(caption.c_str());
        // Greyed out because on_standard does nothing for this entry.
        if (item.standard == StandardMenuItem::HideOthers) gtk_widget_set_sensitive(w, FALSE);
        g_signal_connect_data(w, "activate", G_CALLBACK(on_standard), new StdSlot{&impl, item.standard},
                              free_std_slot, GConnectFlags(0));
      } else {
        gtk_widget_destroy(bar);
        return make_error(fmt::format("the application menu has no handler for item {}", item.id));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace mvx::shell
