// CryptoStore: the engine's state inside the client's store, under keys that begin with
// "e2ee/". Every piece keeps its own prefix ("e2ee/account", "e2ee/olm/", "e2ee/dev/",
// "e2ee/igs/", "e2ee/ogs/", "e2ee/xsign/", "e2ee/backup/", "e2ee/utd/", …). Values are JSON
// texts; the store seals them with the store key when it has one. Pickles of Olm and Megolm
// objects are additionally encrypted with the pickle key, a random key kept in the store.
//
// Key material never goes to a log; errors name keys, never values.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/crypto/secret.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kStorePrefix = "e2ee/";

class CryptoStore {
 public:
  explicit CryptoStore(Store& store) : m_store(store) {}

  // `key` is the full key, starting with "e2ee/". A value that is there but cannot be read
  // (not JSON, or sealed and not opening) fails with ErrorKind::Parse.
  Result<std::optional<Json>> get_json(const Context& ctx, std::string_view key);
  Status put_json(const Context& ctx, std::string_view key, const Json& value);
  Status remove(const Context& ctx, std::string_view key);
  // The keys starting with `prefix` (which starts with "e2ee/"), ascending.
  Result<std::vector<std::string>> keys(const Context& ctx, std::string_view prefix);

  // Writes several values (null Json removes the key) in one transaction.
  struct Write {
    std::string key;
    std::optional<Json> value;
  };
  Status write(const Context& ctx, const std::vector<Write>& writes);

  // The pickle key: made at first use and kept in the store.
  Result<crypto::PickleKey> pickle_key(const Context& ctx);

  // Removes every key of the engine (a reset of the local crypto identity).
  Status clear(const Context& ctx);

  Store& raw() { return m_store; }

 private:
  Store& m_store;
  std::mutex m_mu;
  std::optional<crypto::PickleKey> m_pickle_key;
};

}  // namespace mvx::matrix::e2ee
