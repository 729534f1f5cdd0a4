// headless_signin: signs a user in with a password the way the sign-in flows do (fresh
// preparation, password login, commit: the session goes to the keychain, the store is new),
// and exits. bench/whole_process.py runs it before each run of morvex-headless, in the same
// keyring session and data directory, so that morvex-headless restores that session.
//
//   headless_signin USER PASSWORD
//
// The homeserver is the one of the settings file (homeserverUrl). Prints {"user_id",
// "device_id"} on success.
#include <chrono>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "main/app_commands.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "platform/matrix/client.h"
#include "platform/settings/settings.h"
#include "platform/shell/headless_shell.h"
#include "session/fresh_signin.h"
#include "session/storelock.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: headless_signin USER PASSWORD\n");
    return 2;
  }
  (void)mvx::settings::current();
  mvx::shell::HeadlessShell shell;
  mvx::app::AppState state;
  mvx::app::CommandRegistry registry;
  mvx::app::register_all_commands(registry);
  mvx::app::AppHandle handle(shell, state, registry);
  mvx::session::storelock::held_now(handle.data_dir());

  const auto ctx = mvx::Context::background().with_timeout(std::chrono::seconds(60));
  auto prep = mvx::session::prepare_fresh_signin(ctx, handle);
  if (!prep) {
    std::fprintf(stderr, "prepare: %s\n", prep.error().message.c_str());
    return 1;
  }
  auto login = prep->client->login_password(ctx, argv[1], argv[2]);
  if (!login) {
    std::fprintf(stderr, "login: %s\n", login.error().message.c_str());
    return 1;
  }
  if (auto committed = mvx::session::commit_signin(ctx, handle, prep->client, prep->epoch); !committed) {
    std::fprintf(stderr, "commit: %s\n", committed.error().message.c_str());
    return 1;
  }
  nlohmann::json out = {{"user_id", prep->client->user_id() ? prep->client->user_id()->str() : std::string()},
                        {"device_id", prep->client->device_id().value_or("")}};
  std::cout << out.dump() << std::endl;
  std::fflush(stdout);
  std::_Exit(0);  // the session's tasks (token persister) need not wind down
}
