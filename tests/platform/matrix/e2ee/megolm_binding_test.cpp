// Second-hand room keys: which device a forwarded or backed-up session is bound to, on fakes and on
// the real device lists, and what a copy of another sender's event can and cannot take.
#include "megolm_fixture.h"

namespace mvx::matrix::e2ee {
namespace {

using namespace megolm_testing;  // NOLINT
using namespace testing;  // NOLINT

TEST_F(MegolmTest, SecondHandKeysAreUnauthenticatedUntilTheDeviceSendsItsOwnCopy) {
  net.drop_room_keys = true;
  Json first = encrypt(*alice, kRoom, "first");
  auto exported = alice->sessions->export_room_keys(ctx(), kRoom).value();
  ASSERT_EQ(exported.size(), 1u);
  auto info_of = [&](Engine& e, const std::string& id, const Json& c) -> std::optional<EncryptionInfo> {
    auto out = decrypt(e, kRoom, id, c);
    if (!std::holds_alternative<Event>(out) || !std::get<Event>(out).encryption_info()) return std::nullopt;
    return *std::get<Event>(out).encryption_info();
  };

  // From the backup and from a key file: the device the key names, not authenticated.
  ASSERT_EQ(bob->sessions->import_room_keys(ctx(), exported, true).value(), 1u);
  auto from_backup = info_of(*bob, "$1", first);
  ASSERT_TRUE(from_backup);
  EXPECT_EQ(from_backup->key_origin, RoomKeyOrigin::Backup);
  EXPECT_EQ(from_backup->trust, SenderTrust::Unauthenticated);
  EXPECT_EQ(from_backup->sender_device_id, "ALICE1");
  auto carol = make_engine(tmp.path() / "carol", kCarol, "CAROL1", directory, net, rooms);
  ASSERT_EQ(carol->sessions->import_room_keys(ctx(), exported, false).value(), 1u);
  auto from_file = info_of(*carol, "$1", first);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->key_origin, RoomKeyOrigin::Import);
  EXPECT_EQ(from_file->trust, SenderTrust::Unauthenticated);
  // Both survive a reload as they were.
  auto reopened = GroupSessions::open(ctx(), *bob->crypto_store).value();
  EXPECT_EQ(reopened->origin(kRoom, exported[0].session_id)->source, RoomKeyOrigin::Backup);
  EXPECT_FALSE(reopened->origin(kRoom, exported[0].session_id)->verified);

  // Whoever knows the backup's public key (the server) writes a session of its own that names
  // Alice's device; its messages decrypt but never as authenticated.
  auto server_session = crypto::MegolmOutbound::create().value();
  auto server_inbound = crypto::MegolmInbound::from_session_key(server_session.session_key().value().view()).value();
  ExportedRoomKey planted = exported[0];
  planted.session_id = server_session.session_id();
  planted.session_key = std::string(server_inbound.export_at(0).value().view());
  ASSERT_EQ(bob->sessions->import_room_keys(ctx(), {planted}, true).value(), 1u);
  Json forged{{"algorithm", kMegolmAlgorithm},
              {"sender_key", alice->own->curve25519()},
              {"session_id", server_session.session_id()},
              {"device_id", "ALICE1"},
              {"ciphertext", server_session
                                 .encrypt(Json{{"type", "m.room.message"}, {"content", text("forged")}, {"room_id", kRoom}}
                                              .dump())
                                 .value()}};
  auto forged_info = info_of(*bob, "$forged", forged);
  ASSERT_TRUE(forged_info);
  EXPECT_FALSE(forged_info->authenticated());
  // A planted session naming a curve25519 key no device of the sender has: unknown device.
  planted.sender_key = "bm8gc3VjaCBkZXZpY2U";
  planted.room_id = kRoom;
  auto second_session = crypto::MegolmOutbound::create().value();
  auto second_inbound = crypto::MegolmInbound::from_session_key(second_session.session_key().value().view()).value();
  planted.session_id = second_session.session_id();
  planted.session_key = std::string(second_inbound.export_at(0).value().view());
  ASSERT_EQ(bob->sessions->import_room_keys(ctx(), {planted}, true).value(), 1u);
  forged["session_id"] = second_session.session_id();
  forged["sender_key"] = planted.sender_key;
  forged["ciphertext"] =
      second_session.encrypt(Json{{"type", "m.room.message"}, {"content", text("x")}, {"room_id", kRoom}}.dump()).value();
  auto unknown = info_of(*bob, "$unknown", forged);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->trust, SenderTrust::UnknownDevice);
  EXPECT_EQ(unknown->sender_device_id, "");

  // Alice's own m.room_key arrives: the backup copy is upgraded.
  net.release_held();
  auto direct = info_of(*bob, "$1", first);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->key_origin, RoomKeyOrigin::Direct);
  EXPECT_EQ(direct->trust, SenderTrust::Authenticated);
}

// A second-hand session (here from the backup) under Alice's curve25519 key speaks for Alice
// only: the same event relabelled as Carol's is refused, as on the direct path; as Alice's it
// is shown, still unauthenticated.
TEST_F(MegolmTest, ASecondHandSessionOfAnotherUsersDeviceIsRefused) {
  Json content;
  ASSERT_NO_FATAL_FAILURE(share_second_hand("mine", &content));

  auto relabelled = decrypt(*bob, kRoom, "$e", content, 1000, kCarol);
  EXPECT_EQ(reason_of(relabelled), kReasonWrongSender);
  auto as_sent = decrypt(*bob, kRoom, "$e", content, 1000, kAlice);
  ASSERT_TRUE(std::holds_alternative<Event>(as_sent)) << reason_of(as_sent);
  EXPECT_EQ(std::get<Event>(as_sent).body(), "mine");
  EXPECT_EQ(std::get<Event>(as_sent).encryption_info()->trust, SenderTrust::Unauthenticated);
}

// A device directory over the real DeviceLists, fed signed /keys/query shares.
class ListsDirectory final : public DeviceDirectory {
 public:
  DeviceLists lists{nullptr};
  // One user's share of a query answer: device id → signed device_keys.
  void answer(const std::string& user, const Json& devices) {
    lists.track({user});
    lists.apply_query(user, &devices, nullptr, nullptr, nullptr, lists.user(user)->generation);
  }
  Result<std::vector<DeviceInfo>> devices(const Context&, const std::string& user_id) override {
    std::vector<DeviceInfo> out;
    if (const auto* e = lists.user(user_id))
      for (const auto& [id, d] : e->devices)
        if (!d.deleted) out.push_back(d);
    return out;
  }
  Result<std::optional<DeviceInfo>> device(const Context&, const std::string& user_id,
                                           const std::string& device_id) override {
    if (const auto* e = lists.user(user_id))
      if (auto it = e->devices.find(device_id); it != e->devices.end() && !it->second.deleted)
        return std::optional<DeviceInfo>{it->second};
    return std::optional<DeviceInfo>{};
  }
  Result<std::optional<DeviceInfo>> device_by_curve25519(const Context&, const std::string& user_id,
                                                         const std::string& curve25519) override {
    if (const auto* e = lists.user(user_id))
      for (const auto& [id, d] : e->devices)
        if (!d.deleted && d.curve25519 == curve25519) return std::optional<DeviceInfo>{d};
    return std::optional<DeviceInfo>{};
  }
  Result<SessionDevice> session_device(const Context&, const std::string& sender, const std::string& curve25519,
                                       const std::string& ed25519) override {
    return lists.session_device(sender, curve25519, ed25519);
  }
  Result<std::optional<CrossSigningKeys>> cross_signing_keys(const Context&, const std::string&) override {
    return std::optional<CrossSigningKeys>{};
  }
  // The server's side of /keys/query: what it answers for each user; `down` makes every query fail.
  std::map<std::string, Json> server;
  std::atomic<bool> down{false};
  std::atomic<int> queries{0};
  std::mutex mu;
  std::vector<std::thread::id> query_threads;
  Status ensure_fresh(const Context&, const std::vector<std::string>& users) override {
    ++queries;
    {
      std::lock_guard g(mu);
      query_threads.push_back(std::this_thread::get_id());
    }
    if (down) return Error(ErrorKind::Timeout, "keys/query: no answer");
    for (const auto& u : users)
      if (auto it = server.find(u); it != server.end()) answer(u, it->second);
    return ok_status();
  }
  Result<bool> list_current(const Context&, const std::string& user_id) override {
    const auto* e = lists.user(user_id);
    return e && e->queried && !e->outdated;
  }
  Status set_local_trust(const Context&, const std::string& user_id, const std::string& device_id,
                         LocalTrust trust) override {
    return lists.set_local_trust(user_id, device_id, trust);
  }
  void on_keys_changed(std::function<void(const std::string&)>) override {}
};

// Device keys of `user`/`device` that carry `curve25519` (someone else's, say) and are
// properly self-signed by `account`.
Json device_keys_claiming(const crypto::Account& account, const std::string& user, const std::string& device,
                          const std::string& curve25519) {
  Json keys = {{"user_id", user},
               {"device_id", device},
               {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
               {"keys",
                {{"curve25519:" + device, curve25519}, {"ed25519:" + device, account.identity_keys().ed25519}}}};
  return crypto::sign_json(keys, user, "ed25519:" + device, account).value();
}

// Device keys say nothing true about their curve25519 key: a member who publishes a device
// carrying Alice's key neither gets her backed-up messages shown as theirs nor, by trying,
// takes their message indexes; a user who sorts first and claims the key of Alice's gone
// device does not make her history "another user's".
TEST_F(MegolmTest, SecondHandSessionsAreBoundByBothKeysOnTheRealDeviceLists) {
  Json content;
  ASSERT_NO_FATAL_FAILURE(share_second_hand("mine", &content));
  auto lists = std::make_shared<ListsDirectory>();
  lists->answer(kAlice, {{"ALICE1", alice->own->device_keys(ctx()).value()}});
  crypto::Account carol = crypto::Account::create().value();
  lists->answer(kCarol, {{"CAROLX", device_keys_claiming(carol, kCarol, "CAROLX", alice->own->curve25519())}});
  ASSERT_EQ(lists->lists.user(kCarol)->devices.count("CAROLX"), 1u);  // recorded, only never bound
  auto decryptor = RoomDecryptor::create(bob->sessions, nullptr, lists);
  auto decrypt_as = [&](const std::string& sender, const std::string& event_id) {
    return decrypt_with(*decryptor, sender, event_id, content);
  };

  // Carol's copy first (as live sync would bring it), Alice's original met later in back-paging.
  EXPECT_EQ(reason_of(decrypt_as(kCarol, "$copy")), kReasonWrongSender);
  auto original = decrypt_as(kAlice, "$orig");
  ASSERT_TRUE(std::holds_alternative<Event>(original)) << reason_of(original);
  EXPECT_EQ(std::get<Event>(original).body(), "mine");
  EXPECT_EQ(std::get<Event>(original).encryption_info()->sender_device_id, "ALICE1");
  EXPECT_EQ(std::get<Event>(original).encryption_info()->trust, SenderTrust::Unauthenticated);

  // Alice logs ALICE1 out; "@0:example.org" sorts before her and claims its curve key.
  lists->answer(kAlice, Json::object());
  ASSERT_TRUE(lists->lists.user(kAlice)->devices.at("ALICE1").deleted);
  crypto::Account zero = crypto::Account::create().value();
  lists->answer("@0:example.org", {{"ZERO", device_keys_claiming(zero, "@0:example.org", "ZERO", alice->own->curve25519())}});
  auto restored = decrypt_as(kAlice, "$orig");
  ASSERT_TRUE(std::holds_alternative<Event>(restored)) << reason_of(restored);
  EXPECT_EQ(std::get<Event>(restored).encryption_info()->sender_device_id, "ALICE1");
  EXPECT_EQ(reason_of(decrypt_as("@0:example.org", "$zero")), kReasonWrongSender);
}

// A device that reads restored history lists almost nobody. Carol copies the content of
// Alice's event and sends it as her own: her device list is fetched first, the keys are none
// of her devices, and the copy is refused without taking the message index; Alice's original,
// met later, fetches her list and decrypts as hers. Each list is asked for once.
TEST_F(MegolmTest, ARelabelledCopyLosesToTheOriginalWhenTheSenderIsNotListed) {
  Json content;
  ASSERT_NO_FATAL_FAILURE(share_second_hand("mine", &content));
  auto lists = std::make_shared<ListsDirectory>();
  crypto::Account carol = crypto::Account::create().value();
  lists->server[kAlice] = Json{{"ALICE1", alice->own->device_keys(ctx()).value()}};
  lists->server[kCarol] =
      Json{{"CAROL1", device_keys_claiming(carol, kCarol, "CAROL1", carol.identity_keys().curve25519)}};
  auto decryptor = RoomDecryptor::create(bob->sessions, nullptr, lists);
  auto decrypt_as = [&](const std::string& sender, const std::string& event_id) {
    return decrypt_with(*decryptor, sender, event_id, content);
  };

  EXPECT_EQ(reason_of(decrypt_as(kCarol, "$copy")), kReasonNotSendersDevice);
  auto original = decrypt_as(kAlice, "$orig");
  ASSERT_TRUE(std::holds_alternative<Event>(original)) << reason_of(original);
  EXPECT_EQ(std::get<Event>(original).body(), "mine");
  EXPECT_EQ(std::get<Event>(original).sender(), kAlice);
  EXPECT_EQ(std::get<Event>(original).encryption_info()->sender_device_id, "ALICE1");
  EXPECT_EQ(std::get<Event>(original).encryption_info()->trust, SenderTrust::Unauthenticated);
  EXPECT_FALSE(std::holds_alternative<Event>(decrypt_as(kCarol, "$copy")));
  EXPECT_EQ(lists->queries.load(), 2);
}

// When the sender's list cannot be had the event decrypts tied to no device, and holds its
// index only until an event tied to its own sender's device comes: that one takes the index,
// the earlier copy is named and refused from then on. An unbound event never takes the index
// from another.
TEST_F(MegolmTest, WithoutTheSendersListTheCopyHoldsItsIndexOnlyUntilTheOriginalIsBound) {
  Json content;
  ASSERT_NO_FATAL_FAILURE(share_second_hand("mine", &content));
  auto lists = std::make_shared<ListsDirectory>();
  lists->down = true;
  auto decryptor = RoomDecryptor::create(bob->sessions, nullptr, lists);
  std::vector<std::string> displaced;
  decryptor->on_displaced([&](const std::string&, const std::string& id) { displaced.push_back(id); });
  auto decrypt_as = [&](const std::string& sender, const std::string& event_id) {
    return decrypt_with(*decryptor, sender, event_id, content);
  };

  auto copy = decrypt_as(kCarol, "$copy");
  ASSERT_TRUE(std::holds_alternative<Event>(copy)) << reason_of(copy);
  EXPECT_EQ(std::get<Event>(copy).encryption_info()->trust, SenderTrust::UnknownDevice);
  EXPECT_EQ(std::get<Event>(copy).encryption_info()->sender_device_id, "");
  EXPECT_EQ(reason_of(decrypt_as("@dave:example.org", "$second-copy")), kReasonReplay);  // unbound: no take-over
  EXPECT_TRUE(displaced.empty());

  lists->answer(kAlice, {{"ALICE1", alice->own->device_keys(ctx()).value()}});  // listed by other means
  auto original = decrypt_as(kAlice, "$orig");
  ASSERT_TRUE(std::holds_alternative<Event>(original)) << reason_of(original);
  EXPECT_EQ(std::get<Event>(original).encryption_info()->sender_device_id, "ALICE1");
  EXPECT_THAT(displaced, ElementsAre("$copy"));
  EXPECT_FALSE(std::holds_alternative<Event>(decrypt_as(kCarol, "$copy")));
  // After a restart too: the bound event holds the index, the copy stays refused.
  auto restarted = RoomDecryptor::create(GroupSessions::open(ctx(), *bob->crypto_store).value(), nullptr, lists);
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt_with(*restarted, kAlice, "$orig", content)));
  EXPECT_EQ(reason_of(decrypt_with(*restarted, kAlice, "$copy", content)), kReasonReplay);
}

// On a thread that applies sync answers no list is fetched: the event waits (reported as
// nothing), the fetch runs elsewhere, and the event is decrypted again once it is there.
TEST_F(MegolmTest, OnTheSyncThreadTheSendersListIsFetchedInTheBackground) {
  Json content;
  ASSERT_NO_FATAL_FAILURE(share_second_hand("mine", &content));
  auto lists = std::make_shared<ListsDirectory>();
  lists->server[kAlice] = Json{{"ALICE1", alice->own->device_keys(ctx()).value()}};
  auto decryptor = RoomDecryptor::create(bob->sessions, utd, lists);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> late;
  decryptor->on_late_decryptions([&](const std::string&, const std::string&, const std::vector<std::string>& ids) {
    std::lock_guard g(mu);
    late.insert(late.end(), ids.begin(), ids.end());
    cv.notify_all();
  });
  {
    NoNetworkWaitScope sync_thread;
    auto waiting = decrypt_with(*decryptor, kAlice, "$orig", content);
    EXPECT_EQ(reason_of(waiting), kReasonSenderDevicesPending);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !late.empty(); }));
    EXPECT_THAT(late, ElementsAre("$orig"));
  }
  {
    std::lock_guard g(lists->mu);
    ASSERT_EQ(lists->query_threads.size(), 1u);
    EXPECT_NE(lists->query_threads[0], std::this_thread::get_id());
  }
  auto now = decrypt_with(*decryptor, kAlice, "$orig", content);
  ASSERT_TRUE(std::holds_alternative<Event>(now)) << reason_of(now);
  EXPECT_EQ(std::get<Event>(now).encryption_info()->sender_device_id, "ALICE1");
  utd_now += 60'000;
  utd->poll();
  EXPECT_TRUE(reporter->reports.empty());
}

// A second-hand session that claims no ed25519 key names only a curve key, which Carol can
// put on a device of her own: she neither blocks Alice's messages ("several users") nor gets
// them, or her relabelled copies, credited to her device.
TEST_F(MegolmTest, ASessionWithoutAnEd25519ClaimIsNeverBoundByTheCurveKeyAlone) {
  auto outbound = crypto::MegolmOutbound::create().value();
  ExportedRoomKey key;
  key.room_id = kRoom;
  key.sender_key = alice->own->curve25519();
  key.session_id = outbound.session_id();
  key.session_key = std::string(
      crypto::MegolmInbound::from_session_key(outbound.session_key().value().view()).value().export_at(0).value().view());
  ASSERT_EQ(bob->sessions->import_room_keys(ctx(), {key}, true).value(), 1u);
  auto message = [&](const std::string& body) {
    return Json{{"algorithm", kMegolmAlgorithm},
                {"sender_key", alice->own->curve25519()},
                {"session_id", outbound.session_id()},
                {"ciphertext", outbound.encrypt(Json{{"type", "m.room.message"}, {"content", text(body)}, {"room_id", kRoom}}.dump()).value()}};
  };
  Json m0 = message("first"), m1 = message("second");
  auto lists = std::make_shared<ListsDirectory>();
  crypto::Account carol = crypto::Account::create().value();
  lists->answer(kAlice, {{"ALICE1", alice->own->device_keys(ctx()).value()}});
  lists->answer(kCarol, {{"CAROLX", device_keys_claiming(carol, kCarol, "CAROLX", alice->own->curve25519())}});
  auto decryptor = RoomDecryptor::create(bob->sessions, nullptr, lists);

  auto as_alice = decrypt_with(*decryptor, kAlice, "$0", m0);
  ASSERT_TRUE(std::holds_alternative<Event>(as_alice)) << reason_of(as_alice);
  EXPECT_EQ(std::get<Event>(as_alice).body(), "first");
  EXPECT_EQ(std::get<Event>(as_alice).encryption_info()->trust, SenderTrust::UnknownDevice);
  EXPECT_EQ(std::get<Event>(as_alice).encryption_info()->sender_device_id, "");
  auto as_carol = decrypt_with(*decryptor, kCarol, "$1", m1);
  ASSERT_TRUE(std::holds_alternative<Event>(as_carol)) << reason_of(as_carol);
  EXPECT_EQ(std::get<Event>(as_carol).encryption_info()->trust, SenderTrust::UnknownDevice);
  EXPECT_EQ(std::get<Event>(as_carol).encryption_info()->sender_device_id, "");
  EXPECT_EQ(lists->queries.load(), 0);
}


}  // namespace
}  // namespace mvx::matrix::e2ee
