// The real room encryptor for stub-homeserver tests: a Megolm engine of the signed-in user's
// device over a store of its own, deciding which rooms are encrypted with the same RoomFacts
// (client and room store) the installed engine uses, and a decryptor over the same sessions so
// that a test can read back what went out as "m.room.encrypted".
//
//   auto engine = testutil::install_stub_engine(client, dir.path() / "engine");
//   ... send ...
//   auto clear = engine->read(room, request.body);   // the cleartext content
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/megolm_fakes.h"
#include "platform/matrix/e2ee/room_facts.h"
#include "sync/client_sync.h"

namespace mvx::testutil {

struct StubEngine {
  std::unique_ptr<matrix::Store> store;
  std::unique_ptr<matrix::e2ee::CryptoStore> crypto;
  std::shared_ptr<matrix::e2ee::testing::FakeOwnDevice> own;
  std::shared_ptr<matrix::e2ee::testing::FakeDirectory> directory =
      std::make_shared<matrix::e2ee::testing::FakeDirectory>();
  matrix::e2ee::testing::FakeNetwork net;
  std::shared_ptr<matrix::e2ee::GroupSessions> sessions;
  std::shared_ptr<matrix::e2ee::RoomEncryptor> encryptor;
  std::shared_ptr<matrix::e2ee::RoomDecryptor> decryptor;
  std::weak_ptr<matrix::Client> client;
  int reads = 0;

  // The encryptor holds the client (through RoomFacts): taken off so that both can go.
  ~StubEngine() {
    if (auto c = client.lock(); c && c->encryptor() == encryptor) c->set_encryptor(nullptr);
  }

  // The cleartext content of an "m.room.encrypted" content (as sent) of this engine's.
  nlohmann::json read(const std::string& room, const std::string& body) {
    auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
    auto event = matrix::Event::from_json(matrix::Json{{"type", "m.room.encrypted"},
                                                       {"event_id", "$read" + std::to_string(++reads)},
                                                       {"sender", own->user_id()},
                                                       {"origin_server_ts", 1700000000000 + reads},
                                                       {"room_id", room},
                                                       {"content", matrix::Json::parse(body)}});
    if (!event.ok()) return nullptr;
    auto out = decryptor->decrypt_room_event(ctx, *matrix::RoomId::parse(room), *event);
    auto* clear = std::get_if<matrix::Event>(&out);
    if (!clear) {
      ADD_FAILURE() << "does not decrypt: " << std::get<matrix::StillEncrypted>(out).reason;
      return nullptr;
    }
    return nlohmann::json(clear->content());
  }
};

// Puts the engine's encryptor on `client` (the room members are the signed-in user alone).
inline std::unique_ptr<StubEngine> install_stub_engine(const std::shared_ptr<matrix::Client>& client,
                                                       const std::filesystem::path& dir) {
  namespace e2ee = matrix::e2ee;
  auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
  auto e = std::make_unique<StubEngine>();
  e->store = matrix::Store::open(ctx, dir, std::nullopt).value();
  e->crypto = std::make_unique<e2ee::CryptoStore>(*e->store);
  const std::string me = client->user_id() ? client->user_id()->str() : std::string();
  e->own = std::make_shared<e2ee::testing::FakeOwnDevice>(me, client->device_id().value_or("DEV"));
  e->directory->put(e->own->info());
  e->sessions = e2ee::GroupSessions::open(ctx, *e->crypto).value();
  e->decryptor = e2ee::RoomDecryptor::create(e->sessions, nullptr, e->directory);
  auto facts = std::make_shared<e2ee::RoomFacts>(client, sync::rooms_for(ctx, client).value());
  auto sender = std::make_shared<e2ee::testing::FakeSender>(e->net, e->own);
  e->encryptor = std::make_shared<e2ee::RoomEncryptor>(
      e->sessions, *e->crypto, e->own, e->directory, sender,
      [me](const Context&, const matrix::RoomId&) -> Result<std::vector<e2ee::RoomMember>> {
        return std::vector<e2ee::RoomMember>{{me, "join"}};
      },
      [facts](const Context& c, const matrix::RoomId& room) { return facts->settings(c, room); });
  client->set_encryptor(e->encryptor);
  e->client = client;
  return e;
}

}  // namespace mvx::testutil
