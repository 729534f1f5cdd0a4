// Small file and clock helpers of the app core's journal files, and the private modes of
// everything the application keeps locally: its folders are 0700 and every file it writes is
// 0600, opened without following a symbolic link in the last component.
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

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates the directory with mode 0700, and every missing parent likewise; an existing
// directory gets mode 0700 (a symbolic link to a directory is followed: the user may have
// moved the folder). The system's error text on failure.
std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir);

// open(2) of a file the application writes: O_NOFOLLOW and O_CLOEXEC added to `flags`, mode
// 0600 when it is created, and an existing file made 0600. -1 with errno on failure (ELOOP
// when the last component is a symbolic link).
int open_private(const std::filesystem::path& path, int flags);

// Replaces the file's content with `bytes` through open_private; false on any failure.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Whether the path's metadata can be read.
bool path_exists(const std::filesystem::path& path);

// The system clock in whole milliseconds since 1970; 0 when it reads earlier than that.
uint64_t unix_millis_now();

}  // namespace mvx::app
