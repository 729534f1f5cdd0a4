// AppHandle: what command handlers, hooks and tasks hold of the running application — the
// window shell, the one AppState, the command registry and the data directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/shell/shell.h"

namespace mvx::app {

struct AppState;
class CommandRegistry;

class AppHandle {
 public:
  AppHandle(shell::Shell& shell, AppState& state, const CommandRegistry& commands);

  shell::Shell& shell() const { return m_shell; }
  AppState& state() const { return m_state; }
  const CommandRegistry& commands() const { return m_commands; }

  // The application's local data directory (never created here).
  std::filesystem::path data_dir() const;

  void emit(std::string_view event, const shell::Json& payload) const { m_shell.emit(event, payload); }
  void emit_to(std::string_view label, std::string_view event, const shell::Json& payload) const {
    m_shell.emit_to(label, event, payload);
  }

 private:
  shell::Shell& m_shell;
  AppState& m_state;
  const CommandRegistry& m_commands;
};

}  // namespace mvx::app
