// Full message bodies: stored as opaque JSON text on the Write lane, read on the Read lane. A
// foreground store or read stamps `opened_at` (it enters the keep rank of the eviction); a
// background one (prefetch) does not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

// Stores the body; nothing when `gen` is stale or the account removed.
Status upsert_full(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                   const std::string& account_id, const std::string& id, uint64_t gen, const std::string& full_json,
                   bool background);

Result<std::optional<std::string>> get_full(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                            const std::string& account_id, const std::string& id, bool background);

}  // namespace mvx::mail
