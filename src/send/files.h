// Files handed out of the program: saved into Downloads, written for the system to open, and
// HTTP downloads streamed to disk under a size cap. Shared by sending, the mail cache and the
// portal features.
//
//   auto path = MVX_TRY(write_to_downloads(app, "report.pdf", bytes));     // ".../report (1).pdf"
//   auto tmp  = MVX_TRY(write_temp_attachment("scan.png", bytes));
//   bool opened = MVX_TRY(open_or_reveal(app, tmp));                       // false: revealed
//   uint64_t n = MVX_TRY(stream_body_to_file(ctx, http, request, dest, 50 << 20));
//
// Names. A name from a message or the UI is cleaned (clean_file_name): no folder part, no ":"
// or control characters, "file" when nothing is left. A save never overwrites: the file is
// created exclusively, and a taken name gets " (1)", " (2)", ... before its extension.
//
// The open folder. Files opened with the system go to a per-user folder of mode 0700
// ("morvex-open" under $XDG_RUNTIME_DIR, else "morvex-open-<uid>" in the temporary
// directory), which must be a real directory owned by the user; its files are created 0600
// with O_EXCL|O_NOFOLLOW. clear_open_temp() removes it (at start and at logout).
//
// Opening. Only files whose extension is on a fixed list of documents, pictures and media
// are opened with their default application; every other file (programs, scripts, archives,
// web pages, no extension) is only shown in its folder.
//
// Threads: every function may be called from any thread; all of them block on the file
// system (and stream_body_to_file on the network), so call them from a task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::send {

inline constexpr std::string_view kTooLarge = "вложение слишком большое";

// True when the error (or one of its causes) is the HTTP layer's "response body too large".
bool is_body_too_large(const Error& e);

// A cleaned file name split before its extension: "report" + ".pdf"; ".bashrc" + "". The name
// never ends in a dot or white space ("x.pdf. " is cleaned to "x.pdf").
struct FileName {
  std::string stem;
  std::string ext;  // empty, or "." and the text after the last dot
  std::string whole() const { return stem + ext; }
};
FileName clean_file_name(std::string_view name);

// The n-th candidate of a name: n = 0 is the name itself, then "stem (n).ext".
std::string candidate_name(const FileName& name, uint64_t n);

// The Downloads folder: the desktop's, else the home folder, else the data directory.
std::filesystem::path downloads_folder(const app::AppHandle& app);

// Saves the bytes in the Downloads folder under a free name; answers the path (invalid UTF-8
// replaced) or the file system's error text.
Result<std::string> write_to_downloads(const app::AppHandle& app, std::string_view name, std::string_view bytes);

// The per-user open folder (not created here).
std::filesystem::path open_temp_dir();
// Creates the open folder (0700, owned by the user, not a symbolic link) when needed and
// writes the bytes there under a free name, mode 0600. The path written, or the error text.
Result<std::filesystem::path> write_temp_attachment(std::string_view name, std::string_view bytes);
// Removes the open folder with everything in it; failures are ignored.
void clear_open_temp();

// True when the file's extension, the text after the name's last dot, is on the open list. The
// name is judged as it stands: "report.pdf." or "report.pdf " has no listed extension.
bool opens_with_system(const std::filesystem::path& path);
// Opens the file (true) or reveals it in the file manager (false); the opener's error text.
Result<bool> open_or_reveal(const app::AppHandle& app, const std::filesystem::path& path);

// Streams the body of the answer to `request` into `path` (created or truncated), at most
// `cap` bytes: a longer body fails with "вложение слишком большое". No file is left behind
// on any failure. Answers the bytes written.
Result<uint64_t> stream_body_to_file(const Context& ctx, const http::Client& http, http::Request request,
                                     const std::filesystem::path& path, uint64_t cap);

}  // namespace mvx::send
