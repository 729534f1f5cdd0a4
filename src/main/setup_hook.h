// The setup hook: runs once on the UI thread as soon as the event loop is ready, after the
// main window exists and before any other event or command.
#pragma once

#include <optional>

#include "platform/runtime/result.h"
#include "platform/shell/shell.h"

namespace mvx::app {

class AppHandle;

// Panic hook, store-lock mark, deep-link listener, tray (a failure is logged and passed
// over), application menu (a failure is returned).
Status setup_app(AppHandle& app, std::optional<shell::IconImage> tray_icon);

// Removes the plain copies handed to the system to open: sending's open folder and the
// signed-in user's "open-tmp" of the mail attachment directory. Runs as the process ends.
void purge_opened_copies(AppHandle& app);

}  // namespace mvx::app
