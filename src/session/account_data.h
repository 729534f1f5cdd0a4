// Global account data: the one way the program reads a user's global account-data items, the
// memo of types the homeserver does not have, and the per-type write lock of read-modify-write.
//
// Reads answer the item's content as raw JSON text, or none when there is no item. The memo
// remembers for 600 s per (user id, type) that the server had none; it is emptied (and its
// generation moved) on every client install or removal and after every write, and a server
// read only records its answer when the generation it captured before the request still holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/result.h"

namespace mvx::session {

// The namespace of the program's own account-data types.
inline constexpr std::string_view kOwnAccountDataNamespace = "raveda.quorvel.";

inline constexpr std::chrono::seconds kAbsentFreshFor{600};
inline constexpr size_t kAbsentMemoLimit = 256;
inline constexpr size_t kWriteLockSweepAbove = 64;

// The content of an item as raw JSON text; none when there is no item.
using AccountDataContent = std::optional<std::string>;

// (user id of the client, empty when it has none; account-data type)
struct AccountDataMemoKey {
  std::string user_id;
  std::string type;
  auto operator<=>(const AccountDataMemoKey&) const = default;
};

// Local store first, then the server (unless the memo says the server has none).
Result<AccountDataContent> read_global_account_data(const Context& ctx, matrix::Client& client, std::string_view type);
// The server's current copy first (for read-modify-write); when the server has none, the local
// copy. Neither consults nor changes the memo.
Result<AccountDataContent> read_global_account_data_for_write(const Context& ctx, matrix::Client& client,
                                                              std::string_view type);
// One of the two above, chosen by the flag.
Result<AccountDataContent> read_global_account_data_prefer(const Context& ctx, matrix::Client& client,
                                                           std::string_view type, bool prefer_server);

// The client's local copy of global account data (what sync last delivered). The sync layer
// installs the reader; without one there is no local copy and reads go to the server.
using LocalAccountDataReader =
    std::function<Result<AccountDataContent>(const Context& ctx, matrix::Client& client, std::string_view type)>;
void set_local_account_data_reader(LocalAccountDataReader reader);

// ---- the absent memo ----
uint64_t account_data_gen();
bool account_data_absent_fresh(const AccountDataMemoKey& key, Clock::time_point now);
void note_account_data_absent(const AccountDataMemoKey& key, bool absent, uint64_t generation, Clock::time_point now);
void account_data_absent_reset();

// The memo key of a client and type.
AccountDataMemoKey account_data_memo_key(matrix::Client& client, std::string_view type);

// ---- the per-type write lock ----
// One shared mutex per (user id, type); the caller locks it around its read and write and
// calls account_data_absent_reset() after a successful write.
std::shared_ptr<rt::AsyncMutex<>> account_data_write_lock(matrix::Client& client, std::string_view type);
std::shared_ptr<rt::AsyncMutex<>> account_data_write_lock_for(std::string_view user_id, std::string_view type);
// Locks held in the registry now.
size_t account_data_write_lock_count();

// ---- list helpers of the readers ----
// The keys of an object in ascending byte order; nothing for another value.
std::vector<std::string> json_object_keys(const nlohmann::json& object);
// The items of an array that are texts, in order; nothing for another value.
std::vector<std::string> json_string_array(const nlohmann::json& array);

}  // namespace mvx::session
