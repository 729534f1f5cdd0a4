// The display name every sign-in gives its new device: the computer's name followed by
// " — Morvex" ("Desktop — Morvex" when no name can be found).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvx::session {

// Runs a program (looked up in PATH) with arguments; its standard output when it started and
// exited with status 0, nothing otherwise.
using ProgramRunner =
    std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>;

// `scutil --get ComputerName`, else `hostname`; the output decoded as UTF-8 (invalid sequences
// become U+FFFD) and trimmed of Unicode white space.
std::string build_device_display_name();
std::string build_device_display_name_with(const ProgramRunner& run);

// The real runner (posix_spawnp with a pipe; standard error goes to /dev/null; 5 s limit).
std::optional<std::string> run_program(const std::string& program, const std::vector<std::string>& args);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Trims Unicode white space at both ends of a valid UTF-8 text.
std::string trim_unicode_space(std::string_view text);

}  // namespace mvx::session
