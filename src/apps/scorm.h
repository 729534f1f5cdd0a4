// The SCORM player: a learning material kept on the company's server as a ZIP package is
// downloaded, unpacked into a folder of the application's cache and played in the UI through
// the "scorm" scheme, with an in-page SCORM runtime ("wrapper.html") that shows the course in a
// frame and tells its own window "scorm-complete" when the course reports itself done.
//
//   const auto root = MVX_TRY(apps::scorm_root());
//   auto url = MVX_TRY(apps::prepare_scorm(ctx, root, material_id, "a/course.zip"));
//   // url == "scorm://p1f3…/wrapper.html"; the UI opens it in its frame
//   auto resp = apps::serve_scorm_request(root, request);   // the scheme handler
//
// Each material has a folder of its own, named by its safe id, and is served under a host of
// its own on the scheme ("scorm://{safe id}/…"), so one course never shares an origin (and so
// storage) with another. Course pages are frames inside the main window and have no command
// bridge: the bridge lives in the main frame only and the dispatcher refuses anything else.
//
// Packages: the download has a size cap and a time-out and carries no token; the unpacked size
// and the number of entries have their own caps. An archive whose entries would climb out of
// the folder (".." past the top, an absolute path), hold a NUL in a name or are symbolic links
// is refused whole. A package is unpacked into a staging folder and exchanged with the ready
// one in one step only when it is complete, so a half-written package is never served and a
// process that dies at any point leaves a whole package behind; what an earlier run left
// beside the folder (".staging-*", ".old-*") is put back or removed at the next call. Each call asks the server again (conditionally, with the validators
// of the last download), so a package changed under the same id is fetched again; an unchanged
// one, or one that cannot be reached, is played from the cache.
//
// Threads: prepare_scorm blocks (network and file work; run it off the UI thread); calls for
// one material are serialised. serve_scorm_request is called by the shell on its own thread and
// only reads files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "platform/shell/app_config.h"

namespace mvx::apps {

struct ScormLimits {
  uint64_t max_download_bytes = 400ull * 1024 * 1024;  // the archive as downloaded
  uint64_t max_unpacked_bytes = 419430400;             // 400 MiB of unpacked files, exactly allowed
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // With a package ready on disk the revalidation's download (connection, answer and any new
  // archive) must be over within this from its start; else the ready package is played as it
  // is. Unpacking a new archive that came in time is not bounded by it.
  std::chrono::milliseconds revalidate_stall{std::chrono::seconds(5)};
  uint64_t max_entries = 20000;  // entries of the archive (files and folders), exactly allowed
};

inline constexpr std::string_view kScormBadPath = "scorm: недопустимый путь файла";
inline constexpr std::string_view kScormTooLarge = "scorm: пакет слишком большой";
inline constexpr std::string_view kScormBadEntry = "scorm: недопустимая запись в пакете";
inline constexpr std::string_view kScormNoEntry = "SCORM: не найден entry-point (imsmanifest/index.html)";

inline constexpr std::string_view kScormNoCacheFolder = "scorm: нет папки кэша (HOME и XDG_CACHE_HOME не заданы)";

// "morvex-scorm" in the application's cache folder ($XDG_CACHE_HOME or ~/.cache, then the
// bundle id); kScormNoCacheFolder when there is none (never a shared temporary folder). Not
// created here; the player makes it 0700 and writes its files 0600.
Result<std::filesystem::path> scorm_root();
Result<std::filesystem::path> scorm_root_from(const std::filesystem::path& cache_dir);

// "p" and 32 lower-case hex digits of the SHA-256 of the material id: distinct ids never share
// a folder, and the id is a valid host name.
std::string scorm_safe_id(std::string_view material_id);
bool is_scorm_safe_id(std::string_view text);

// The launch page under an "extracted" folder: the first usable double-quoted href= of
// "imsmanifest.xml" (an .html/.htm page that stays inside), else the first of the usual names
// that exists.
std::optional<std::string> scorm_find_entry(const std::filesystem::path& extracted);

// The wrapper page for a launch page relative to "extracted" (the path is percent-encoded
// segment by segment where it goes into the page).
std::string scorm_wrapper_page(std::string_view entry);

// Unpacks a ZIP archive held in memory into `target` (which must exist and be empty). Errors:
// "zip open: …", the ZIP reader's or file system's text, kScormBadEntry, kScormTooLarge (also
// for more than `max_entries` entries).
Status unpack_scorm_archive(std::string_view archive, const std::filesystem::path& target, uint64_t max_unpacked,
                            uint64_t max_entries = ScormLimits{}.max_entries);

// The command's work: answers the wrapper address. A package ready on disk is asked about
// again (conditionally, when it came from the same file path), but it plays whatever the
// server does: offline, silent for revalidate_stall, refusing, or sending an archive that
// cannot be installed. Only a whole new archive that installs replaces it.
Result<std::string> prepare_scorm(const Context& ctx, const std::filesystem::path& root, std::string_view material_id,
                                  std::string_view file_path, const ScormLimits& limits = {});

// The "scorm" scheme handler: 200 with the file (a file above 1 MiB as an open FileBody the shell
// streams, a smaller one read into the body), or 404 with an empty body.
shell::SchemeResponse serve_scorm_request(const std::filesystem::path& root, const shell::SchemeRequest& request);

// Percent escapes decoded byte by byte, then invalid UTF-8 replaced with U+FFFD.
std::string percent_decode(std::string_view bytes);
std::string content_type_for(const std::filesystem::path& path);

}  // namespace mvx::apps
