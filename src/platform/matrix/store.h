// Store: the client's local state in a store directory.
//
// Layout of the directory:
//   matrix-sdk-state.sqlite3   the state database (plain SQLite; the values are encrypted by
//                              this layer when the store has a key), with its -wal/-shm files
//   client.lock                flock'd by the one Store that has the directory open
//
// The state database has a table kv(key TEXT PRIMARY KEY, value BLOB). A store opened with a
// store key holds the row key = 'cipher' (the wrapped data key, see StoreCipher), so whether
// a store was created with the key can be read without opening it: probe_store_cipher(). A
// keyed store never opens without its key (nor with another key), and a store created
// without a key is not opened with one.
//
// The lock: open() takes an exclusive flock on client.lock without waiting; while another
// Store holds it (in this process or another one) open() fails with ErrorKind::Busy and a
// text containing "lock". The lock ends with the Store (or the process).
//
// Threads: a Store may be used from any thread; calls are serialised inside.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/store_cipher.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix {

inline constexpr std::string_view kStateDbFileName = "matrix-sdk-state.sqlite3";
inline constexpr std::string_view kLockFileName = "client.lock";

enum class StoreCipherState {
  Encrypted,     // the state database has a kv table with the 'cipher' row
  Plain,         // it has a kv table without that row
  Undetermined,  // no state database, it does not open, it has no kv table, or a query failed
};

// Reads only; takes no lock and creates nothing.
StoreCipherState probe_store_cipher(const std::filesystem::path& store_dir);

// Who the store belongs to, recorded at the first sign-in.
struct StoreAccount {
  std::string user_id;
  std::string device_id;
  bool operator==(const StoreAccount&) const = default;
};

class Store {
 public:
  // Creates the directory when missing, takes the lock, opens (or creates) the state database.
  static Result<std::unique_ptr<Store>> open(const Context& ctx, const std::filesystem::path& store_dir,
                                             const std::optional<StoreKey>& store_key);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& directory() const;
  bool encrypted() const;

  // Values by key (the key 'cipher' is reserved). Values are sealed when the store is keyed.
  Status put(const Context& ctx, std::string_view key, std::string_view value);
  Result<std::optional<std::string>> get(const Context& ctx, std::string_view key);
  // The value's bytes as the database holds them (sealed when the store is keyed): what is
  // kept of a value that no longer opens.
  Result<std::optional<std::string>> get_stored(const Context& ctx, std::string_view key);
  Status remove(const Context& ctx, std::string_view key);

  // The sync position: an opaque text from the server.
  Status save_sync_token(const Context& ctx, std::string_view token);
  Result<std::optional<std::string>> sync_token(const Context& ctx);

  Status save_account(const Context& ctx, const StoreAccount& account);
  Result<std::optional<StoreAccount>> account(const Context& ctx);

  // --- batch access (used by the sync layer, src/platform/matrix/sync/) ---
  // One write of a batch: a value to put, or nothing to remove the key.
  struct KvWrite {
    std::string key;
    std::optional<std::string> value;
  };
  // Applies every write in one transaction: all of them or none.
  Status write_batch(const Context& ctx, const std::vector<KvWrite>& writes);
  // The keys that start with `prefix`, in ascending byte order.
  Result<std::vector<std::string>> keys_with_prefix(const Context& ctx, std::string_view prefix);
  // --- end of batch access ---

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace mvx::matrix
