// The byte figures of the mail cache and the database steps eviction is built from.
//
//   auto plan = plan_evict_batch(conn, keep, skip, ceiling, need, /*bodies=*/true);
//   if (plan.kind == EvictPlan::Reserved) { /* delete plan.paths outside the lane */ }
//
// What counts towards the UI's byte cap: the byte length of every cached full body
// (`body_bytes`) plus the size of every attachment file row (`attachments.size`). Entries
// leave from the smallest keep rank upward:
//   body  MAX(COALESCE(sort_key,0),COALESCE(opened_at,0))   over messages with full_json
//   file  MAX(COALESCE(mail_ord,0),COALESCE(opened_at,0))   over attachments with evicting = 0
// — the exact expressions of the partial indexes idx_messages_keep and idx_attachments_keep, so
// the rank queries below run on them. On equal ranks a body goes before a file.
//
// Every step runs on the open connection while its caller holds a lane permit and the `db`
// mutex (DbAccess); none takes a lane itself. The figures used for decisions fail with the
// database's text; the steps used inside the eviction loop never fail (a failing query counts
// as no candidates, no room or 0 bytes). Byte sums saturate at the largest 64-bit integer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/db/database.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

inline constexpr int64_t kNoRankCeiling = std::numeric_limits<int64_t>::max();
// Work per call: bodies sized per backfill batch, bodies per eviction, bodies and files per
// plan (one plan is one Write-lane turn of the eviction loop).
inline constexpr int64_t kBackfillRows = 200;
inline constexpr int64_t kBackfillBytes = 8 * 1024 * 1024;
inline constexpr int64_t kEvictBodiesPerCall = 100;
inline constexpr int64_t kPlanBodies = 1000;
inline constexpr size_t kPlanFiles = 100;

// The running byte totals the cap reads instead of summing 100,000 rows per decision: table
// `cache_bytes` (one row: body bytes, attachment bytes, bytes of attachments not reserved),
// kept by triggers on every insert, update and delete of `messages` and `attachments`, and
// filled from the tables when it is first created. Part of opening a database (finish_schema).
// Delete triggers do not fire for rows that INSERT OR REPLACE removes: the cache never writes
// these two tables that way.
Status install_byte_totals(db::Database& conn);

int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);
// The trim target of a cap: (cap / 10) × 9, the division first.
inline int64_t cap_target(int64_t cap) { return (cap / 10) * 9; }

// Sum of `body_bytes` of the cached bodies.
Result<int64_t> bodies_bytes(db::Database& conn);
// Attachment bytes (reserved files included) plus body bytes.
Result<int64_t> cached_bytes(db::Database& conn);
// The database file plus its "-wal" file; an unreadable file counts 0.
int64_t db_disk_bytes(const std::filesystem::path& db_path);
// Sizes up to 200 pending bodies (at most 8 MiB of them) in one transaction; true when no body
// is pending afterwards.
Result<bool> backfill_body_bytes_batch(db::Database& conn);
// Whether a body whose sort key is above `score` was evicted before.
Result<bool> evicted_above(db::Database& conn, int64_t score);

// Files not reserved (and bodies when they count), minus `subtract`, never below 0.
int64_t evictable_used(db::Database& conn, int64_t subtract, bool bodies_count);

// Whether entries ranked strictly below `score` could free `need` bytes: files first (those in
// `skip` do not count), then bodies. None when a query failed. Walks the entries below the
// score in rank order and stops as soon as the need is covered.
std::optional<bool> covers_below(db::Database& conn, int64_t score, int64_t need, const std::set<std::string>& skip);

// Evicts the lowest-ranked bodies below `bound` (at most 100, at least one) until `need` bytes
// are freed; the list rows stay. True when a body was evicted.
bool evict_bodies(db::Database& conn, int64_t need, int64_t bound);

struct EvictPlan {
  enum Kind { Nothing, BodiesEvicted, Reserved } kind = Nothing;
  std::vector<std::string> paths;  // Reserved: the rows now marked evicting = 1
};
// One batch in the merged order of keep rank: bodies are evicted at once, files only reserved
// (their deletion happens outside the lane). `excluded` is never chosen.
EvictPlan plan_evict_batch(db::Database& conn, const std::optional<std::string>& excluded,
                           const std::set<std::string>& skip, int64_t ceiling, int64_t need, bool bodies_count);
// The rows of deleted files go: every reserved row (evicting = 1) of `paths`, one statement per
// 500 paths. `absent`: paths that had no reserved row; `failed`: paths of a statement that
// failed, whose rows stay.
struct DeletedRows {
  std::vector<std::string> absent, failed;
};
DeletedRows delete_reserved_rows(db::Database& conn, const std::vector<std::string>& paths);
// Gives the rows of `paths` back to the cache (evicting = 0); the sizes of the rows released.
int64_t release_reserved(db::Database& conn, const std::vector<std::string>& paths);

// Whether `file` lies directly in the attachment folder `dir`: the only files eviction deletes.
bool in_attach_dir(const std::optional<std::filesystem::path>& dir, const std::filesystem::path& file);
// in_attach_dir for a delete that a row asks for; a file elsewhere is named in the diagnostic
// "[mailcache] {what}: файл вне каталога вложений не удаляю, забываю строку: {path}" and must
// stay (its row goes).
bool row_file_deletable(const std::optional<std::filesystem::path>& dir, const std::filesystem::path& file,
                        std::string_view what);

}  // namespace mvx::mail
