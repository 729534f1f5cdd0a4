// The "scorm" scheme: files of one package, by the host that names it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "app/utf8.h"
#include "apps/scorm.h"

namespace mvx::apps {
namespace {

namespace fs = std::filesystem;

// Gives 0 to 15 for a hex digit in either case, so 'b' gives 11, and -1 for other characters,
// which the caller tests before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded bytes, before any UTF-8 repair (a NUL stays visible).
std::string percent_decode_bytes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // An escape counts only when both digits are inside the input, so a trailing "%4" or a "%zz"
    // is copied through as plain text.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" the digits are 2 and 15, giving byte 47, a slash. The output is not scanned
        // again, so "%2541" becomes "%41" and stays so.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// "scorm://HOST/…" → HOST in lower case (empty when there is none).
std::string host_of(std::string_view uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  std::string host(rest);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// The path of the request URI as sent (still percent-encoded; without query and fragment);
// the shell's own path when there is no URI.
std::string_view path_of(const shell::SchemeRequest& r) {
  // The returned view may point into the request's own strings, so the request must outlive it.
  if (r.uri.empty()) return r.path.empty() ? std::string_view("/") : std::string_view(r.path);
  std::string_view uri = r.uri;
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  std::string_view rest = uri.substr(scheme_end + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  return rest.substr(0, rest.find_first_of("?#"));
}

shell::SchemeResponse not_found() {
  shell::SchemeResponse r;
  r.status = 404;
  return r;
}

// Compares whole path components, so /r/abc is not under /r/ab although the text begins the same.
// The directory itself does not count as under itself. Both paths must already be canonical,
// because links and ".." are not resolved here.
bool under(const fs::path& file, const fs::path& dir) {
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return f != file.end();
}

// Files above this size are streamed by the shell instead of read into the answer.
constexpr uint64_t kStreamAbove = 1 << 20;

// The file as the answer's body: read whole when small, else handed over open.
bool read_body(const fs::path& file, shell::SchemeResponse& r) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Opening a directory for reading can succeed, so the type is checked on the open descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A file of exactly 1048576 bytes is still read whole; one byte more and the descriptor stays
  // open, handed to the FileBody with its size.
  if (static_cast<uint64_t>(st.st_size) > kStreamAbove) {
    r.file = std::make_shared<const shell::FileBody>(fd, static_cast<uint64_t>(st.st_size));
    return true;
  }
  std::string& out = r.body;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size fstat gave; the resize below then drops the
    // unfilled tail.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

}  // namespace

std::string percent_decode(std::string_view bytes) { return app::utf8::lossy(percent_decode_bytes(bytes)); }

std::string content_type_for(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  std::string ext;
  // A leading dot starts no extension, so ".html" falls to the default type, while "a.b.HTML"
  // yields "html" after lowering.
  if (dot != std::string::npos && dot != 0 && app::utf8::valid(name.substr(dot + 1))) ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},   {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},     {"json", "application/json; charset=utf-8"},
      {"xml", "application/xml; charset=utf-8"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},                   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                 {"gif", "image/gif"},
      {"webp", "image/webp"},                 {"ico", "image/x-icon"},
      {"mp3", "audio/mpeg"},                  {"wav", "audio/wav"},
      {"mp4", "video/mp4"},                   {"m4v", "video/mp4"},
      {"webm", "video/webm"},                 {"woff", "font/woff"},
      {"woff2", "font/woff2"},                {"ttf", "font/ttf"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

shell::SchemeResponse serve_scorm_request(const fs::path& root, const shell::SchemeRequest& request) {
  const std::string host = host_of(request.uri);
  // The host becomes a folder name below the root, so it has to pass the id check before any path
  // is built from it.
  if (!is_scorm_safe_id(host)) return not_found();
  std::string_view path = path_of(request);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string raw = percent_decode_bytes(path);
  // The NUL test runs on the raw bytes because system calls end a path at the first NUL. An empty
  // path is refused too: no index page is substituted.
  if (raw.empty() || raw.find('\0') != std::string::npos) return not_found();
  const std::string decoded = app::utf8::lossy(raw);
  const fs::path rel(decoded);
  bool first = true;
  for (const auto& c : rel) {
    // Slashes were stripped before decoding, so "%2Fetc" still arrives here as "/etc". Joining an
    // absolute path would discard the root and host, hence the check on the first component. A
    // ".." is refused at any depth, even when "a/../b" would stay inside.
    if (c == ".." || (first && (c == "." || c == "/"))) return not_found();
    first = false;
  }
  std::error_code ec;
  const fs::path package = fs::canonical(root / host, ec);
  if (ec) return not_found();
  // Resolving links on both sides lets the containment check see the real location, so a link
  // leading out of the package is refused. A missing file sets the error code and ends as 404 as
  // well.
  const fs::path file = fs::canonical(root / host / rel, ec);
  if (ec || !under(file, package)) return not_found();
  // The bookkeeping of the package folder is not part of the course.
  if (file == package / "package.json") return not_found();
  shell::SchemeResponse r;
  if (!read_body(file, r)) return not_found();
  r.status = 200;
  // The type follows the resolved file, so a link is served with the type of its target's name.
  r.mime = content_type_for(file);
  r.headers = {{"Content-Type", r.mime}, {"Cache-Control", "no-store"}};
  return r;
}

}  // namespace mvx::apps
