// The walk state and coverage of each (account, folder) pair: progress patches from the UI's
// walk, the state of one folder for several accounts, the coverage mark, and the erase of a
// folder's cached copy (rows and attachment files, two Write phases with the file deletions
// between them holding nothing).
//
// The erase stamps the folder's `trimmed_at`, so a walk that started before it and reports
// afterwards ("started_at" before the trim) cannot mark the emptied folder walked or complete.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mail/mail_cache.h"
#include "mail/mail_records.h"
#include "platform/db/database.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

// True when the patch was applied with its walk progress.
Result<bool> set_folder_sync(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                             const std::string& account_id, const std::string& folder, const FolderSyncPatch& patch,
                             uint64_t gen);

Result<std::map<std::string, FolderSyncOut>> get_folder_sync_many(const Context& ctx, MailCache& cache,
                                                                  const std::filesystem::path& db_path,
                                                                  const std::string& folder,
                                                                  const std::vector<std::string>& account_ids,
                                                                  bool with_min_ord);

// Marks the folder covered now; false when `gen` is stale or the account removed.
Result<bool> mark_folder_covered(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                 const std::string& account_id, const std::string& folder, uint64_t gen);
Result<bool> folder_covered(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                            const std::string& account_id, const std::string& folder);

Result<EraseFolderOut> erase_folder(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                    const std::string& account_id, const std::string& folder, int64_t started_at,
                                    uint64_t gen);

inline constexpr int64_t kReconcileMax = 2000;

// Ids of the folder's cached rows that the backend's listing `seen` did not name (above
// `floor_ord` unless `include_below`), at most `limit` (and 2000).
Result<std::vector<std::string>> reconcile_candidates(const Context& ctx, MailCache& cache,
                                                      const std::filesystem::path& db_path,
                                                      const std::string& account_id, const std::string& folder,
                                                      const std::vector<std::string>& seen, int64_t floor_ord,
                                                      int64_t limit, bool include_below);

// Rows of the folder stored at or after `since`.
Result<int64_t> fresh_rows_in_folder(db::Database& conn, const std::string& account_id, const std::string& folder,
                                     int64_t since);

}  // namespace mvx::mail
