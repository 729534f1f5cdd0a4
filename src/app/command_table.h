// The fixed table of every command name the UI can call, with its mode and the subsystem
// that specifies it. Lookup is exact: byte for byte, case-sensitive, no trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mvx::app {

enum class CommandMode : uint8_t { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
  uint8_t subsystem;  // 1 to 12
};

// All commands, sorted by name.
std::span<const CommandInfo> command_table();
const CommandInfo* find_command(std::string_view name);

}  // namespace mvx::app
