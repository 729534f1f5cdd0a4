#include "send/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/file_util.h"
#include "app/utf8.h"
#include "platform/shell/user_files.h"

namespace mvx::send {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

// Drops ':' and the control characters U+0000..U+001F and U+007F..U+009F.
std::string drop_unwanted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == ':') continue;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Creates `name` (then its numbered variants) in `dir` exclusively, writes the bytes and
// answers the path. A name taken by anything (a dangling link included) moves to the next.
Result<fs::path> write_free(const fs::path& dir, std::string_view name, std::string_view bytes, mode_t mode) {
  const FileName fname = clean_file_name(name);
  for (uint64_t n = 0;; ++n) {
    fs::path candidate = dir / candidate_name(fname, n);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return make_error(errno_text(errno));
    }
    const bool ok = app::write_all(fd, bytes);
    const int write_errno = errno;
    if (::close(fd) != 0 || !ok) {
      std::error_code ec;
      fs::remove(candidate, ec);
      return Error(ErrorKind::Io, errno_text(ok ? errno : write_errno));
    }
    return candidate;
  }
}

// Makes the open folder: created 0700, or an existing real directory of ours set to 0700.
Status ensure_open_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return make_error(fmt::format("{}: не личная папка пользователя", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return make_error(errno_text(errno));
  return ok_status();
}

constexpr std::array<std::string_view, 36> kOpenList = {
    "pdf", "png", "jpg", "jpeg", "gif", "webp", "heic", "bmp", "tiff", "tif", "txt", "md",
    "csv", "log", "rtf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp",
    "mp3", "wav", "m4a", "aac", "ogg", "flac", "mp4", "mov", "webm", "mkv", "avi", "m4v"};

}  // namespace

bool is_body_too_large(const Error& error) {
  for (const Error* e = &error; e; e = e->cause.get())
    if (e->message.starts_with("response body too large")) return true;
  return false;
}

FileName clean_file_name(std::string_view name) {
  const std::string valid = app::utf8::lossy(name);
  std::string_view s = app::utf8::trim(valid);
  if (auto cut = s.find_last_of("/\\"); cut != std::string_view::npos) s = s.substr(cut + 1);
  const std::string kept = drop_unwanted(s);
  std::string whole(app::utf8::trim(kept));
  // Trailing dots and blanks go too: the file is written, judged and opened under one name, so
  // "x.pdf. " is the PDF "x.pdf" and never a file whose handler the desktop picks by content.
  for (size_t before = 0; before != whole.size();) {
    before = whole.size();
    while (!whole.empty() && whole.back() == '.') whole.pop_back();
    whole = std::string(app::utf8::trim(whole));
  }
  if (whole.empty()) whole = "file";
  const size_t dot = whole.rfind('.');
  if (dot == std::string::npos || dot == 0) return {whole, ""};
  return {whole.substr(0, dot), whole.substr(dot)};
}

std::string candidate_name(const FileName& name, uint64_t n) {
  if (n == 0) return name.whole();
  return fmt::format("{} ({}){}", name.stem, n, name.ext);
}

fs::path downloads_folder(const app::AppHandle& app) {
  if (auto d = app.shell().downloads_dir()) return *d;
  if (auto h = shell::home_dir()) return *h;
  return app.data_dir();
}

Result<std::string> write_to_downloads(const app::AppHandle& app, std::string_view name, std::string_view bytes) {
  const fs::path dir = downloads_folder(app);
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the write below
  auto path = MVX_TRY(write_free(dir, name, bytes, 0666));
  return app::utf8::lossy(path.string());
}

fs::path open_temp_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') return fs::path(run) / "morvex-open";
  return fs::temp_directory_path() / fmt::format("morvex-open-{}", ::geteuid());
}

Result<fs::path> write_temp_attachment(std::string_view name, std::string_view bytes) {
  const fs::path dir = open_temp_dir();
  MVX_TRY(ensure_open_dir(dir));
  return write_free(dir, name, bytes, 0600);
}

void clear_open_temp() {
  const fs::path dir = open_temp_dir();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

bool opens_with_system(const fs::path& path) {
  const std::string file = path.filename().string();
  if (file.empty() || !app::utf8::valid(file)) return false;
  // The name as it is: a trailing dot or blank (which the desktop would not read as the
  // extension) means no listed extension. Names written here never end in one.
  const std::string_view s = file;
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == s.size()) return false;
  std::string ext(s.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto allowed : kOpenList)
    if (ext == allowed) return true;
  return false;
}

Result<bool> open_or_reveal(const app::AppHandle& app, const fs::path& path) {
  if (opens_with_system(path)) {
    MVX_TRY(app.shell().open_path(path));
    return true;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  MVX_TRY(app.shell().reveal_path(ec ? path : abs));
  return false;
}

Result<uint64_t> stream_body_to_file(const Context& ctx, const http::Client& http, http::Request request,
                                     const fs::path& path, uint64_t cap) {
  request.max_body_bytes = cap;
  auto r = http.stream_to_file(ctx, request, path);
  if (!r) {
    std::error_code ec;
    fs::remove(path, ec);
    if (is_body_too_large(r.error())) return make_error(std::string(kTooLarge));
    return std::move(r).error();
  }
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  if (ec) return make_error(ec.message());
  return static_cast<uint64_t>(n);
}

}  // namespace mvx::send
