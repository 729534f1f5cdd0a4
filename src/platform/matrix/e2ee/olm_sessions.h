// OlmSessions: the Olm sessions of this device, grouped by the peer's Curve25519 key, the
// most recently used first and at most kMaxSessionsPerPeer per peer (the least recently used
// one goes). Each peer's sessions are one value in the crypto store under
// "e2ee/olm/<curve25519>", pickled with the pickle key. Without a store (tests, the fuzz
// target) the sessions live in memory only.
//
// Not thread-safe: the owner serialises access (together with the Account that makes the
// sessions).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/matrix/crypto/olm_session.h"
#include "platform/matrix/e2ee/crypto_store.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kOlmSessionPrefix = "e2ee/olm/";
inline constexpr size_t kMaxSessionsPerPeer = 10;

class OlmSessions {
 public:
  struct Entry {
    crypto::OlmSession session;
    int64_t created_ms = 0;
    int64_t last_used_ms = 0;
  };

  // `store` may be null (memory only).
  OlmSessions(CryptoStore* store, crypto::PickleKey pickle_key) : m_store(store), m_pickle_key(pickle_key) {}

  // The sessions with this peer, loaded from the store on first use; newest-used first.
  Result<std::vector<Entry>*> peer(const Context& ctx, const std::string& curve25519);
  // Adds a new session in front (dropping the least recently used beyond the cap).
  Result<Entry*> add(const Context& ctx, const std::string& curve25519, crypto::OlmSession session);
  // Moves the session at `index` to the front and stamps it used.
  void touch(const std::string& curve25519, size_t index);

  // The store write that persists this peer's sessions (empty without a store).
  Result<std::vector<CryptoStore::Write>> writes_for(const std::string& curve25519) const;
  Status persist(const Context& ctx, const std::string& curve25519);

  static int64_t now_ms();

 private:
  CryptoStore* m_store;
  crypto::PickleKey m_pickle_key;
  std::map<std::string, std::vector<Entry>> m_peers;
};

}  // namespace mvx::matrix::e2ee
