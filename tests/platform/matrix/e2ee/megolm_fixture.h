// The fixture of the room-key tests: two in-process engines (alice and bob) wired through fakes of
// the Olm side, bob with an unable-to-decrypt hook over a store of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "megolm_fakes.h"
#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/signing.h"
#include "platform/matrix/e2ee/device_lists.h"
#include "support/temp_dir.h"

namespace mvx::matrix::e2ee {
namespace megolm_testing {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test an encrypted kRoom with Alice and Bob joined, and short helpers over their
// encryptors and decryptors. encrypt() returns only the event content; decrypt() and
// decrypt_with() wrap it in an event whose id and sender the test picks, so one ciphertext can be
// presented as several events. Room keys sent meanwhile reach Bob at once unless
// net.drop_room_keys is set, and reason_of() turns the outcome into a string to compare.
inline const std::string kRoom = "!room:example.org";
inline const std::string kOtherRoom = "!other:example.org";
inline const std::string kAlice = "@alice:example.org";
inline const std::string kBob = "@bob:example.org";
inline const std::string kCarol = "@carol:other.example";

inline RoomId room_id(const std::string& r) { return RoomId::parse(r).value(); }

inline Event encrypted_event(const std::string& room, const std::string& event_id, const std::string& sender,
                      int64_t ts, const Json& content) {
  return Event::from_json(Json{{"type", "m.room.encrypted"},
                               {"event_id", event_id},
                               {"sender", sender},
                               {"origin_server_ts", ts},
                               {"room_id", room},
                               {"unsigned", {{"age", 10}}},
                               {"content", content}})
      .value();
}

inline Json text(const std::string& body) { return Json{{"msgtype", "m.text"}, {"body", body}}; }

class CollectingReporter final : public UtdReporter {
 public:
  void on_utd(const UtdReport& r) override { reports.push_back(r); }
  std::vector<UtdReport> reports;
};

class MegolmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Default settings are enough to make kRoom encrypted; kOtherRoom has no entry until a test
    // adds one.
    rooms.settings[kRoom] = RoomEncryptionSettings{};
    rooms.members[kRoom] = {{kAlice, "join"}, {kBob, "join"}};
    alice = make_engine(tmp.path() / "alice", kAlice, "ALICE1", directory, net, rooms);
    // Only Bob gets the hook; `utd` stays shared with the fixture, so a test can poll it or hand
    // it to another decryptor.
    bob = make_engine(tmp.path() / "bob", kBob, "BOB1", directory, net, rooms, bob_utd_manager());
  }

  std::shared_ptr<UtdHookManager> bob_utd_manager() {
    bob_utd_store_dir = tmp.path() / "bob-utd";
    utd_store = Store::open(ctx(), bob_utd_store_dir, std::nullopt).value();
    utd_crypto_store = std::make_unique<CryptoStore>(*utd_store);
    // The clock is read through `this` on each call, so time moves only when a test changes
    // utd_now.
    utd = std::make_shared<UtdHookManager>(reporter, *utd_crypto_store, [this] { return utd_now; });
    utd->set_max_delay(std::chrono::seconds(5));
    return utd;
  }

  Json encrypt(Engine& e, const std::string& room, const std::string& body) {
    auto r = e.encryptor->encrypt_room_event(ctx(), room_id(room), "m.room.message", text(body));
    // A failure here does not stop the test: the caller goes on with an empty object as content.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : Json::object();
  }

  // The sender defaults to Alice whichever engine decrypts, so content from anyone else needs
  // `sender` passed.
  DecryptOutcome decrypt(Engine& e, const std::string& room, const std::string& event_id, const Json& content,
                         int64_t ts = 1000, const std::string& sender = kAlice) {
    return e.decryptor->decrypt_room_event(ctx(), room_id(room), encrypted_event(room, event_id, sender, ts, content));
  }

  // Alice's message `body` in kRoom, whose session Bob holds only second hand (imported from a
  // key export as from the backup); the event's content goes to *content.
  void share_second_hand(const std::string& body, Json* content) {
    // Set before encrypting, since the key goes out during that call; it stays set, so later room
    // keys are held too until release_held() hands them over.
    net.drop_room_keys = true;
    *content = encrypt(*alice, kRoom, body);
    // A fatal assertion leaves only this helper, hence the ASSERT_NO_FATAL_FAILURE around its
    // calls. The count of 1 requires that Alice's export yields a single session for Bob.
    ASSERT_EQ(bob->sessions->import_room_keys(ctx(), alice->sessions->export_room_keys(ctx(), kRoom).value(), true)
                  .value(),
              1u);
  }

  // The event `event_id` of `sender` in kRoom with `content`, as `decryptor` reads it.
  DecryptOutcome decrypt_with(RoomDecryptor& decryptor, const std::string& sender, const std::string& event_id,
                              const Json& content) {
    return decryptor.decrypt_room_event(ctx(), room_id(kRoom), encrypted_event(kRoom, event_id, sender, 1000, content));
  }

  // A decrypted event gives a marker string instead of a reason, so comparing it with an expected
  // reason fails with a readable message.
  static std::string reason_of(const DecryptOutcome& o) {
    auto* s = std::get_if<StillEncrypted>(&o);
    return s ? s->reason : std::string("(decrypted)");
  }

  // Declaration order matters: the directory on disk, `net` and `rooms` come before the engines,
  // so they are destroyed after the stores and handlers that use them.
  mvx::testutil::TempDir tmp;
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  FakeNetwork net;
  RoomSetup rooms;
  std::unique_ptr<Engine> alice, bob;

  std::filesystem::path bob_utd_store_dir;
  std::unique_ptr<Store> utd_store;
  std::unique_ptr<CryptoStore> utd_crypto_store;
  std::shared_ptr<CollectingReporter> reporter = std::make_shared<CollectingReporter>();
  std::shared_ptr<UtdHookManager> utd;
  int64_t utd_now = 0;
};


}  // namespace megolm_testing
}  // namespace mvx::matrix::e2ee
