/*
 * Keeps a small journal of instance events on disk and hands it over in two steps. Marks are
 * appended as JSON lines to one file; a drain renames that file to a batch name, so later appends
 * start a fresh one, then parses it together with stale batches left behind. The caller gets the
 * batch names and passes them to ack, which deletes the files; an unacknowledged batch can be
 * returned again once stale. Drain and ack share one lock, while appends run without it.
 */
#include "app/instance_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "app/file_util.h"
#include "app/utf8.h"
#include "app/store_flags.h"

namespace mvx::app::instancemarks {
namespace {

namespace fs = std::filesystem;

// Indexed by the numeric value of Kind, so the order must follow the enum. Lines already on disk
// carry these texts too.
constexpr std::array<std::string_view, 4> kKindTexts = {"store-busy", "demoted", "forwarded",
                                                        "fail-open"};

// Serialises take and ack within the process. Lock order: MARKS_LOCK, then ACKED_UNREMOVED.
std::mutex MARKS_LOCK;
std::atomic<uint32_t> TAKE_SEQ{0};

// Batches whose ack could not delete them, held in memory only: after a restart such a file is an
// ordinary stale batch again. It has its own mutex because acked_unremoved reads the list without
// MARKS_LOCK.
struct AckedUnremoved {
  std::mutex mutex;
  std::vector<fs::path> paths;
};
AckedUnremoved ACKED_UNREMOVED;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::atomic<bool>* once_flag(Kind kind) {
  switch (kind) {
    case Kind::StoreBusy: return &BUSY_ONCE;
    case Kind::Demoted: return &DEMOTED_ONCE;
    case Kind::FailOpen: return &FAIL_OPEN_ONCE;
    case Kind::Forwarded: return nullptr;
  }
  return nullptr;
}

// The once-per-process write of `kind`.
void record_once(const fs::path& dir, Kind kind, std::atomic<bool>& flag, uint64_t t_ms) {
  bool expected = false;
  // The flag is claimed before the write, so of two threads arriving together one appends. A
  // failed append, a full file included, clears it for a later call.
  if (!flag.compare_exchange_strong(expected, true)) return;
  if (!append_line(dir, kind, t_ms)) flag.store(false, std::memory_order_release);
}

// The drain time of a batch name (its second dot-separated field after the prefix).
std::optional<uint64_t> batch_time(std::string_view name) {
  // Needs a name that passed is_batch_name. With 41.1704067200000.3 after the prefix the field is
  // 1704067200000; 41 alone, 41..3 or a number beyond 64 bits gives no time, and stale_batches
  // then passes over the file.
  std::string_view rest = name.substr(kBatchPrefix.size());
  const size_t first_dot = rest.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view field = rest.substr(first_dot + 1);
  field = field.substr(0, field.find('.'));
  if (field.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// At now = 1704067260000 a batch of 1704067200000 has age 60000 and is stale. A time slightly
// ahead of the clock counts as age 0; one more than a day ahead is stale at once, or it would wait
// for the clock to catch up.
bool is_stale(uint64_t batch_ms, uint64_t now) {
  if (batch_ms > saturating_add(now, kFutureSlackMs)) return true;
  const uint64_t age = batch_ms > now ? 0 : now - batch_ms;
  return age >= kStaleAfterMs;
}

// Retries the deletions the UI asked for earlier, then copies the paths still left.
std::vector<fs::path> retry_acked_unremoved() {
  {
    std::lock_guard lock(ACKED_UNREMOVED.mutex);
    auto& paths = ACKED_UNREMOVED.paths;
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [](const fs::path& p) {
                                 return ::unlink(p.c_str()) == 0 || !path_exists(p);
                               }),
                paths.end());
  }
  std::lock_guard lock(ACKED_UNREMOVED.mutex);
  return ACKED_UNREMOVED.paths;
}

// The stale batch files of the directory, sorted by file name bytes.
std::vector<fs::path> stale_batches(const fs::path& dir, uint64_t now) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!utf8::valid(name) || !is_batch_name(name)) continue;
    const auto t = batch_time(name);
    if (!t || !is_stale(*t, now)) continue;
    found.push_back(it->path());
  }
  // Byte order is not time order: the process id comes first, so a batch of process 1000 sorts
  // before one of 999.
  std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return found;
}

}  // namespace

std::string_view kind_text(Kind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

std::optional<Kind> kind_from_text(std::string_view text) {
  for (size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == text) return static_cast<Kind>(i);
  return std::nullopt;
}

nlohmann::ordered_json to_json(const Mark& mark) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(kind_text(mark.kind));
  j["ts"] = mark.ts;
  return j;
}

nlohmann::ordered_json to_json(const Taken& taken) {
  nlohmann::ordered_json j;
  j["batch"] = nlohmann::ordered_json::array();
  for (const auto& name : taken.batch) j["batch"].push_back(name);
  j["marks"] = nlohmann::ordered_json::array();
  for (const auto& mark : taken.marks) j["marks"].push_back(to_json(mark));
  return j;
}

std::string format_line(Kind kind, uint64_t t_ms) {
  return fmt::format("{{\"k\":\"{}\",\"t\":{}}}\n", kind_text(kind), t_ms);
}

std::optional<Mark> parse_line(std::string_view line, uint64_t now) {
  const std::string_view trimmed = utf8::trim(line);
  const auto value = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto k = value.find("k");
  const auto t = value.find("t");
  if (k == value.end() || !k->is_string() || t == value.end()) return std::nullopt;
  const auto kind = kind_from_text(k->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  uint64_t ts = 0;
  // The parser stores a plain non-negative integer as unsigned. Fractions and integers too large
  // for 64 bits become floating point and are dropped by the last branch.
  if (t->is_number_unsigned()) {
    ts = t->get<uint64_t>();
  } else if (t->is_number_integer() && t->get<int64_t>() >= 0) {
    ts = static_cast<uint64_t>(t->get<int64_t>());
  } else {
    return std::nullopt;
  }
  if (ts < kEarliestMarkMs || ts > saturating_add(now, kFutureSlackMs)) return std::nullopt;
  return Mark{*kind, ts};
}

bool is_batch_name(std::string_view name) {
  if (name.size() <= kBatchPrefix.size() || !name.starts_with(kBatchPrefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kBatchPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool append_line(const fs::path& dir, Kind kind, uint64_t t_ms) {
  const fs::path path = dir / kMarksFile;
  struct stat st {};
  // The size is tested before the write, so a file of 4095 bytes still takes one more line. A
  // missing file fails the stat and is created below.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kAppendLimit)
    return false;
  const std::string line = format_line(kind, t_ms);
  const int fd = open_private(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return false;
  const bool written = write_all(fd, line);
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

void record(const fs::path& dir, Kind kind) {
  const uint64_t t = unix_millis_now();
  std::atomic<bool>* flag = once_flag(kind);
  if (flag == nullptr) {
    append_line(dir, kind, t);
    return;
  }
  record_once(dir, kind, *flag, t);
}

void note_store_busy(const fs::path& dir, std::string_view error_text) {
  if (error_text != "STORE_BUSY") return;
  if (STORE_YIELDED.load() || STORE_WATCH_STARTED.load()) return;
  record_once(dir, Kind::StoreBusy, BUSY_ONCE, unix_millis_now());
}

Taken take(const fs::path& dir) {
  const uint64_t now = unix_millis_now();
  const auto pid = static_cast<uint64_t>(::getpid());
  const uint32_t seq = TAKE_SEQ.fetch_add(1);
  return take_with(dir, now, pid, seq);
}

Taken take_with(const fs::path& dir, uint64_t now, uint64_t pid, uint32_t seq) {
  std::lock_guard lock(MARKS_LOCK);

  const std::vector<fs::path> unremoved = retry_acked_unremoved();
  std::vector<fs::path> batches = stale_batches(dir, now);
  // These were already acknowledged, so returning them again would deliver their marks twice.
  std::erase_if(batches, [&](const fs::path& p) {
    return std::find(unremoved.begin(), unremoved.end(), p) != unremoved.end();
  });

  const fs::path drained = dir / fmt::format("{}{}.{}.{}", kBatchPrefix, pid, now, seq);
  // Without a marks file the rename fails and the drain returns stale batches alone.
  if (::rename((dir / kMarksFile).c_str(), drained.c_str()) == 0) batches.push_back(drained);

  Taken taken;
  for (const auto& path : batches) {
    const std::string name = path.filename().string();
    if (!utf8::valid(name)) continue;
    const auto bytes = read_whole_file(path);
    if (!bytes) continue;
    const std::string text = utf8::lossy(*bytes);

    std::vector<Mark> marks;
    size_t begin = 0;
    while (begin <= text.size()) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      if (auto mark = parse_line(std::string_view(text).substr(begin, end - begin), now))
        marks.push_back(*mark);
      begin = end + 1;
    }

    // A batch that would push the total past 250 stays on disk whole for a later drain: after 200
    // marks, one of 60 is skipped while a following one of 50 still fits. While no marks are taken
    // yet, a batch of any size is accepted and cut to 250, since skipping it would block it in
    // every drain.
    if (!taken.marks.empty() && taken.marks.size() + marks.size() > kMaxMarksPerTake) continue;
    const size_t keep = std::min(marks.size(), kMaxMarksPerTake);
    taken.marks.insert(taken.marks.end(), marks.begin(),
                       marks.begin() + static_cast<std::ptrdiff_t>(keep));
    // A batch without one valid mark is listed too, so that the ack can delete it.
    taken.batch.push_back(name);
  }
  return taken;
}

uint64_t ack(const fs::path& dir, const std::vector<std::string>& names) {
  std::lock_guard lock(MARKS_LOCK);
  uint64_t count = 0;
  for (const auto& name : names) {
    // Only digits and dots may follow the prefix, so the name holds no slash and the path stays
    // inside dir.
    if (!is_batch_name(name)) continue;
    const fs::path path = dir / name;
    if (::unlink(path.c_str()) == 0) {
      ++count;
      continue;
    }
    // A file already gone is neither counted nor queued; one still there waits for
    // retry_acked_unremoved.
    if (!path_exists(path)) continue;
    std::lock_guard guard(ACKED_UNREMOVED.mutex);
    auto& paths = ACKED_UNREMOVED.paths;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return count;
}

std::vector<fs::path> acked_unremoved() {
  std::lock_guard lock(ACKED_UNREMOVED.mutex);
  return ACKED_UNREMOVED.paths;
}

}  // namespace mvx::app::instancemarks
