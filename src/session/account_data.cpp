/*
 * Reads global account data from a local reader and from the server, and keeps two process-wide
 * registries beside it: types recently found absent, and write mutexes. An ordinary read tries the
 * local copy, then the absent memo, then the server, and records what the server said. A read
 * meant for a write asks the server first and leaves the memo alone. A writer takes the mutex for
 * its user and type, reads, writes, and then resets the memo, which also invalidates answers still
 * in flight.
 */
#include "session/account_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/client.h"

namespace mvx::session {
namespace {

// The generation lives under the same mutex as the entries, so checking it and recording an answer
// happen as one step.
struct AbsentCache {
  std::map<AccountDataMemoKey, Clock::time_point> recorded;
  uint64_t generation = 0;
};

rt::BlockingMutex<AbsentCache>& ACCOUNT_DATA_ABSENT() {
  static rt::BlockingMutex<AbsentCache> memo;
  return memo;
}

rt::BlockingMutex<std::map<std::string, std::shared_ptr<rt::AsyncMutex<>>>>& ACCOUNT_DATA_WRITE_LOCKS() {
  static rt::BlockingMutex<std::map<std::string, std::shared_ptr<rt::AsyncMutex<>>>> locks;
  return locks;
}

rt::BlockingMutex<std::shared_ptr<const LocalAccountDataReader>>& local_reader() {
  static rt::BlockingMutex<std::shared_ptr<const LocalAccountDataReader>> reader;
  return reader;
}

// The limit is exclusive: an entry exactly 600 s old is already stale.
bool is_fresh(Clock::time_point recorded, Clock::time_point now) { return now - recorded < kAbsentFreshFor; }

std::string user_text(matrix::Client& client) {
  auto user = client.user_id();
  return user ? user->str() : std::string();
}

// The local copy; a failing or missing reader counts as "none".
AccountDataContent read_local(const Context& ctx, matrix::Client& client, std::string_view type) {
  // The shared pointer is copied and the lock released at the end of this statement. The reader
  // therefore runs without the lock, and stays alive even if another one is installed meanwhile.
  std::shared_ptr<const LocalAccountDataReader> reader = *local_reader().lock();
  if (!reader || !*reader) return std::nullopt;
  auto local = (*reader)(ctx, client, type);
  if (!local) return std::nullopt;
  return std::move(local).value();
}

Result<AccountDataContent> read_server(const Context& ctx, matrix::Client& client, std::string_view type) {
  // The server's text as it stands: a content written as given reads back the same.
  auto answer = matrix::get_account_data_text(ctx, client, type);
  if (!answer) {
    return make_error(fmt::format("account_data {}: чтение не удалось: {}", type, answer.error().message));
  }
  return std::move(answer).value();
}

}  // namespace

void set_local_account_data_reader(LocalAccountDataReader reader) {
  // An empty function is stored as a null pointer, which removes the local reader.
  auto next = reader ? std::make_shared<const LocalAccountDataReader>(std::move(reader)) : nullptr;
  *local_reader().lock() = std::move(next);
}

// ---- reads ----

Result<AccountDataContent> read_global_account_data(const Context& ctx, matrix::Client& client, std::string_view type) {
  if (auto local = read_local(ctx, client, type)) return local;
  const AccountDataMemoKey key = account_data_memo_key(client, type);
  if (account_data_absent_fresh(key, Clock::now())) return AccountDataContent();
  // Must be captured before the request. If a reset happens while the server is answering, the
  // numbers differ and note_account_data_absent drops the result.
  const uint64_t generation = account_data_gen();
  auto server = MVX_TRY(read_server(ctx, client, type));
  note_account_data_absent(key, !server.has_value(), generation, Clock::now());
  return server;
}

Result<AccountDataContent> read_global_account_data_for_write(const Context& ctx, matrix::Client& client,
                                                              std::string_view type) {
  // A failed request returns its error here and does not fall back to the local copy; that copy is
  // used just when the server answered that it has no item. Otherwise a write could be based on
  // outdated content.
  auto server = MVX_TRY(read_server(ctx, client, type));
  if (server) return server;
  return read_local(ctx, client, type);
}

Result<AccountDataContent> read_global_account_data_prefer(const Context& ctx, matrix::Client& client,
                                                           std::string_view type, bool prefer_server) {
  return prefer_server ? read_global_account_data_for_write(ctx, client, type)
                       : read_global_account_data(ctx, client, type);
}

// ---- the absent memo ----

AccountDataMemoKey account_data_memo_key(matrix::Client& client, std::string_view type) {
  return AccountDataMemoKey{user_text(client), std::string(type)};
}

uint64_t account_data_gen() { return ACCOUNT_DATA_ABSENT().lock()->generation; }

bool account_data_absent_fresh(const AccountDataMemoKey& key, Clock::time_point now) {
  auto memo = ACCOUNT_DATA_ABSENT().lock();
  auto it = memo->recorded.find(key);
  return it != memo->recorded.end() && is_fresh(it->second, now);
}

void note_account_data_absent(const AccountDataMemoKey& key, bool absent, uint64_t generation, Clock::time_point now) {
  auto memo = ACCOUNT_DATA_ABSENT().lock();
  // A write or a client change happened during the request: its answer is stale.
  if (memo->generation != generation) return;
  // Without a user id nothing is recorded, since all clients lacking one would share the same key.
  if (absent && !key.user_id.empty()) {
    auto& recorded = memo->recorded;
    // At 256 entries the stale ones go first; if 256 fresh ones remain, the whole memo is emptied.
    // That costs extra server reads but never a wrong answer. The check also runs when the key is
    // already present.
    if (recorded.size() >= kAbsentMemoLimit) {
      std::erase_if(recorded, [&](const auto& entry) { return !is_fresh(entry.second, now); });
      if (recorded.size() >= kAbsentMemoLimit) recorded.clear();
    }
    recorded[key] = now;
    return;
  }
  // Reached when the server had the item, or when the key has no user id.
  memo->recorded.erase(key);
}

void account_data_absent_reset() {
  auto memo = ACCOUNT_DATA_ABSENT().lock();
  memo->recorded.clear();
  // Clearing alone would not be enough: a read begun before the reset could still record its old
  // answer afterwards.
  memo->generation += 1;
}

// ---- the per-type write lock ----

std::shared_ptr<rt::AsyncMutex<>> account_data_write_lock(matrix::Client& client, std::string_view type) {
  return account_data_write_lock_for(user_text(client), type);
}

std::shared_ptr<rt::AsyncMutex<>> account_data_write_lock_for(std::string_view user_id, std::string_view type) {
  // The separator keeps pairs apart that would otherwise join to the same text, such as "a" with
  // "bc" and "ab" with "c".
  std::string key = fmt::format("{}\x1f{}", user_id, type);
  auto locks = ACCOUNT_DATA_WRITE_LOCKS().lock();
  // Copies are handed out under the registry lock, so a count of 1 cannot grow during the sweep.
  // Locks in use survive, and the registry may therefore stay above 64.
  if (locks->size() > kWriteLockSweepAbove) {
    // Only the registry refers to these: nobody holds or awaits them.
    std::erase_if(*locks, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  // A new key yields a null pointer, filled while the registry is still locked, so simultaneous
  // callers get the same mutex.
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_shared<rt::AsyncMutex<>>();
  return slot;
}

size_t account_data_write_lock_count() { return ACCOUNT_DATA_WRITE_LOCKS().lock()->size(); }

// ---- list helpers ----

std::vector<std::string> json_object_keys(const nlohmann::json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> json_string_array(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace mvx::session
