// The calendar events of the cache: replaced whole by the UI's last fetched list, read back
// earliest start first.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

inline constexpr size_t kCalendarMaxEvents = 500;
inline constexpr size_t kCalendarMaxEventBytes = 65536;
inline constexpr size_t kCalendarMaxTotalBytes = 2097152;

// Replaces the stored events with those of `events_json` (a JSON array): the first 500
// elements, each with a non-empty string "id", at most 64 KiB of compact JSON each and 2 MiB
// in all. A repeated id replaces the earlier event and counts once. Answers how many events
// are stored; 0 without writing when `gen` is stale.
Result<size_t> calendar_replace(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path, uint64_t gen,
                                std::string_view events_json);

// The stored events' JSON texts, earliest start first (starts read as times when SQLite can
// read them, as text otherwise), events without a start last.
Result<std::vector<std::string>> calendar_load(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                               int64_t limit);

}  // namespace mvx::mail
