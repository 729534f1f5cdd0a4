/*
 * Keeps the engine's values as JSON text in the client's general store and confines the callers'
 * keys to the engine's own prefix. Reads, writes, removals and listings check the prefix first and
 * then pass to the store. The pickle key takes its own path: it is stored as base64 rather than
 * JSON and cached in memory under the mutex, and clear() drops both copies.
 */
#include "platform/matrix/e2ee/crypto_store.h"

#include <algorithm>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/primitives.h"

namespace mvx::matrix::e2ee {

namespace {

constexpr std::string_view kPickleKeyName = "e2ee/pickle_key";

Status check_key(std::string_view key) {
  // substr() shortens itself for a short key, so "e2e" compares unequal instead of throwing. The
  // bare prefix "e2ee/" passes, which lets keys() list everything.
  if (key.substr(0, kStorePrefix.size()) != kStorePrefix) {
    return Error{ErrorKind::Generic, "crypto store key outside its prefix: " + std::string(key)};
  }
  return {};
}

}  // namespace

Result<std::optional<Json>> CryptoStore::get_json(const Context& ctx, std::string_view key) {
  MVX_TRY(check_key(key));
  auto read = m_store.get(ctx, key);
  // A sealed value that does not open is as unreadable as one that does not parse; the store's
  // own failures keep their kind (Db, Busy, Cancelled, Timeout).
  if (!read && read.error().kind == ErrorKind::Generic)
    return Error{ErrorKind::Parse, "crypto store value unreadable: " + std::string(key)};
  auto raw = MVX_TRY(std::move(read));
  if (!raw) return std::optional<Json>{};
  auto parsed = parse_json(*raw, key);
  if (!parsed) return Error{ErrorKind::Parse, "crypto store value unreadable: " + std::string(key)};
  return std::optional<Json>{std::move(*parsed)};
}

Status CryptoStore::put_json(const Context& ctx, std::string_view key, const Json& value) {
  MVX_TRY(check_key(key));
  return m_store.put(ctx, key, dump_json(value));
}

Status CryptoStore::remove(const Context& ctx, std::string_view key) {
  MVX_TRY(check_key(key));
  return m_store.remove(ctx, key);
}

Result<std::vector<std::string>> CryptoStore::keys(const Context& ctx, std::string_view prefix) {
  MVX_TRY(check_key(prefix));
  return m_store.keys_with_prefix(ctx, prefix);
}

Status CryptoStore::write(const Context& ctx, const std::vector<Write>& writes) {
  std::vector<Store::KvWrite> batch;
  batch.reserve(writes.size());
  for (const auto& w : writes) {
    // The whole batch is checked before the store sees it: a bad third key means that the first
    // two are not written either.
    MVX_TRY(check_key(w.key));
    batch.push_back({w.key, w.value ? std::optional<std::string>(dump_json(*w.value)) : std::nullopt});
  }
  return m_store.write_batch(ctx, batch);
}

Result<crypto::PickleKey> CryptoStore::pickle_key(const Context& ctx) {
  // Held over the read, the creation and the write, so two threads at first use cannot each make a
  // key and overwrite one another's.
  std::lock_guard g(m_mu);
  if (m_pickle_key) return *m_pickle_key;
  auto stored = MVX_TRY(m_store.get(ctx, kPickleKeyName));
  crypto::PickleKey key{};
  if (stored) {
    auto bytes = crypto::base64_decode(*stored);
    // A damaged key is an error and is not replaced, because a new key could not open the pickles
    // already encrypted with the old one.
    if (!bytes || bytes->size() != key.size()) {
      return Error{ErrorKind::Parse, "crypto store pickle key unreadable"};
    }
    std::copy(bytes->begin(), bytes->end(), key.begin());
  } else {
    MVX_TRY(crypto::fill_random(key));
    MVX_TRY(m_store.put(ctx, kPickleKeyName, crypto::base64_encode(key)));
  }
  // Cached only once the write has succeeded; otherwise pickles could be encrypted with a key that
  // is lost at the next start.
  m_pickle_key = key;
  return key;
}

Status CryptoStore::clear(const Context& ctx) {
  auto all = MVX_TRY(m_store.keys_with_prefix(ctx, kStorePrefix));
  std::vector<Store::KvWrite> batch;
  for (auto& k : all) batch.push_back({std::move(k), std::nullopt});
  MVX_TRY(m_store.write_batch(ctx, batch));
  std::lock_guard g(m_mu);
  // The cached key has to go with the stored one, or pickle_key() would keep handing out a key
  // that the store no longer holds.
  m_pickle_key.reset();
  return {};
}

}  // namespace mvx::matrix::e2ee
