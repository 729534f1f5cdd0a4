/*
 * Prepares the running shell in setup_app and clears the plain copies of opened files both at
 * start and at exit. A failed application menu is the one error setup_app returns, and run() then
 * ends the process with status 101.
 */
#include "main/setup_hook.h"

#include <iostream>

#include "app/app_handle.h"
#include "app/deep_links.h"
#include "main/main_window.h"
#include "app/panic_log.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "session/storelock.h"

namespace mvx::app {

Status setup_app(AppHandle& app, std::optional<shell::IconImage> tray_icon) {
  AppHandle* handle = &app;
  // Installed first, so that a panic in the later steps is already covered; the data directory is
  // looked up when the hook asks for it.
  install_panic_hook([handle] { return handle->data_dir(); });

  (void)session::storelock::held_now(app.data_dir());
  session::neighbours::remove_opened_files();  // what the last run handed to the system to open

  app.shell().listen_deep_links([handle](const shell::Json& urls) { on_deep_link_urls(*handle, urls); });

  if (Status tray = setup_tray(app, tray_icon); !tray.ok())
    std::cout << "[tray] не удалось создать иконку трея: " << tray.error().message << std::endl;

  MVX_TRY(app.shell().set_app_menu(app_menu()));
  return ok_status();
}

void purge_opened_copies(AppHandle& app) {
  session::neighbours::remove_opened_files();
  if (auto user = session::current_user_id(app.state()))
    session::neighbours::clean_open_temp(session::neighbours::mail_attach_dir(app.data_dir(), *user));
}

}  // namespace mvx::app
