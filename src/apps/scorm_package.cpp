// Downloading, unpacking and making ready one SCORM package.
#include <fcntl.h>
#include <stdio.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/error_mappers.h"
#include "app/file_util.h"
#include "apps/scorm.h"
#include "platform/http/http.h"
#include "platform/matrix/crypto/primitives.h"
#include "rooms/direct_http.h"

namespace mvx::apps {
namespace {

namespace fs = std::filesystem;

// A SCORM course looks for its runtime in the windows above its frame, as `API` (SCORM 1.2) or
// `API_1484_11` (SCORM 2004). Both objects share one `data` store that lives only in this page, so
// its values are gone after a reload. Setting "cmi.core.lesson_status" to "passed" stores the
// value and fires the event on this window; setting it again fires again. __SCORM_ENTRY__ must
// stay in the text, because scorm_wrapper_page replaces it with the launch address.
constexpr const char* kWrapperTemplate = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<style>html,body{margin:0;height:100%;overflow:hidden;background:#fff}iframe{border:0;width:100%;height:100%;display:block}</style>
</head>
<body>
<script>
(function () {
  var data = {};
  function completes(name, value) {
    return (name === "cmi.core.lesson_status" && (value === "completed" || value === "passed")) ||
      (name === "cmi.completion_status" && value === "completed") ||
      (name === "cmi.success_status" && value === "passed");
  }
  function runtime() {
    function init() { return "true"; }
    function get(name) { var v = data[name]; return v ? v : ""; }
    function set(name, value) {
      data[name] = value;
      var text = String(value);
      if (completes(name, text)) {
        try {
          window.dispatchEvent(new CustomEvent("scorm-complete", { detail: { name: name, value: text } }));
        } catch (e) {}
      }
      return "true";
    }
    function ok() { return "true"; }
    function noError() { return "0"; }
    function empty() { return ""; }
    return {
      LMSInitialize: init, LMSGetValue: get, LMSSetValue: set, LMSCommit: ok, LMSFinish: ok,
      LMSGetLastError: noError, LMSGetErrorString: empty, LMSGetDiagnostic: empty,
      Initialize: init, GetValue: get, SetValue: set, Commit: ok, Terminate: ok,
      GetLastError: noError, GetErrorString: empty, GetDiagnostic: empty
    };
  }
  window.API = runtime();
  window.API_1484_11 = runtime();
})();
</script>
<iframe src="__SCORM_ENTRY__" allow="autoplay; fullscreen"></iframe>
</body>
</html>
)html";

// What the last download of a package said about itself.
struct PackageMeta {
  // Server path the package came from; the validators below are used only when a call asks for the
  // same path.
  std::string file_path;
  std::string sha256;
  // Sent back as If-None-Match; empty when the server gave none.
  std::string etag;
  std::string last_modified;
};

// A missing or malformed file gives no value, as parsing runs with exceptions off, and a missing
// or mistyped field reads as empty. Without metadata the package can still play; it is just asked
// for without validators.
std::optional<PackageMeta> read_meta(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto s = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  return PackageMeta{s("filePath"), s("sha256"), s("etag"), s("lastModified")};
}

Status write_file(const fs::path& file, std::string_view text) {
  if (!app::write_private_file(file, text))
    return Error(ErrorKind::Io, fmt::format("не удалось записать {}", file.filename().string()));
  return ok_status();
}

Status write_meta(const fs::path& file, const PackageMeta& m) {
  nlohmann::json j{{"filePath", m.file_path}, {"sha256", m.sha256}, {"etag", m.etag}, {"lastModified", m.last_modified}};
  return write_file(file, j.dump());
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string digest_hex(std::string_view bytes) {
  auto d = matrix::crypto::sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return d.ok() ? hex(*d) : std::string();
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// One lock per material, so two calls for one package never work on the same folders.
std::shared_ptr<std::mutex> package_lock(const std::string& safe_id) {
  static std::mutex mu;
  // Weak pointers let a mutex go once no call uses it, while the map entry stays. The caller must
  // keep the returned pointer for as long as it holds the lock.
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard g(mu);
  auto& w = locks[safe_id];
  auto m = w.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    w = m;
  }
  return m;
}

// "a/course.zip" gives {"a", "course.zip"}. An empty path, a leading, trailing or double slash,
// and a "." or ".." segment are refused; `segments` may then hold the parts read so far.
bool valid_file_path(std::string_view path, std::vector<std::string>& segments) {
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    segments.emplace_back(seg);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// restore_leftovers finds these folders by prefix and id. The leading dot keeps their names from
// passing is_scorm_safe_id.
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kOldPrefix = ".old-";

std::string wrapper_address(const std::string& safe_id) { return fmt::format("scorm://{}/wrapper.html", safe_id); }

// Unpacks into a fresh staging folder beside the package folder and swaps it in once ready.
Status install_package(const fs::path& root, const fs::path& dir, std::string_view archive, const PackageMeta& meta,
                       const ScormLimits& limits) {
  std::error_code ec;
  if (auto why = app::ensure_private_dir(root)) return Error(ErrorKind::Io, *why);
  // Staging lies under the same root as the package folder because a rename cannot cross file
  // systems.
  const fs::path staging = root / fmt::format("{}{}-{}", kStagingPrefix, dir.filename().string(), random_suffix());
  // Removes whatever `p` names on the way out: the staging folder after an error, the previous
  // package after an exchange or the two renames, nothing once `p` is empty.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      if (!p.empty()) fs::remove_all(p, e);
    }
  } cleanup{staging};
  if (auto why = app::ensure_private_dir(staging / "extracted")) return Error(ErrorKind::Io, *why);
  MVX_TRY(unpack_scorm_archive(archive, staging / "extracted", limits.max_unpacked_bytes, limits.max_entries));
  auto entry = scorm_find_entry(staging / "extracted");
  if (!entry) return make_error(std::string(kScormNoEntry));
  // Both files go in before the swap: prepare_scorm takes the presence of wrapper.html in the
  // final folder as the sign of a ready package.
  MVX_TRY(write_meta(staging / "package.json", meta));
  MVX_TRY(write_file(staging / "wrapper.html", scorm_wrapper_page(*entry)));
  if (fs::exists(fs::symlink_status(dir, ec))) {
    // One step: the new package takes the folder's name and the previous one the staging
    // name, which the cleanup then removes.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) return ok_status();
    // These two codes mean that the file system or kernel lacks the exchange; another error is
    // final and leaves the ready folder as it was.
    if (errno != EINVAL && errno != ENOSYS) return Error(ErrorKind::Io, std::system_category().message(errno));
    // A file system without the exchange: two renames. A death between them leaves the
    // previous package under ".old-*", which restore_leftovers puts back.
    const fs::path old = root / fmt::format("{}{}-{}", kOldPrefix, dir.filename().string(), random_suffix());
    fs::rename(dir, old, ec);
    if (ec) return Error(ErrorKind::Io, ec.message());
    fs::rename(staging, dir, ec);
    if (ec) {
      std::error_code back;
      // Puts the previous package back. `cleanup` still names the staging folder here, so the old
      // one is not removed.
      fs::rename(old, dir, back);
      return Error(ErrorKind::Io, ec.message());
    }
    cleanup.p = old;  // the previous version goes once the new one is in place
    return ok_status();
  }
  fs::rename(staging, dir, ec);
  if (ec) return Error(ErrorKind::Io, ec.message());
  cleanup.p.clear();
  return ok_status();
}

// What a run that ended early left beside the package folder: a previous package under
// ".old-{id}-*" while the folder is missing (a death between the two renames) is put back;
// then every ".staging-{id}-*" and ".old-{id}-*" is removed. The caller holds the package lock.
void restore_leftovers(const fs::path& root, const std::string& safe_id) {
  const fs::path dir = root / safe_id;
  const std::string old_prefix = std::string(kOldPrefix) + safe_id + "-";
  const std::string staging_prefix = std::string(kStagingPrefix) + safe_id + "-";
  std::vector<fs::path> olds, leftovers;
  std::error_code ec;
  // Names are gathered first, since it is unspecified whether a directory iterator sees changes
  // made while it runs. A missing root just yields no names.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(old_prefix)) olds.push_back(it->path());
    if (name.starts_with(old_prefix) || name.starts_with(staging_prefix)) leftovers.push_back(it->path());
  }
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    for (const auto& old : olds) {
      std::error_code rn;
      // Only a folder with wrapper.html is a complete package; the first that can be renamed wins,
      // and the others are removed below.
      if (!fs::exists(old / "wrapper.html", rn)) continue;
      fs::rename(old, dir, rn);
      if (!rn) break;
    }
  }
  for (const auto& p : leftovers) {
    std::error_code rm;
    fs::remove_all(p, rm);
  }
}

}  // namespace

Result<fs::path> scorm_root_from(const fs::path& cache_dir) {
  // A folder in the shared temporary directory would be another user's to plant or read.
  if (cache_dir.empty()) return make_error(std::string(kScormNoCacheFolder));
  return cache_dir / "morvex-scorm";
}

// A variable set to an empty text counts as unset. With neither one, `cache` stays empty and
// scorm_root_from answers the error.
Result<fs::path> scorm_root() {
  fs::path cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    cache = fs::path(x) / app::kBundleId;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    cache = fs::path(home) / ".cache" / app::kBundleId;
  }
  return scorm_root_from(cache);
}

std::string scorm_safe_id(std::string_view material_id) {
  return "p" + digest_hex(material_id).substr(0, 32);
}

bool is_scorm_safe_id(std::string_view text) {
  if (text.size() != 33 || text.front() != 'p') return false;
  for (char c : text.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> scorm_find_entry(const fs::path& extracted) {
  std::ifstream in(extracted / "imsmanifest.xml", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    static constexpr std::string_view kHref = "href=\"";
    for (size_t at = text.find(kHref); at != std::string::npos; at = text.find(kHref, at)) {
      at += kHref.size();
      const size_t close = text.find('"', at);
      if (close == std::string::npos) break;
      std::string cand = text.substr(at, close - at);
      // The query is cut before the extension is judged: "Page.HTML?x=1" becomes "Page.HTML" and
      // passes through its lower-case copy, while the answer keeps its case.
      if (auto q = cand.find('?'); q != std::string::npos) cand.resize(q);
      std::string lower = cand;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The href is a URL reference: judge the path it names, escapes decoded.
      const std::string decoded = percent_decode(cand);
      // The extension is tested on the raw text, containment on the decoded one: "%2e%2e/a.html"
      // decodes to "../a.html" and is refused. ".." is refused anywhere, so "a..b.html" is out as
      // well. The search then goes on to the next href.
      if ((lower.ends_with(".html") || lower.ends_with(".htm")) && decoded.find("..") == std::string::npos &&
          !decoded.starts_with("/") && decoded.find('\0') == std::string::npos)
        return decoded;
    }
  }
  for (const char* name : {"index.html", "story.html", "index_lms.html", "scormdriver/indexAPI.html", "res/index.html",
                           "index.htm"}) {
    std::error_code ec;
    if (fs::exists(extracted / name, ec)) return std::string(name);
  }
  return std::nullopt;
}

// "a b/index.html" gives "extracted/a%20b/index.html": each segment is encoded alone so that the
// slashes survive, and empty segments are dropped.
std::string scorm_wrapper_page(std::string_view entry) {
  std::string src = "extracted";
  size_t start = 0;
  while (start <= entry.size()) {
    size_t end = entry.find('/', start);
    if (end == std::string_view::npos) end = entry.size();
    if (end > start) src += "/" + app::pct(entry.substr(start, end - start));
    start = end + 1;
  }
  std::string page(kWrapperTemplate);
  static constexpr std::string_view kPlaceholder = "__SCORM_ENTRY__";
  // The placeholder must be found, as replace throws std::out_of_range for npos.
  page.replace(page.find(kPlaceholder), kPlaceholder.size(), src);
  return page;
}

// Under the package lock, leftovers are settled and the cached package is recognised, then the
// server is asked, and only a successful answer with new content leads to an install. The path is
// checked before any folder is touched.
Result<std::string> prepare_scorm(const Context& ctx, const fs::path& root, std::string_view material_id,
                                  std::string_view file_path, const ScormLimits& limits) {
  std::vector<std::string> segments;
  if (!valid_file_path(file_path, segments)) return make_error(std::string(kScormBadPath));
  const std::string safe = scorm_safe_id(material_id);
  const fs::path dir = root / safe;
  // `lock` is declared before `guard`, so the mutex is unlocked before the last reference to it
  // can go.
  auto lock = package_lock(safe);
  std::lock_guard guard(*lock);
  // Must come before `ready` is read, since it may put a previous package back in place.
  restore_leftovers(root, safe);

  std::error_code ec;
  const bool ready = fs::exists(dir / "wrapper.html", ec);
  std::optional<PackageMeta> meta = ready ? read_meta(dir / "package.json") : std::nullopt;
  const bool same_file = meta && meta->file_path == file_path;

  auto origin = rooms::homeserver_origin();
  if (!origin) return ready ? Result<std::string>(wrapper_address(safe)) : Result<std::string>(std::move(origin).error());
  std::string url = *origin + "/learning/files";
  for (const auto& s : segments) url += "/" + app::pct(s);
  http::Request req;
  req.url = url;
  // A 304 or an error status must arrive as a response, since the status is judged below.
  req.fail_on_status = false;
  // With a ready package the whole revalidation is bounded from its start: a silent, an
  // unreachable or a trickling server holds the launch for revalidate_stall at most.
  req.timeout = ready ? std::min(limits.timeout, limits.revalidate_stall) : limits.timeout;
  // With the default limits a ready package gets min(10 min, 5 s) = 5 s for the whole request and
  // min(60 s, 5 s) = 5 s for a stall; a first download gets 10 min and 60 s.
  req.stall_timeout = ready ? std::min(limits.stall_timeout, limits.revalidate_stall) : limits.stall_timeout;
  req.max_body_bytes = limits.max_download_bytes;
  // Validators of another path could bring a 304 for a file that was never downloaded, hence
  // `same_file`.
  if (same_file && !meta->etag.empty()) req.headers.emplace_back("If-None-Match", meta->etag);
  if (same_file && !meta->last_modified.empty()) req.headers.emplace_back("If-Modified-Since", meta->last_modified);
  // A ready package answers every failure of its revalidation, unless the caller gave up.
  auto ready_or = [&](Error e) -> Result<std::string> {
    if (ready && !ctx.done()) return wrapper_address(safe);
    return e;
  };
  http::Client client;
  auto resp = client.send(ctx, req);
  if (!resp.ok()) {
    if (app::req_err(resp.error()).find("response body too large") != std::string::npos)
      return ready_or(make_error(std::string(kScormTooLarge)));
    return ready_or(make_error(resp.error().message));
  }
  if (resp->status < 200 || resp->status > 299)  // 304 included: the ready package is current
    return ready_or(make_error(fmt::format("scorm download HTTP {}", resp->status)));

  PackageMeta fresh{std::string(file_path), digest_hex(resp->body), resp->header("etag").value_or(""),
                    resp->header("last-modified").value_or("")};
  // The server sent the whole file again with the same bytes: unpacking is skipped and only the
  // metadata is renewed. A failed write is ignored, as old validators merely cost another
  // download.
  if (same_file && fresh.sha256 == meta->sha256) {
    (void)write_meta(dir / "package.json", fresh);
    return wrapper_address(safe);
  }
  // A caller that gave up gets an error here even with a package ready, and no unpacking starts.
  MVX_TRY(ctx.check());
  // The install swaps the new folder in whole, so a failed one leaves the ready package.
  if (auto installed = install_package(root, dir, resp->body, fresh, limits); !installed.ok())
    return ready_or(std::move(installed).error());
  return wrapper_address(safe);
}

}  // namespace mvx::apps
