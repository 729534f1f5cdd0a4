// The room check and the statistics of the mail cache: what the UI asks before it stores an
// item under its byte cap, and what it shows of the cache's size.
//
//   RoomVerdict v = MVX_TRY(room_check(ctx, cache, db_path, {.cap = cap, .score = rank, .need = bytes}));
//
// An item is admitted while the cache plus the item stays at or below 80 % of the cap; up to
// 90 % when this is not a refill and no body newer than the item was evicted before; beyond
// that only when entries ranked below the item (deletable files first, then bodies) would free
// the excess. An item of 90 % of the cap or more is never admitted, and nothing is decided
// ("hold") while body sizes are still being counted. Both run on the Read lane; the caller
// has done the user and key guard.
#pragma once

#include <cstdint>
#include <filesystem>

#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

enum class RoomVerdict { Admit, Deny, Hold };
std::string_view room_verdict_text(RoomVerdict v);  // "admit", "deny", "hold"

struct RoomAsk {
  int64_t cap = 0;     // below 1: no cap
  int64_t score = 0;   // the item's keep rank
  int64_t need = 0;    // the item's size; negative counts 0
  bool refill = false; // always the 80 % threshold
};

Result<RoomVerdict> room_check(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path, const RoomAsk& ask);

struct CacheStatsOut {
  int64_t bytes_db = 0;
  int64_t bytes_bodies = 0;
  bool bodies_pending = false;
  int64_t bytes_attachments = 0;
  int64_t messages_count = 0;
  int64_t bodies_count = 0;
  int64_t attachments_count = 0;
};

Result<CacheStatsOut> cache_stats(const Context& ctx, MailCache& cache, const std::filesystem::path& db_path);

}  // namespace mvx::mail
