// Prefetch candidates: which cached list rows of a folder still lack their body, and which
// messages with a cached body still have attachments worth downloading, in fetch order. Reads
// only (Read lane); the fetching is the UI's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mail/mail_cache.h"
#include "mail/mail_records.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

struct PrefetchQuery {
  std::string account_id;
  std::string folder;
  int64_t body_limit = 0;
  int64_t att_limit = 0;
  int64_t max_att_bytes = 0;  // below 1: no size limit
  int64_t att_offset = 0;
  std::optional<int64_t> body_min_ord;
};

// The answer when there is nothing to scan.
PrefetchCandidates empty_prefetch();

Result<PrefetchCandidates> list_prefetch_candidates(const Context& ctx, MailCache& cache,
                                                    const std::filesystem::path& db_path, const PrefetchQuery& q);

}  // namespace mvx::mail
