/*
 * Binds three references that must outlive the handle, and derives the data directory from the
 * shell's local root.
 */
#include "app/app_handle.h"

#include "app/error_mappers.h"

namespace mvx::app {

AppHandle::AppHandle(shell::Shell& shell, AppState& state, const CommandRegistry& commands)
    : m_shell(shell), m_state(state), m_commands(commands) {}

std::filesystem::path AppHandle::data_dir() const { return data_dir_from(m_shell.local_data_root()); }

}  // namespace mvx::app
