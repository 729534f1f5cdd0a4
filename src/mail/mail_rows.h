// The list rows of the cache: storing a page of a folder as the UI fetched it, and reading a
// folder page, the feed of several accounts, the ids of a folder and a conversation.
//
//   auto out = MVX_TRY(upsert_list(ctx, cache, db_path, account, gen, items_json));
//
// A page is written whole or not at all, in one transaction on the Write lane, and only while
// `gen` is the current epoch (compared after the wait and again after the open); items of an
// account reported removed are skipped. The reads take the Read lane. Rows hidden by a patch
// stay out of the reads for 120 s after the hide.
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

inline constexpr int64_t kFeedMaxRows = 5000;
inline constexpr int64_t kKnownIdsMax = 500;

Result<UpsertListOut> upsert_list(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                  const std::string& account_id, uint64_t gen, std::string_view items_json);

// A folder page, of one account when `account_id` is not empty.
Result<std::vector<MailRowOut>> get_list(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                         const std::string& account_id, const std::string& folder, int64_t limit,
                                         int64_t offset);

// The newest rows of `folder` of the given accounts, ordered by sort_key descending, account,
// id. `still_in_scope` is asked after the wait and after the read.
Result<std::vector<MailRowOut>> get_feed_window(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                                const std::string& folder, const std::vector<std::string>& account_ids,
                                                int64_t limit, const std::function<bool()>& still_in_scope);

Result<std::vector<std::string>> known_ids(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                           const std::string& account_id, const std::string& folder, int64_t offset,
                                           int64_t n);

// The account's messages of a conversation in "inbox" and "sent", oldest first.
Result<std::vector<MailRowOut>> get_thread(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path,
                                           const std::string& account_id, const std::string& conversation_id);

// Reads the list columns of a row: id, account_id, conversation_id, subject, from_name,
// from_email, preview, ts, is_read, flagged, has_attachments, then optionally folder and
// sort_key at `folder_col` and `folder_col` + 1. NULL flags read as false; a value of another
// storage class than its column's (text in is_read, an integer in ts) is an error.
Result<MailRowOut> read_row(const db::Statement& st, int folder_col = -1);

// "?,?,…": `n` placeholders of an IN list or a VALUES row.
std::string placeholders(size_t n);
// The ids in chunks of at most kMaxBoundIds.
std::vector<std::vector<std::string>> chunk_ids(const std::vector<std::string>& ids);

}  // namespace mvx::mail
