/*
 * Wraps POSIX calls for reading whole files and writing files with private modes.
 * write_private_file opens through open_private, which handles the mode before any byte is
 * written, then hands the descriptor to write_all. Missing directories are not created on that
 * path, so ensure_private_dir has to run first; its nullopt means success.
 */
#include "app/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace mvx::app {

// An empty file gives an empty string; nullopt means that opening or reading failed.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round sends the
    // remaining 5904 from offset 4096.
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Creates the directory and its missing parents with mode 0700 (less the umask); existing
// ones are left exactly as they are.
std::optional<std::string> make_missing_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::nullopt : std::optional(errno_text(ENOTDIR));
  if (errno != ENOENT) return errno_text(errno);
  // The root is its own parent, so this comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto e = make_missing_dirs(dir.parent_path())) return e;
  // EEXIST is accepted because another process may create the directory between stat and mkdir.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return errno_text(errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return std::string("no directory");
  if (auto e = make_missing_dirs(dir)) return e;
  // Applies to the last directory even if it already existed, and undoes what the umask took away.
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return errno_text(errno);
  return std::nullopt;
}

int open_private(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return -1;
  struct stat st {};
  // The mode given to open counts only for a newly created file; an existing one is corrected
  // here, through the descriptor, so the change hits the file that was opened.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != kPrivateFileMode) (void)::fchmod(fd, kPrivateFileMode);
  return fd;
}

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = open_private(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  // close stands first so that it runs even after a failed write; its own error also makes the
  // result false.
  return ::close(fd) == 0 && written;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge one.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace mvx::app
