// One request to the classic sync endpoint (GET /_matrix/client/v3/sync), for callers that
// want the server's own view once, outside the sync engines (unread counts, for example).
// The answer is handed back as JSON and changes nothing locally; it is read under the sync
// bound (sync_limits.h), not the HTTP client's general one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/sync_limits.h"

namespace mvx::matrix::sync {

struct SyncOnceOptions {
  std::optional<std::string> filter{};  // a filter id or the filter's JSON text
  std::optional<std::string> since{};
  std::chrono::milliseconds timeout{0};          // how long the server may wait for news
  std::optional<std::string> set_presence = "offline";
  bool full_state = false;
  uint64_t max_answer_bytes = kSyncMaxAnswerBytes;  // bytes after decoding
};

// The query in the order sent: timeout, filter, set_presence, since, full_state.
Query sync_once_query(const SyncOnceOptions& options);
Result<Json> sync_once(const Context& ctx, Client& client, const SyncOnceOptions& options);

}  // namespace mvx::matrix::sync
