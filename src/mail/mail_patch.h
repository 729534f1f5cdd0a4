// Row patches from the UI (read, flagged, hide, unhide, move) on the Ui lane, and the local
// removal of rows on the Write lane. Both run in one transaction, in statements of at most 400
// ids, and only while `gen` is the current epoch (compared before and after the open); a
// patch also skips an account reported removed. A repeated id counts once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail_cache.h"
#include "mail/mail_records.h"
#include "platform/db/database.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

inline constexpr std::string_view kMoveWithoutFolder = "patch_rows: перенос без папки";

Result<PatchRowsOut> patch_rows(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                const std::string& account_id, const std::vector<std::string>& ids, const RowPatch& patch,
                                uint64_t gen);

// True when the removal ran (or had nothing to do), false when `gen` was stale.
Result<bool> remove_local(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                          const std::string& account_id, std::string_view ids_json,
                          const std::optional<std::string>& folder, const std::optional<std::string>& except_folder,
                          uint64_t gen);

// The one folder the rows of those ids share, or "*" (none, several, or an error).
std::string folder_of_rows(db::Database& conn, const std::string& account_id, const std::vector<std::string>& ids);

// The ids without repeats, in first-seen order.
std::vector<std::string> unique_ids(const std::vector<std::string>& ids);

}  // namespace mvx::mail
