// The mail accounts of one user's cache: which accounts have data, removing one (rows and
// attachment files, in two database phases with the file deletions between them, holding no
// lock), and taking accounts out of the removed set again.
//
// An account enters the removed set when its removal starts, together with a move of the
// epoch; from then on writes for it, and writes carrying an older `gen`, do nothing, also when
// the removal fails later. It leaves the set through forget_removed_accounts with the epoch
// current at that time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

// Distinct non-empty account ids found in messages, attachments, coverage and walk rows.
Result<std::vector<std::string>> cached_accounts(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path);

// Deletes the account's rows and attachment files; files that cannot be deleted keep their
// rows and make the answer an error that counts them.
Status remove_account(const Context& ctx, MailCache& cache, const std::string& account_id,
                      const std::filesystem::path& db_path, const std::filesystem::path& attach_dir);

// At most this many values are bound to one statement.
inline constexpr size_t kMaxBoundIds = 400;

}  // namespace mvx::mail
