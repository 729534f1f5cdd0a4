// RoomFacts: what the room encryptor needs to know of a room, the one place that decides
// whether events into it (and the attachments they carry) are encrypted.
//
//   RoomFacts facts(client, room_store);
//   auto settings = MVX_TRY(facts.settings(ctx, room));   // nothing: the room is not encrypted
//
// A room is encrypted once it has an "m.room.encryption" state event, in the room store or on
// the server, whatever that event holds: one whose content was redacted ({}) still counts, with
// the Megolm defaults. The store's "not encrypted" is not trusted: its snapshot may predate the
// encryption event (a room sync saw while it was being created), and believing it would send a
// message in the clear; the server is asked then. Encryption cannot be switched off, so a
// server answer saying "encrypted" is remembered for the life of the object.
//
// Threads: any; the remembered answers are guarded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/room_encryptor.h"
#include "platform/matrix/sync/room_store.h"

namespace mvx::matrix::e2ee {

class RoomFacts {
 public:
  // `rooms` may be null (no sync yet): everything comes from the server then.
  RoomFacts(std::shared_ptr<Client> client, std::shared_ptr<sync::RoomStore> rooms)
      : m_client(std::move(client)), m_rooms(std::move(rooms)) {}

  Result<std::optional<RoomEncryptionSettings>> settings(const Context& ctx, const RoomId& room);
  Result<std::vector<RoomMember>> members(const Context& ctx, const RoomId& room);

 private:
  std::shared_ptr<Client> m_client;
  std::shared_ptr<sync::RoomStore> m_rooms;
  std::mutex m_mu;
  std::map<std::string, RoomEncryptionSettings> m_encrypted;
};

}  // namespace mvx::matrix::e2ee
