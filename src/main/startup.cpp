#include "main/startup.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "main/app_commands.h"
#include "app/app_context.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/assets/asset_table.h"
#include "app/dispatcher.h"
#include "app/error_mappers.h"
#include "main/main_window.h"
#include "app/panic_log.h"
#include "app/process_restart.h"
#include "main/setup_hook.h"
#include "platform/shell/gtk/gtk_shell.h"

namespace mvx::app {

int run(int argc, char** argv) {
  // 1. The TLS stack's crypto provider (OpenSSL through curl), process-wide. A second
  //    initialisation is harmless; the result is not looked at.
  (void)curl_global_init(CURL_GLOBAL_DEFAULT);

  // 2. Open-files limit.
  raise_fd_limit();

  //    The application's folders are its own: 0700, before anything is written into them.
  make_local_folders_private(local_folders());

  // 3. The shell (its builder methods run until step 9). It lives as long as the process.
  auto* gtk = new shell::GtkShell(std::string(kBundleId));

  // 4. Custom scheme.
  gtk->register_uri_scheme("scorm", serve_scorm_request);

  // 5. Plug-ins, in this order.
  gtk->add_plugin(shell::Plugin::Opener);
  gtk->add_plugin(shell::Plugin::DeepLink);
  gtk->add_plugin(shell::Plugin::Notification);
  gtk->add_plugin(shell::Plugin::Updater);
  gtk->add_plugin(shell::Plugin::Process);

  // 6. The one application state, owned for the life of the process.
  auto* state = new AppState();
  auto* registry = new CommandRegistry();
  register_all_commands(*registry);
  auto* handle = new AppHandle(*gtk, *state, *registry);

  // 7. Handlers: window events, the setup hook, the command dispatcher.
  static std::optional<AppContext> context;
  gtk->on_window_event([handle](shell::WindowEvent& ev) { on_main_window_event(*handle, ev); });
  gtk->on_setup([handle] {
    Status st = setup_app(*handle, context ? context->default_icon : std::nullopt);
    if (st.ok()) return;
    try {
      panic("не удалось настроить приложение: " + st.error().message);
    } catch (const PanicError&) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(101);
  });
  gtk->on_command([handle](shell::Call call) {
    const std::string name = call.command;
    auto reply = call.reply;
    if (!command_dispatcher(*handle, std::move(call))) reply->reject(not_found_error(name));
  });

  // 8. The application context, built on its own thread with an 8 MiB stack.
  std::optional<Result<AppContext>> built;
  if (!run_on_thread_with_stack(kContextThreadStack, [&] {
        built.emplace(build_app_context(assets::embedded_assets(), assets::embedded_window_icon()));
      })) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    std::abort();
  }
  if (!built || !built->ok()) {
    std::cerr << "[startup] не удалось собрать контекст приложения: "
              << (built ? built->error().message : std::string("нет результата")) << std::endl;
    std::exit(101);
  }
  context.emplace(std::move(*built).value());

  // 9. Run the event loop until the application exits.
  const std::vector<std::string> launch_args = launch_arguments(argc, argv);
  Result<int> status = gtk->run(shell_config(*context), argc, argv);
  if (!status.ok()) {
    std::cerr << "не удалось запустить приложение: " << status.error().message << std::endl;
    std::abort();
  }
  // Nothing is torn down: the process ends here with the status of its exit. Only the plain
  // copies of files handed to the system to open go with it.
  purge_opened_copies(*handle);
  if (gtk->restart_requested()) {
    // The page asked for a restart: after the same teardown, the same program starts again.
    std::cerr << "[process] перезапуск приложения" << std::endl;
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string failure = restart_process(launch_args);
    std::cerr << "[process] перезапуск не удался: " << failure << std::endl;
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status.value());
}

}  // namespace mvx::app
