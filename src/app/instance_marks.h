// Instance marks: a small append-only journal in the data directory in which an instance
// notes what happened to it with respect to the client store (found it busy, was demoted, went
// ahead without the lock). The UI drains it with `take` and deletes what it drained with
// `ack`; a drained batch that was never acknowledged is taken over by a drain a minute later.
// Every file-system failure is silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvx::app::instancemarks {

enum class Kind : uint8_t { StoreBusy, Demoted, Forwarded, FailOpen };

// "store-busy", "demoted", "forwarded", "fail-open".
std::string_view kind_text(Kind kind);
std::optional<Kind> kind_from_text(std::string_view text);

inline constexpr std::string_view kMarksFile = "instance-marks.ndjson";
inline constexpr std::string_view kBatchPrefix = "instance-marks.draining.";
inline constexpr uint64_t kAppendLimit = 4096;        // no append at this size or above
inline constexpr size_t kMaxMarksPerTake = 250;
inline constexpr uint64_t kStaleAfterMs = 60000;      // a batch this old is taken over
inline constexpr uint64_t kFutureSlackMs = 86400000;  // and one this far ahead as well
inline constexpr uint64_t kEarliestMarkMs = 1704067200000;  // 2024-01-01 00:00:00 UTC

// Once-per-process flags of the kinds written at most once.
inline std::atomic<bool> BUSY_ONCE{false};
inline std::atomic<bool> DEMOTED_ONCE{false};
inline std::atomic<bool> FAIL_OPEN_ONCE{false};

struct Mark {
  Kind kind = Kind::Forwarded;
  uint64_t ts = 0;
  bool operator==(const Mark&) const = default;
};

// The result of a drain: the batch file names (no directory) whose marks were returned.
struct Taken {
  std::vector<std::string> batch;
  std::vector<Mark> marks;
};

// {"kind": text, "ts": number}
nlohmann::ordered_json to_json(const Mark& mark);
// {"batch": [...], "marks": [...]}
nlohmann::ordered_json to_json(const Taken& taken);

// {"k":"<kind>","t":<ms>} and a line feed.
std::string format_line(Kind kind, uint64_t t_ms);

// Parses one line of a marks file; nullopt when the line is dropped.
std::optional<Mark> parse_line(std::string_view line, uint64_t now_ms);

// True for a name of the batch form: the prefix followed by at least one digit or dot and
// nothing else.
bool is_batch_name(std::string_view name);

// Appends one mark to the marks file unless it already holds 4,096 bytes or more. The
// directory is not created. True when the whole line was written.
bool append_line(const std::filesystem::path& dir, Kind kind, uint64_t t_ms);

// Records a mark of `kind` with the current time; "store-busy", "demoted" and "fail-open" at
// most once per process (a failed write re-arms the flag).
void record(const std::filesystem::path& dir, Kind kind);

// Records "store-busy" when `error_text` is exactly "STORE_BUSY" and the store was neither
// yielded nor is being watched for demotion.
void note_store_busy(const std::filesystem::path& dir, std::string_view error_text);

// Drains the marks file and the stale batches, with the current time, this process's id and
// the next drain sequence number. Blocking file work.
Taken take(const std::filesystem::path& dir);
// The drain with explicit time, process id and sequence number.
Taken take_with(const std::filesystem::path& dir, uint64_t now_ms, uint64_t pid, uint32_t seq);

// Deletes the named batch files of the data directory; names not of the batch form are
// ignored. Files that could not be deleted are retried by the next drain. Returns the number
// of files deleted.
uint64_t ack(const std::filesystem::path& dir, const std::vector<std::string>& names);

// The batch paths acknowledged but not yet deleted.
std::vector<std::filesystem::path> acked_unremoved();

}  // namespace mvx::app::instancemarks
