/*
 * Keeps each peer's Olm sessions in a map that is filled from the store on demand. peer() does the
 * loading and add() goes through it, while touch() and writes_for() see only peers already loaded
 * and do nothing for others. Changes stay in memory until the writes from writes_for() are made,
 * by persist() or by a caller that batches several peers.
 */
#include "platform/matrix/e2ee/olm_sessions.h"

#include <chrono>

namespace mvx::matrix::e2ee {

int64_t OlmSessions::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A peer with nothing stored is cached as an empty list, so the store is not read again. A store
// error returns before anything is cached, and the next call retries. The pointer stays valid
// while other peers are added, since map nodes do not move.
Result<std::vector<OlmSessions::Entry>*> OlmSessions::peer(const Context& ctx, const std::string& curve25519) {
  auto it = m_peers.find(curve25519);
  if (it != m_peers.end()) return &it->second;
  std::vector<Entry> entries;
  if (m_store) {
    auto stored = MVX_TRY(m_store->get_json(ctx, std::string(kOlmSessionPrefix) + curve25519));
    const Json* list = stored ? array_member(*stored, "sessions") : nullptr;
    if (list) {
      for (const auto& item : *list) {
        auto pickle = string_member(item, "pickle");
        if (!pickle) continue;
        auto session = crypto::OlmSession::unpickle(*pickle, m_pickle_key);
        if (!session) continue;  // an unreadable pickle is skipped, the others stay usable
        entries.push_back({std::move(*session), int_member(item, "created").value_or(0),
                           int_member(item, "last_used").value_or(0)});
      }
    }
  }
  auto [pos, _] = m_peers.emplace(curve25519, std::move(entries));
  return &pos->second;
}

Result<OlmSessions::Entry*> OlmSessions::add(const Context& ctx, const std::string& curve25519,
                                             crypto::OlmSession session) {
  auto* list = MVX_TRY(peer(ctx, curve25519));
  int64_t now = now_ms();
  list->insert(list->begin(), Entry{std::move(session), now, now});
  while (list->size() > kMaxSessionsPerPeer) list->pop_back();
  // Points into the vector, so it holds only until this peer's list is next changed.
  return &list->front();
}

void OlmSessions::touch(const std::string& curve25519, size_t index) {
  auto it = m_peers.find(curve25519);
  if (it == m_peers.end() || index >= it->second.size()) return;
  auto& list = it->second;
  list[index].last_used_ms = now_ms();
  // For sessions A, B, C, index 2 gives C, A, B; index 0 needs no move.
  if (index == 0) return;
  Entry moved = std::move(list[index]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  list.insert(list.begin(), std::move(moved));
}

Result<std::vector<CryptoStore::Write>> OlmSessions::writes_for(const std::string& curve25519) const {
  if (!m_store) return std::vector<CryptoStore::Write>{};
  auto it = m_peers.find(curve25519);
  if (it == m_peers.end()) return std::vector<CryptoStore::Write>{};
  Json list = Json::array();
  for (const auto& e : it->second) {
    auto pickle = MVX_TRY(e.session.pickle(m_pickle_key));
    list.push_back({{"pickle", std::move(pickle)}, {"created", e.created_ms}, {"last_used", e.last_used_ms}});
  }
  std::vector<CryptoStore::Write> out;
  out.push_back({std::string(kOlmSessionPrefix) + curve25519, Json{{"sessions", std::move(list)}}});
  return out;
}

Status OlmSessions::persist(const Context& ctx, const std::string& curve25519) {
  auto writes = MVX_TRY(writes_for(curve25519));
  // Without a store writes_for() returns no writes, so m_store is not dereferenced when null.
  if (writes.empty()) return ok_status();
  return m_store->write(ctx, writes);
}

}  // namespace mvx::matrix::e2ee
