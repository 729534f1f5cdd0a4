// Keeping the mail cache under the UI's byte cap: the eviction loop, the cap upkeep and the
// settling of one newly stored entry.
//
//   MVX_TRY(enforce_cap(ctx, cache, db_path, cap, gen));                  // mail_cache_enforce_cap
//   MVX_TRY(enforce_cap(ctx, cache, db_path, cap, gen, stored_path));     // after a foreground download
//   auto out = MVX_TRY(settle(ctx, cache, db_path, SettleEntry::file(stored_path), cap, gen));
//
// The cache is trimmed to (cap / 10) × 9 once it is above the cap, lowest keep rank first
// (cap_bytes.h). Each database phase takes the Write lane and the connection afresh, so reads
// and UI patches run between the passes; attachment files are deleted while neither is held.
// A file is deleted by the path its row records, and only when that path lies in the
// database's attachment folder; a row that points elsewhere is dropped and the file left alone.
// Every phase compares `gen` with the cache epoch: a wipe in between ends the work quietly.
// Call these holding no lane and not the `db` mutex.
//
// While a body still lacks its byte count (rows from before the size column), the body figures
// are incomplete: the upkeep then still holds the attachment files to the cap (files only),
// rather than stopping, and logs why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mail/mail_cache.h"
#include "mail/mail_records.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

// The entry a settle decides about: a cached body, or an attachment file by the text of its
// `attachments.path`.
struct SettleEntry {
  static SettleEntry body(std::string account_id, std::string id) {
    return SettleEntry{false, std::move(account_id), std::move(id), {}};
  }
  static SettleEntry file(std::string path) { return SettleEntry{true, {}, {}, std::move(path)}; }

  bool is_file = false;
  std::string account_id;
  std::string id;
  std::string path;
};

// Evicts entries ranked strictly below `score_limit` (never `keep_path`) until the evictable
// bytes are at most `target`, when they are above `bound` at the start. True when it ended at
// or below its bound; false when it gave up (nothing left to evict, 1,000 passes, the epoch
// moved).
Result<bool> evict_until(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path, int64_t bound,
                         int64_t target, int64_t score_limit, const std::optional<std::string>& keep_path, uint64_t gen,
                         bool files_only);

// Without `keep_path` (the command): fills in missing body sizes first (Write-lane batches).
// With it (a foreground download): that file is never evicted and no backfill runs. A cap below
// 1 does nothing.
Result<bool> enforce_cap(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path, int64_t cap_bytes,
                         uint64_t gen, const std::optional<std::string>& keep_path = std::nullopt);

// After a background store: keeps the entry and evicts cheaper ones when they make the room
// ("kept"), or evicts the entry itself ("dropped"; an entry the user opened is never dropped).
// "absent" when it is not cached, "stale" when the epoch moved or the database changed.
Result<SettleOutcome> settle(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                             const SettleEntry& entry, int64_t cap_bytes, uint64_t gen);

}  // namespace mvx::mail
