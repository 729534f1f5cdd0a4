// The end-to-end report of the desktop shell: when MORVEX_E2E_REPORT names a file, the shell
// appends one JSON line per bridge answer, refused load, delivered event and opened link, for
// the end-to-end tests to read. The file is private (0600, never opened through a symbolic
// link) and no line carries a credential: values under token, JWT, password, secret or key
// names (a bare "key" included), the answer of passcode_get, and the like-named parameters of
// URLs are written as "<redacted>".
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace mvx::shell {

inline constexpr const char* kE2eRedacted = "<redacted>";

// Opens the report for appending: created 0600, an existing file made 0600; null when it
// cannot be opened (a symbolic link in its place included).
FILE* open_e2e_report(const std::filesystem::path& path);

// The line as it is written: every string that may carry a credential replaced.
nlohmann::json e2e_report_line(const nlohmann::json& line);
// The URL or text with the values of credential-named query and fragment parameters replaced.
std::string without_credential_params(const std::string& text);

}  // namespace mvx::shell
