// ClientSync: what the sync layer keeps for one Matrix client — its RoomStore (the rooms as
// sync left them, shared by the sync engine, the room list, forums and previews) and small
// per-client attachments other parts of the layer hang on it.
//
//   auto cs = MVX_TRY(sync::client_sync_for(ctx, client));   // made on first use
//   for (const auto& room : cs->rooms->joined_rooms()) ...
//   auto memo = cs->attachment<MyPerClientMemo>();           // one instance per client
//
// The registry is process-wide and keyed by the client. An entry lives while someone uses
// its client: entries whose client is referenced only by the entry itself (the RoomStore's
// reference), and which nobody else holds, are dropped the next time the registry is touched,
// so a replaced client does not stay alive through it. forget_client_sync() drops one at once.
//
// Header-only so that every library of the layer can use it without linking the engine.
// Threads: every function may be called from any thread. RoomStore::open runs outside the
// registry lock; two first callers for the same client may both open one, and the first to
// register wins (the other's store is dropped unused).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::sync {

struct ClientSync {
  std::weak_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;

  // One instance of T per client, made with T{} on first use.
  template <class T>
  std::shared_ptr<T> attachment() {
    std::lock_guard g(m_attach_mu);
    auto& slot = m_attachments[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  std::mutex m_attach_mu;
  std::map<std::type_index, std::shared_ptr<void>> m_attachments;
};

namespace client_sync_detail {

struct Registry {
  std::mutex mu;
  std::map<const matrix::Client*, std::shared_ptr<ClientSync>> entries;
};

inline Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tasks may outlive static teardown
  return *r;
}

// Drops entries nobody uses any more. Caller holds the registry lock.
inline void prune_locked(Registry& r) {
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    const auto& cs = it->second;
    // One reference to the client is the RoomStore's own; one to the entry is the map's.
    bool client_gone = cs->client.expired() || cs->client.use_count() <= 1;
    if (client_gone && cs.use_count() == 1) {
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace client_sync_detail

// The ClientSync of `client`, made (and its RoomStore opened from the client's store) on first
// use. Fails only when the store cannot be read.
inline Result<std::shared_ptr<ClientSync>> client_sync_for(const Context& ctx,
                                                           const std::shared_ptr<matrix::Client>& client) {
  if (!client) return make_error("не залогинен");
  auto& r = client_sync_detail::registry();
  {
    std::lock_guard g(r.mu);
    auto it = r.entries.find(client.get());
    if (it != r.entries.end()) {
      auto held = it->second->client.lock();
      if (held == client) return it->second;
      r.entries.erase(it);  // a new client at the address of a dropped one
    }
  }
  auto rooms = MVX_TRY(matrix::sync::RoomStore::open(ctx, client));
  auto made = std::make_shared<ClientSync>();
  made->client = client;
  made->rooms = std::move(rooms);
  std::lock_guard g(r.mu);
  client_sync_detail::prune_locked(r);
  auto [it, inserted] = r.entries.emplace(client.get(), made);
  if (!inserted) {
    if (it->second->client.lock() == client) return it->second;
    it->second = made;
  }
  return made;
}

// The RoomStore of `client` (client_sync_for(...)->rooms).
inline Result<std::shared_ptr<matrix::sync::RoomStore>> rooms_for(const Context& ctx,
                                                                  const std::shared_ptr<matrix::Client>& client) {
  auto cs = MVX_TRY(client_sync_for(ctx, client));
  return cs->rooms;
}

// The entry of `client` when one exists; never opens a store.
inline std::shared_ptr<ClientSync> existing_client_sync(const matrix::Client* client) {
  auto& r = client_sync_detail::registry();
  std::lock_guard g(r.mu);
  auto it = r.entries.find(client);
  return it == r.entries.end() ? nullptr : it->second;
}

// Drops the entry of `client` (holders keep theirs).
inline void forget_client_sync(const matrix::Client* client) {
  auto& r = client_sync_detail::registry();
  std::lock_guard g(r.mu);
  r.entries.erase(client);
}

}  // namespace mvx::sync
