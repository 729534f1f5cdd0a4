// Small file and clock helpers of the app core's journal files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mvx::app {

// The whole content of a file; nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes` to the descriptor; false on the first failure.
bool write_all(int fd, std::string_view bytes);

// Whether the path's metadata can be read.
bool path_exists(const std::filesystem::path& path);

// The system clock in whole milliseconds since 1970; 0 when it reads earlier than that.
uint64_t unix_millis_now();

}  // namespace mvx::app
