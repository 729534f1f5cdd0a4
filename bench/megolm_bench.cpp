// Megolm: decrypting room events through RoomDecryptor, and sharing one room key to 100
// devices through RoomEncryptor with a sender that really Olm-encrypts for each device.
#include <benchmark/benchmark.h>

#include "platform/matrix/crypto/account.h"
#include "e2ee/megolm_fakes.h"
#include "support/temp_dir.h"

namespace {

using namespace mvx;
using namespace mvx::matrix;
using namespace mvx::matrix::e2ee;
using namespace mvx::matrix::e2ee::testing;

// Both benchmarks use this id in two forms: as a plain string key for the fake room's settings and
// members, and parsed into a RoomId for the calls.
const std::string kRoom = "!bench:example.org";

// Alice encrypts the 10,000 events once, before the timed loop, so only Bob's decryption is
// measured. Each iteration decrypts the same events again with the same engine, so whatever state
// Bob keeps from the first pass is still there in later ones.
void BM_MegolmDecrypt10k(benchmark::State& state) {
  mvx::testutil::TempDir tmp;
  auto directory = std::make_shared<FakeDirectory>();
  FakeNetwork net;
  RoomSetup rooms;
  rooms.settings[kRoom] = RoomEncryptionSettings{};
  // Set far above the 10,000 messages sent, so the message count never causes a rotation and the
  // backlog doesn't split into several sessions.
  rooms.settings[kRoom].rotation_period_msgs = 1'000'000;
  rooms.members[kRoom] = {{"@a:example.org", "join"}, {"@b:example.org", "join"}};
  auto alice = make_engine(tmp.path() / "a", "@a:example.org", "A", directory, net, rooms);
  auto bob = make_engine(tmp.path() / "b", "@b:example.org", "B", directory, net, rooms);
  auto room = RoomId::parse(kRoom).value();
  std::vector<Event> events;
  for (int i = 0; i < 10'000; ++i) {
    Json content = alice->encryptor
                       ->encrypt_room_event(ctx(), room, "m.room.message",
                                            Json{{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}})
                       .value();
    // Each message gets its own event id and timestamp, and keeps them over all iterations: a
    // Megolm message index that came back under another event id would look like a replay.
    events.push_back(Event::from_json(Json{{"type", "m.room.encrypted"},
                                           {"event_id", "$e" + std::to_string(i)},
                                           {"sender", "@a:example.org"},
                                           {"origin_server_ts", 1000 + i},
                                           {"room_id", kRoom},
                                           {"content", std::move(content)}})
                         .value());
  }
  auto c = ctx();
  for (auto _ : state) {
    for (const auto& e : events) {
      auto out = bob->decryptor->decrypt_room_event(c, room, e);
      // Anything but an Event in the variant means the message was not decrypted.
      if (!std::holds_alternative<Event>(out)) state.SkipWithError("decryption failed");
      benchmark::DoNotOptimize(out);
    }
  }
  // Counts events, not passes: 3 iterations give 30,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
// items_per_second gives the events per second: 1e6 / it is the time per event in µs.
BENCHMARK(BM_MegolmDecrypt10k)->Unit(benchmark::kMillisecond);

// Olm-encrypts for each device over an established session, as the Olm layer does.
class OlmSender final : public ToDeviceSender {
 public:
  // Keyed by device id alone, without the user, so ids must be unique across all users. A device
  // missing here makes at() throw in send_encrypted.
  std::map<std::string, crypto::OlmSession> sessions;  // device id → session
  Result<std::vector<DeviceFailure>> send_encrypted(const Context&, const std::vector<DeviceInfo>& devices,
                                                   std::string_view type, const Json& content) override {
    for (const auto& d : devices) {
      // Recipient and recipient key differ per device, so the payload is built, serialized and
      // encrypted anew for each one, all within the timed share.
      Json payload{{"type", std::string(type)},
                   {"content", content},
                   {"sender", "@a:example.org"},
                   {"recipient", d.user_id},
                   {"recipient_keys", {{"ed25519", d.ed25519}}},
                   {"keys", {{"ed25519", "x"}}}};
      auto msg = MVX_TRY(sessions.at(d.device_id).encrypt(dump_json(payload)));
      benchmark::DoNotOptimize(msg);
    }
    // The ciphertexts are dropped; an empty list reports that no device failed.
    return std::vector<DeviceFailure>{};
  }
  Status send_plain(const Context&, std::string_view, const std::map<std::string, std::map<std::string, Json>>&) override {
    return ok_status();
  }
};

void BM_ShareRoomKeyTo100Devices(benchmark::State& state) {
  mvx::testutil::TempDir tmp;
  auto store = Store::open(ctx(), tmp.path() / "a", std::nullopt).value();
  CryptoStore cs(*store);
  auto own = std::make_shared<FakeOwnDevice>("@a:example.org", "A");
  auto directory = std::make_shared<FakeDirectory>();
  directory->put(own->info());
  auto sender = std::make_shared<OlmSender>();
  auto sender_account = crypto::Account::create().value();
  std::vector<RoomMember> members{{"@a:example.org", "join"}};
  for (int u = 0; u < 10; ++u) {
    std::string user = "@u" + std::to_string(u) + ":example.org";
    members.push_back({user, "join"});
    for (int d = 0; d < 10; ++d) {
      auto account = crypto::Account::create().value();
      (void)account.generate_one_time_keys(1);
      auto otk = account.one_time_keys().value().at(0);
      DeviceInfo info;
      info.user_id = user;
      // User 3's device 7 becomes "D3_7", which keeps the ids distinct in the sender's session
      // map.
      info.device_id = "D" + std::to_string(u) + "_" + std::to_string(d);
      info.curve25519 = account.identity_keys().curve25519;
      info.ed25519 = account.identity_keys().ed25519;
      directory->put(info);
      sender->sessions.emplace(info.device_id,
                               sender_account.create_outbound_session(info.curve25519, otk.public_key).value());
    }
  }
  auto sessions = GroupSessions::open(ctx(), cs).value();
  // The member callback captures by reference, so members must outlive the encryptor.
  RoomEncryptor encryptor(
      sessions, cs, own, directory, sender,
      [&](const Context&, const RoomId&) -> Result<std::vector<RoomMember>> { return members; },
      [](const Context&, const RoomId&) -> Result<std::optional<RoomEncryptionSettings>> {
        return std::optional<RoomEncryptionSettings>{RoomEncryptionSettings{}};
      });
  auto room = RoomId::parse(kRoom).value();
  auto c = ctx();
  // The session is discarded before each share; otherwise later iterations would find the key
  // already shared and send nothing.
  for (auto _ : state) {
    (void)encryptor.discard_session(c, room);
    auto st = encryptor.share_room_key(c, room);
    if (!st.ok()) state.SkipWithError(st.error().message.c_str());
  }
}
// The time shown is for a whole share: 8 ms would mean 80 µs per device.
BENCHMARK(BM_ShareRoomKeyTo100Devices)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
