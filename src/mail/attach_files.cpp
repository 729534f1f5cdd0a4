/*
 * Keeps the attachment folder private and tidy: it creates the folder and its "open-tmp", makes up
 * file names and removes leftovers. Running transfers and copies handed to a viewer are recorded
 * in two tables in memory, and claimed_by_transfer consults both so that cleaning of stale parts
 * passes over files in use. The tables are gone after a restart, so parts of an earlier run count
 * as leftovers. The functions that walk the attachment folder first make sure that it is a real
 * directory of this user. sweep_unreferenced brings the database rows and the files on disk into
 * line.
 */
#include "mail/attach_files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/file_util.h"
#include "mail/mail_db.h"

namespace mvx::mail {

namespace fs = std::filesystem;

namespace {

// Ten minutes, used twice: the age past which open_temp_path removes an old copy, and the length
// of a viewer's hold.
constexpr auto kOpenTempKeep = std::chrono::milliseconds(600000);

// Plain ASCII ranges, so the answer does not depend on the locale.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Matches "dl-1a2b.part", the form download_part_name makes, and hidden names such as
// ".dl-1a2b.part.part-7". A "dl-1a2b.pdf" is no part.
bool is_download_part(const std::string& name) {
  return (name.starts_with("dl-") && name.ends_with(".part")) ||
         (name.starts_with(".dl-") && name.find(".part.part-") != std::string::npos);
}

void remove_tree_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// (folder, stem) of every live transfer; a multiset, as nothing forbids two claims alike.
std::mutex& live_mu() {
  // One mutex guards both the claims and the viewer holds, so a lookup sees the two in one state.
  static std::mutex mu;
  return mu;
}
std::multiset<std::pair<std::string, std::string>>& live_claims() {
  static std::multiset<std::pair<std::string, std::string>> claims;
  return claims;
}

// Works on the text alone: "a/./b/x" and "a/b/x" both give "a/b", but a link and its target stay
// different folders.
std::string folder_key(const fs::path& file) { return file.parent_path().lexically_normal().string(); }

// Copies handed to a viewer, with the instant their hold ends.
std::map<std::string, std::chrono::steady_clock::time_point>& viewer_holds() {
  static std::map<std::string, std::chrono::steady_clock::time_point> holds;
  return holds;
}

}  // namespace

// Example: "dl-1a2b.part" is claimed as "dl-1a2b". The search for the dot starts at the second
// character, so a leading dot does not leave an empty stem, which would match far too much.
LiveTransfer::LiveTransfer(const fs::path& target)
    : m_dir(folder_key(target)), m_stem(target.filename().string()) {
  // The target's name without its extension, so that its sealed copy is claimed too.
  if (const size_t dot = m_stem.find('.', 1); dot != std::string::npos) m_stem.resize(dot);
  std::lock_guard g(live_mu());
  live_claims().emplace(m_dir, m_stem);
}

LiveTransfer::~LiveTransfer() {
  std::lock_guard g(live_mu());
  auto& claims = live_claims();
  // Erases by iterator, which takes one entry; erasing by value would also end an equal claim of
  // another transfer.
  if (auto it = claims.find({m_dir, m_stem}); it != claims.end()) claims.erase(it);
}

void hold_for_viewer(const fs::path& copy) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(live_mu());
  auto& holds = viewer_holds();
  // Expired holds are dropped only here, on the next hold, which keeps the table from growing
  // without end.
  std::erase_if(holds, [&](const auto& h) { return h.second <= now; });
  holds[copy.lexically_normal().string()] = now + kOpenTempKeep;
}

bool claimed_by_transfer(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.starts_with('.')) name.erase(0, 1);  // the HTTP layer's hidden working file
  const std::string dir = folder_key(path);
  std::lock_guard g(live_mu());
  if (auto held = viewer_holds().find(path.lexically_normal().string());
      held != viewer_holds().end() && held->second > std::chrono::steady_clock::now())
    return true;
  // The set is sorted by folder and then stem, so the claims of one folder lie in a row that
  // starts at the empty stem.
  for (auto it = live_claims().lower_bound({dir, ""}); it != live_claims().end() && it->first == dir; ++it) {
    const std::string& stem = it->second;
    // The character after the stem must be a separator: "dl-1a" covers "dl-1a.pdf" and
    // "dl-1a-2.pdf" but not "dl-1ab.part", which belongs to another transfer.
    if (name.starts_with(stem) && name.size() > stem.size() && (name[stem.size()] == '.' || name[stem.size()] == '-'))
      return true;
  }
  return false;
}

// lstat looks at the entry itself, so a link to a directory is refused as well.
bool own_real_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool walkable_attach_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;  // nothing there: nothing to walk
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return true;
  std::cerr << fmt::format("[mailcache] {} — не собственный каталог (ссылка, файл или чужой): не обхожу\n", dir.string());
  return false;
}

// Leaves the folder as a real directory of this user with mode 0700, or answers an error.
// Ownership and mode are read and changed through one open descriptor, so both concern the same
// folder even if the path is replaced meanwhile.
Status ensure_attach_dir(const fs::path& attach_dir) {
  if (attach_dir.empty()) return Error(ErrorKind::Io, "no directory");
  if (attach_dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(attach_dir.parent_path(), ec);  // a failure shows at the mkdir below
  }
  auto failed = [&](int err) {
    return Error(ErrorKind::Io, fmt::format("{}: {}", attach_dir.string(), std::strerror(err)));
  };
  for (int attempt = 0;; ++attempt) {
    // EEXIST says only that something has this name; the open below finds out whether it is a
    // directory.
    if (::mkdir(attach_dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    // Opened without following a link, so that the mode change below lands on this folder.
    const int fd = ::open(attach_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // One replacement is tried. If the second round again finds no directory, the call fails
      // instead of looping.
      if ((err != ELOOP && err != ENOTDIR) || attempt > 0) return failed(err);
      // A link (or a file) in the folder's place goes as itself; a private folder takes it.
      if (::unlink(attach_dir.c_str()) != 0 && errno != ENOENT) return failed(errno);
      std::cerr << fmt::format("[mailcache] {} был не каталогом (ссылка?) — заменён собственным\n", attach_dir.string());
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      std::cerr << fmt::format("[mailcache] {} принадлежит другому пользователю — не пишу туда\n", attach_dir.string());
      return Error(ErrorKind::Io, fmt::format("{}: каталог другого пользователя", attach_dir.string()));
    }
    // The mask includes the setuid, setgid and sticky bits, so a folder with mode 02700 is set
    // back to 0700 just as one with 0755 is.
    const bool moded = (st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0;
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!moded) return failed(err);
    return ok_status();
  }
}

Status ensure_own_subdir(const fs::path& dir) {
  // The attachment folder first: a link in its place would carry the sub-folder elsewhere.
  if (dir.has_parent_path()) MVX_TRY(ensure_attach_dir(dir.parent_path()));
  return ensure_attach_dir(dir);
}

// Examples: "Report.PDF. " gives ".pdf" and "a.tar.gz" gives ".gz"; "x.verylongext" (over 8
// characters) and "a.p-f" give nothing.
std::string limited_extension(std::string_view name) {
  std::string_view n = name;
  while (!n.empty() && (n.back() == '.' || n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  const size_t dot = n.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = n.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return {};
  std::string out = ".";
  for (char c : ext) {
    if (!ascii_alnum(c)) return {};
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Answers a path only; the caller creates the file. Each call also clears out old copies, and an
// error during that walk just ends the walk.
Result<fs::path> open_temp_path(const fs::path& attach_dir, std::string_view name) {
  const fs::path tmp = attach_dir / "open-tmp";
  MVX_TRY(ensure_own_subdir(tmp));
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    const auto written = fs::last_write_time(it->path(), tec);
    // An entry whose time cannot be read is removed too, as its age would never become known.
    if (tec || now - written > kOpenTempKeep) remove_tree_quiet(it->path());
  }
  if (sodium_init() < 0) return make_error("libsodium не инициализирован");
  uint8_t random[8];
  randombytes_buf(random, sizeof random);
  std::string stem;
  // Two digits for each byte, so the stem is 16 characters long. Of the given name only the
  // extension is carried over.
  for (uint8_t b : random) stem += fmt::format("{:02x}", b);
  // Only the last component's extension counts, and never that of a dot file.
  const std::string last = fs::path(std::string(name)).filename().string();
  // Examples: ".pdf" is a dot file without an extension and gives none; ".notes.pdf" gives ".pdf".
  const std::string ext = last.starts_with('.') && last.find('.', 1) == std::string::npos ? "" : limited_extension(last);
  return tmp / (stem + ext);
}

void clean_open_temp(const fs::path& attach_dir) {
  // The parent is checked first, because a link in its place would lead the purge into another
  // folder.
  if (walkable_attach_dir(attach_dir)) (void)purge_dir(attach_dir / "open-tmp");
}

void clean_stale_download_parts(const fs::path& attach_dir) {
  if (!walkable_attach_dir(attach_dir)) return;
  std::error_code ec;
  for (fs::directory_iterator it(attach_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_download_part(it->path().filename().string()) && !claimed_by_transfer(it->path()))
      remove_tree_quiet(it->path());
}

std::string download_part_name() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Example: 255 ns would give "dl-ff.part"; a clock before 1970 gives 0. is_download_part has to
  // recognise this form, or leftovers would be neither cleaned as parts nor spared by
  // sweep_unreferenced.
  return fmt::format("dl-{:x}.part", ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

// Compares whole components, so "/a/bc/x" does not lie in "/a/b", and neither does "/a/b" itself.
// Nothing is resolved on disk: links and ".." have to be gone from both paths beforehand.
bool lies_inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return p != path.end();
}

// Works in both directions: rows whose file is gone are deleted, then files that no row names. The
// missing paths are collected first, so that the SELECT is finished before the table changes.
Result<OrphanSweep> sweep_unreferenced(const Context& ctx, db::Database& conn, const fs::path& attach_dir) {
  OrphanSweep out;
  if (!walkable_attach_dir(attach_dir)) return out;
  std::set<std::string> referenced;
  std::vector<std::string> missing;
  {
    auto st = MVX_TRY(conn.prepare("SELECT path FROM attachments"));
    while (MVX_TRY(st.step()) == db::Step::Row) {
      MVX_TRY(ctx.check());
      const std::string p = st.column_text(0);
      std::error_code ec;
      const auto status = fs::symlink_status(p, ec);
      // Only a certain "not found" condemns a row. After another error, such as a denied access,
      // the row stays and its file still counts as referenced.
      if (status.type() == fs::file_type::not_found) {
        missing.push_back(p);
        continue;
      }
      const fs::path path(p);
      // Compared as text, so `attach_dir` must be spelled as in the stored paths, or the files in
      // it would count as unreferenced.
      if (path.parent_path() == attach_dir) referenced.insert(path.filename().string());
    }
  }
  for (const auto& p : missing) {
    MVX_TRY(ctx.check());
    auto del = MVX_TRY(conn.prepare("DELETE FROM attachments WHERE path = ?1"));
    MVX_TRY(del.bind(1, p));
    MVX_TRY(del.step());
    out.rows_removed += conn.changes();
  }
  std::error_code ec;
  for (fs::directory_iterator it(attach_dir, ec), end; !ec && it != end; it.increment(ec)) {
    MVX_TRY(ctx.check());
    const std::string name = it->path().filename().string();
    std::error_code sec;
    const auto type = it->symlink_status(sec).type();
    // Directories such as "open-tmp" and download parts have cleaners of their own, and an entry
    // of unknown type is left alone.
    if (sec || type == fs::file_type::directory || is_download_part(name) || referenced.contains(name)) continue;
    std::error_code rm;
    // fs::remove answers false when the file has already gone, so only files removed here are
    // counted.
    if (fs::remove(it->path(), rm)) ++out.files_removed;
  }
  return out;
}

}  // namespace mvx::mail
