// Unpacking a SCORM package: every entry is judged by its name as the archive's central
// directory holds it (the ZIP reader cleans NUL bytes out of names, so they are looked for
// there), and written only below the target folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/file_util.h"
#include "apps/scorm.h"

namespace mvx::apps {
namespace {

namespace fs = std::filesystem;

uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
uint64_t u64(std::string_view b, size_t at) { return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32; }

// Whether `len` bytes from `at` lie inside a buffer of `size` bytes, without overflow.
bool fits(size_t size, uint64_t at, uint64_t len) { return at <= size && len <= size - at; }

// True when the central directory that the end record at `eocd` describes holds a name with a
// NUL byte. `budget` bounds the directory entries walked over all records.
bool directory_holds_nul(std::string_view b, size_t eocd, uint64_t& budget) {
  uint64_t count = u16(b, eocd + 10);
  uint64_t offset = u32(b, eocd + 16);
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && eocd >= 20 && u32(b, eocd - 20) == 0x07064b50) {
    const uint64_t z64 = u64(b, eocd - 20 + 8);
    if (!fits(b.size(), z64, 56) || u32(b, z64) != 0x06064b50) return false;
    count = u64(b, z64 + 32);
    offset = u64(b, z64 + 48);
  }
  uint64_t at = offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (budget == 0) return true;  // more directory than the archive can hold: refused
    --budget;
    if (!fits(b.size(), at, 46) || u32(b, at) != 0x02014b50) return false;
    const uint64_t name_len = u16(b, at + 28), extra = u16(b, at + 30), comment = u16(b, at + 32);
    if (!fits(b.size(), at + 46, name_len)) return false;
    if (b.substr(at + 46, name_len).find('\0') != std::string_view::npos) return true;
    at += 46 + name_len + extra + comment;
  }
  return false;
}

// True when some name of a central directory holds a NUL byte. Every end record in the last
// 64 KiB is looked at, not only the last one (which may lie in the archive comment), so the
// directory the ZIP reader settles on is among them. An archive whose directories cannot be
// walked here is left to the ZIP reader (which refuses it or reads it the same way).
bool central_names_hold_nul(std::string_view b) {
  if (b.size() < 22) return false;
  const size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  // Each entry takes at least 46 bytes: a few whole walks of the archive, then no more.
  uint64_t budget = 4 * (b.size() / 46 + 1);
  for (size_t i = b.size() - 22 + 1; i-- > lowest;)
    if (u32(b, i) == 0x06054b50 && directory_holds_nul(b, i, budget)) return true;
  return false;
}

// The entry's path below the target, lexically: "" for a name that stays at the top (skipped),
// none for one that is absolute or climbs above it.
std::optional<fs::path> inside_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(start, end - start);
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  fs::path out;
  for (auto seg : parts) out /= fs::path(std::string(seg));
  return out;
}

Error errno_error(int e) { return Error(ErrorKind::Io, std::system_category().message(e)); }

struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};
struct Entry {
  zip_file_t* f = nullptr;
  ~Entry() {
    if (f) zip_fclose(f);
  }
};
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok_status();
}

}  // namespace

Status unpack_scorm_archive(std::string_view archive, const fs::path& target, uint64_t max_unpacked,
                            uint64_t max_entries) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  Archive a;
  if (src) {
    a.z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    if (!a.z) zip_source_free(src);
  }
  if (!a.z) {
    Error e(ErrorKind::Parse, std::string("zip open: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  zip_error_fini(&zerr);
  if (central_names_hold_nul(archive)) return make_error(std::string(kScormBadEntry));

  const zip_int64_t count = zip_get_num_entries(a.z, 0);
  if (count < 0) return make_error(zip_strerror(a.z));
  if (static_cast<uint64_t>(count) > max_entries) return make_error(std::string(kScormTooLarge));
  // Judge every name, and the sizes the archive declares, before anything is written. The
  // running count below stays the bound: a declared size may lie.
  uint64_t declared = 0;
  std::vector<std::optional<fs::path>> paths;
  std::vector<bool> dirs;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(a.z, index, 0);
    if (!raw) return make_error(zip_strerror(a.z));
    const std::string_view name(raw);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(a.z, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attr >> 16) & S_IFMT) == S_IFLNK)
      return make_error(std::string(kScormBadEntry));
    auto rel = inside_path(name);
    if (!rel) return make_error(std::string(kScormBadEntry));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a.z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      declared += st.size;
      if (declared > max_unpacked) return make_error(std::string(kScormTooLarge));
    }
    paths.push_back(rel->empty() ? std::nullopt : rel);
    dirs.push_back(name.ends_with('/') || name.ends_with('\\'));
  }

  uint64_t total = 0;
  std::vector<char> buf(65536);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto& rel = paths[static_cast<size_t>(i)];
    if (!rel) continue;
    // Private as the other stores: folders 0700, files 0600. A folder that cannot be made
    // shows in the open of the file below it.
    const fs::path out = target / *rel;
    if (dirs[static_cast<size_t>(i)]) {
      (void)app::ensure_private_dir(out);
      continue;
    }
    (void)app::ensure_private_dir(out.parent_path());
    Entry e;
    e.f = zip_fopen_index(a.z, static_cast<zip_uint64_t>(i), 0);
    if (!e.f) return make_error(zip_strerror(a.z));
    Fd fd;
    fd.fd = app::open_private(out, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd.fd < 0) return errno_error(errno);
    for (;;) {
      const zip_int64_t n = zip_fread(e.f, buf.data(), buf.size());
      if (n < 0) return make_error(zip_file_strerror(e.f));
      if (n == 0) break;
      if (total + static_cast<uint64_t>(n) > max_unpacked) return make_error(std::string(kScormTooLarge));
      total += static_cast<uint64_t>(n);
      MVX_TRY(write_all(fd.fd, buf.data(), static_cast<size_t>(n)));
    }
  }
  return ok_status();
}

}  // namespace mvx::apps
