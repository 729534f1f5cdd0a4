// The working files of the attachment store and their folders: the plain copies in "open-tmp"
// handed to the system for opening, the downloads in progress ("dl-*.part"), and the sweep
// that removes files no `attachments` row references.
//
//   fs::path tmp = MVX_TRY(open_temp_path(attach_dir, "Report.PDF"));   // ".../open-tmp/<16 hex>.pdf"
//   int fd = app::open_private(tmp, O_WRONLY | O_CREAT | O_EXCL);       // 0600, never via a link
//
// Plain bytes on disk live only in 0700 folders (the attachment directory itself and its
// "open-tmp") as 0600 files, and are purged eagerly: a copy older than ten minutes at the
// next open_temp_path, every "dl-*.part" no running transfer claims at the session sweep,
// and every one at an expired logout.
// A temporary copy keeps the name's extension only when it has 1 to 8 ASCII letters or
// digits (lower-cased), as the cached file names do, so a name cannot smuggle another suffix.
//
// Threads: blocking file-system calls; call them from a task.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "mail/db_lanes.h"
#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

// Whether `dir` is itself (lstat, never through a link) a directory owned by this user.
bool own_real_dir(const std::filesystem::path& dir);
// The check of every walk of the attachment folder or its working folders: true for an own
// real directory; false when nothing is there, and false with a log line ("[mailcache] … не
// обхожу") for a link, a file or another user's directory — those are never entered.
bool walkable_attach_dir(const std::filesystem::path& dir);

// Creates the attachment directory (its parents as they come) as a 0700 folder, or makes an
// existing one 0700. A link (or any other non-folder) in its place is removed as itself,
// never followed, and a private folder is made instead, so that neither a write, a purge nor
// the mode change reaches what a link names; a directory of another user is refused.
Status ensure_attach_dir(const std::filesystem::path& attach_dir);
// The same for a working folder of the attachment directory ("open-tmp", "oversize"), after
// the attachment directory itself.
Status ensure_own_subdir(const std::filesystem::path& dir);

// A fresh path (not created) in "open-tmp" of the attachment directory: 16 random hex digits
// and the name's limited extension. "open-tmp" is made an own folder first (ensure_own_subdir),
// then its copies older than 600,000 ms (or whose time cannot be read) are deleted.
Result<std::filesystem::path> open_temp_path(const std::filesystem::path& attach_dir, std::string_view name);
// Deletes "open-tmp" with its copies.
void clean_open_temp(const std::filesystem::path& attach_dir);
// Deletes the downloads of the directory that no running transfer claims (LiveTransfer),
// whatever their age: "dl-*.part", its sealed copy and the HTTP layer's hidden working file
// (".dl-*.part.part-*").
void clean_stale_download_parts(const std::filesystem::path& attach_dir);

// A running transfer's claim on its target file and the working files named after it (for
// "dl-1f.part": "dl-1f-sealed.part" and ".dl-1f.part.part-XXXXXX"): the session sweep leaves
// them while the claim lives. Take it before the file is made; it ends with the transfer.
class LiveTransfer {
 public:
  explicit LiveTransfer(const std::filesystem::path& target);
  ~LiveTransfer();
  LiveTransfer(const LiveTransfer&) = delete;
  LiveTransfer& operator=(const LiveTransfer&) = delete;

 private:
  std::string m_dir;
  std::string m_stem;
};
// Whether a live transfer claims the file at `path`, or a viewer still holds it.
bool claimed_by_transfer(const std::filesystem::path& path);
// A copy in "open-tmp" handed to the system's viewer: the session sweep leaves it for as long
// as open_temp_path keeps copies (600,000 ms from now), so the viewer can still read it.
void hold_for_viewer(const std::filesystem::path& copy);

// "dl-<nanoseconds since the Unix epoch, lower-case hex>.part".
std::string download_part_name();

// The extension attach_filename keeps: "." and 1 to 8 ASCII letters or digits, lower-cased;
// empty otherwise (trailing ".", " " and tab ignored).
std::string limited_extension(std::string_view name);

// Whether `path` lies inside `dir` (both canonical), compared component by component.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

// What the unreferenced-file sweep did.
struct OrphanSweep {
  int files_removed = 0;  // cached files no row references
  int rows_removed = 0;   // rows whose file is gone
};
// Removes the files directly in the attachment directory that no `attachments` row names (a
// database recreated under a new key, a crash between a file and its row), and the rows whose
// file is gone. The caller holds the Write lane and the open connection. The walk stops with
// the end of `ctx` (its error; what was removed by then stays removed).
Result<OrphanSweep> sweep_unreferenced(const Context& ctx, db::Database& conn, const std::filesystem::path& attach_dir);

}  // namespace mvx::mail
