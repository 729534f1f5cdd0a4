// Room keys, the room-event encryptor and decryptor, and the unable-to-decrypt hook, with
// in-process engines wired through fakes of the Olm side.
#include "megolm_fixture.h"

namespace mvx::matrix::e2ee {
namespace {

using namespace megolm_testing;  // NOLINT
using namespace testing;  // NOLINT

TEST_F(MegolmTest, RoundTripKeepsOuterFieldsAndTheSenderReadsItsOwnMessage) {
  Json content = encrypt(*alice, kRoom, "hello");
  EXPECT_EQ(content["algorithm"], kMegolmAlgorithm);
  EXPECT_EQ(content["sender_key"], alice->own->curve25519());
  EXPECT_EQ(content["device_id"], "ALICE1");
  EXPECT_FALSE(content.dump().find("hello") != std::string::npos);

  for (Engine* reader : {bob.get(), alice.get()}) {
    auto out = decrypt(*reader, kRoom, "$e1", content, 1234);
    ASSERT_TRUE(std::holds_alternative<Event>(out)) << reason_of(out);
    const Event& ev = std::get<Event>(out);
    EXPECT_EQ(ev.type(), "m.room.message");
    EXPECT_EQ(ev.body(), "hello");
    EXPECT_EQ(ev.event_id(), "$e1");
    EXPECT_EQ(ev.sender(), kAlice);
    EXPECT_EQ(ev.origin_server_ts(), 1234);
    EXPECT_EQ(ev.room_id(), kRoom);
    EXPECT_EQ(int_member(ev.unsigned_data(), "age"), 10);
  }
  auto origin = bob->sessions->origin(kRoom, content["session_id"]);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->sender_key, alice->own->curve25519());
  EXPECT_EQ(origin->claimed_ed25519, alice->own->ed25519());
  EXPECT_TRUE(origin->verified);

  // Through the send-path seam the encryptor answers the encrypted type; a room without
  // encryption is left alone.
  auto seam = alice->encryptor->encrypt_if_needed(ctx(), room_id(kRoom), "m.reaction", Json::object());
  ASSERT_TRUE(seam.ok() && seam->has_value());
  EXPECT_EQ((*seam)->first, "m.room.encrypted");
  auto clear = alice->encryptor->encrypt_if_needed(ctx(), room_id(kOtherRoom), "m.room.message", text("x"));
  ASSERT_TRUE(clear.ok());
  EXPECT_FALSE(clear->has_value());
}

// The relation travels in the clear beside the ciphertext (and inside it); a reader takes the
// clear one only when the ciphertext holds none, so a server cannot retarget a relation.
TEST_F(MegolmTest, RelationsRideInTheClearAndTheInnerOneWins) {
  const Json edit{{"rel_type", "m.replace"}, {"event_id", "$target"}};
  Json with_rel = text("* fixed");
  with_rel["m.relates_to"] = edit;
  auto sent = alice->encryptor->encrypt_room_event(ctx(), room_id(kRoom), "m.room.message", with_rel);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ((*sent)["m.relates_to"], edit);
  EXPECT_FALSE(encrypt(*alice, kRoom, "plain").contains("m.relates_to"));

  const Json forged{{"rel_type", "m.replace"}, {"event_id", "$other"}};
  Json tampered = *sent;
  tampered["m.relates_to"] = forged;
  auto inner = decrypt(*bob, kRoom, "$r1", tampered);
  ASSERT_TRUE(std::holds_alternative<Event>(inner)) << reason_of(inner);
  EXPECT_EQ(std::get<Event>(inner).content()["m.relates_to"], edit);

  // What other clients send: the relation only in the clear.
  Json clear_only = encrypt(*alice, kRoom, "in a thread");
  const Json thread{{"rel_type", "m.thread"}, {"event_id", "$root"}};
  clear_only["m.relates_to"] = thread;
  auto outer = decrypt(*bob, kRoom, "$r2", clear_only);
  ASSERT_TRUE(std::holds_alternative<Event>(outer)) << reason_of(outer);
  EXPECT_EQ(std::get<Event>(outer).content()["m.relates_to"], thread);
  EXPECT_EQ(std::get<Event>(outer).body(), "in a thread");
}

TEST_F(MegolmTest, ReplayAndForeignRoomAndBadPayloadsAreRefused) {
  Json content = encrypt(*alice, kRoom, "once");
  ASSERT_TRUE(std::holds_alternative<Event>(decrypt(*bob, kRoom, "$a", content, 1)));
  // The same event again (a timeline re-decrypting) is fine.
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(*bob, kRoom, "$a", content, 1)));
  EXPECT_EQ(reason_of(decrypt(*bob, kRoom, "$b", content, 1)), kReasonReplay);
  EXPECT_EQ(reason_of(decrypt(*bob, kRoom, "$a", content, 2)), kReasonReplay);

  // A session registered for another room cannot vouch for this room's ciphertext.
  Json other = encrypt(*alice, kRoom, "for the first room");
  auto exported = alice->sessions->export_room_keys(ctx(), kRoom).value();
  ASSERT_FALSE(exported.empty());
  for (auto& k : exported) k.room_id = kOtherRoom;
  ASSERT_TRUE(bob->sessions->import_room_keys(ctx(), exported, false).ok());
  EXPECT_EQ(reason_of(decrypt(*bob, kOtherRoom, "$c", other)), kReasonWrongRoom);

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string_view reason;
  };
  std::vector<Case> cases = {
      {"algorithm", [](Json& c) { c["algorithm"] = "m.olm.v1.curve25519-aes-sha2"; }, kReasonUnsupported},
      {"no session id", [](Json& c) { c.erase("session_id"); }, kReasonBadPayload},
      {"garbled ciphertext", [](Json& c) { c["ciphertext"] = "AwgAEhA" + std::string(40, 'A'); }, kReasonBadPayload},
      {"sender key of another device", [](Json& c) { c["sender_key"] = "c29tZW9uZSBlbHNl"; }, kReasonBadPayload},
      {"unknown session", [](Json& c) { c["session_id"] = "nope"; }, kReasonMissingSession},
  };
  Json fresh = encrypt(*alice, kRoom, "fresh");
  for (const auto& c : cases) {
    Json edited = fresh;
    c.edit(edited);
    EXPECT_EQ(reason_of(decrypt(*bob, kRoom, std::string("$x-") + c.name, edited)), c.reason) << c.name;
  }
  // Nothing of the above spoiled the good message.
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(*bob, kRoom, "$fresh", fresh)));
}

TEST_F(MegolmTest, SessionRotatesByCountTimeAndDeparture) {
  auto carol = make_engine(tmp.path() / "carol", kCarol, "CAROL1", directory, net, rooms);
  rooms.members[kRoom].push_back({kCarol, "join"});
  rooms.settings[kRoom].rotation_period_msgs = 3;
  rooms.settings[kRoom].rotation_period_ms = 60'000;

  auto session_of = [&](const std::string& body) { return encrypt(*alice, kRoom, body)["session_id"].get<std::string>(); };
  std::string s1 = session_of("1");
  EXPECT_EQ(session_of("2"), s1);
  EXPECT_EQ(session_of("3"), s1);
  std::string s2 = session_of("4");  // the fourth message: count reached
  EXPECT_NE(s2, s1);

  rooms.now_ms += 60'000;  // the period passed
  std::string s3 = session_of("5");
  EXPECT_NE(s3, s2);

  // Carol leaves: a new session that she does not get.
  rooms.members[kRoom].pop_back();
  const DeviceRecipient carol1{kCarol, "CAROL1"};
  int carol_keys = net.room_keys_received[carol1];
  Json after_leave = encrypt(*alice, kRoom, "without carol");
  EXPECT_NE(after_leave["session_id"], s3);
  EXPECT_EQ(net.room_keys_received[carol1], carol_keys);
  EXPECT_EQ(reason_of(decrypt(*carol, kRoom, "$wc", after_leave)), kReasonMissingSession);
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(*bob, kRoom, "$wc", after_leave)));

  // One of Bob's devices is deleted: rotation again; a new device of his just gets the key.
  auto bob2 = make_engine(tmp.path() / "bob2", kBob, "BOB2", directory, net, rooms);
  std::string with_bob2 = session_of("bob2 joined");
  EXPECT_EQ(with_bob2, after_leave["session_id"].get<std::string>());
  directory->users[kBob]["BOB2"].deleted = true;
  EXPECT_NE(session_of("bob2 gone"), with_bob2);

  // The outbound session survives a restart of the encryptor (same store).
  std::string current = *alice->encryptor->current_session_id(room_id(kRoom));
  RoomEncryptor again(alice->sessions, *alice->crypto_store, alice->own, directory,
                      std::make_shared<FakeSender>(net, alice->own),
                      [&](const Context&, const RoomId& r) -> Result<std::vector<RoomMember>> { return rooms.members[r.str()]; },
                      [&](const Context&, const RoomId&) -> Result<std::optional<RoomEncryptionSettings>> {
                        return std::optional<RoomEncryptionSettings>{rooms.settings[kRoom]};
                      },
                      [&] { return rooms.now_ms; });
  auto c = again.encrypt_room_event(ctx(), room_id(kRoom), "m.room.message", text("after restart"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)["session_id"], current);
}

TEST_F(MegolmTest, SharingFollowsMembershipHistoryVisibilityAndTrust) {
  auto carol = make_engine(tmp.path() / "carol", kCarol, "CAROL1", directory, net, rooms);
  auto alice2 = make_engine(tmp.path() / "alice2", kAlice, "ALICE2", directory, net, rooms);
  auto bob2 = make_engine(tmp.path() / "bob2", kBob, "BOB2", directory, net, rooms);
  directory->users[kBob]["BOB2"].local_trust = LocalTrust::Blacklisted;
  rooms.members[kRoom].push_back({kCarol, "invite"});
  rooms.members[kRoom].push_back({"@gone:example.org", "leave"});

  Json c1 = encrypt(*alice, kRoom, "shared history");
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(*carol, kRoom, "$1", c1)));   // invited
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(*alice2, kRoom, "$1", c1)));  // own other device
  EXPECT_EQ(reason_of(decrypt(*bob2, kRoom, "$1", c1)), kReasonMissingSession);   // blacklisted
  EXPECT_EQ(net.room_keys_received.count(DeviceRecipient{kAlice, "ALICE1"}), 0);  // not to itself

  // With history visible to joined members only, invitees wait for their join.
  rooms.settings[kOtherRoom] = RoomEncryptionSettings{};
  rooms.settings[kOtherRoom].history_visibility = "joined";
  rooms.members[kOtherRoom] = {{kAlice, "join"}, {kBob, "join"}, {kCarol, "invite"}};
  Json c2 = encrypt(*alice, kOtherRoom, "joined only");
  EXPECT_EQ(reason_of(decrypt(*carol, kOtherRoom, "$2", c2)), kReasonMissingSession);
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(*bob, kOtherRoom, "$2", c2)));
}

TEST_F(MegolmTest, DeviceWithoutOlmIsToldOnceWithNoOlm) {
  auto carol = make_engine(tmp.path() / "carol", kCarol, "CAROL1", directory, net, rooms);
  rooms.members[kRoom].push_back({kCarol, "join"});
  net.without_olm.insert({kCarol, "CAROL1"});
  encrypt(*alice, kRoom, "one");
  encrypt(*alice, kRoom, "two");
  ASSERT_TRUE(alice->encryptor->discard_session(ctx(), room_id(kRoom)).ok());
  encrypt(*alice, kRoom, "three, new session");
  int notices = 0;
  for (const auto& p : net.plain_sent) {
    if (p.type != "m.room_key.withheld") continue;
    ++notices;
    const Json& c = p.messages.at(kCarol).at("CAROL1");
    EXPECT_EQ(c["code"], "m.no_olm");
    EXPECT_EQ(c["sender_key"], alice->own->curve25519());
    EXPECT_FALSE(c.contains("session_id"));
  }
  EXPECT_EQ(notices, 1);
  // Once the device is reachable it gets the current key.
  net.without_olm.clear();
  Json later = encrypt(*alice, kRoom, "four");
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(*carol, kRoom, "$4", later)));
}

TEST_F(MegolmTest, WithheldNoticeGivesItsCodeInTheReason) {
  net.drop_room_keys = true;
  Json content = encrypt(*alice, kRoom, "withheld");
  auto notice = [&](const std::string& sender, const std::string& sender_key, const std::string& code) {
    ToDeviceEvent e{"m.room_key.withheld",
                    Json{{"algorithm", kMegolmAlgorithm},
                         {"room_id", kRoom},
                         {"session_id", content["session_id"]},
                         {"sender_key", sender_key},
                         {"code", code},
                         {"reason", "you are not verified"}},
                    sender, false, {}, {}, std::nullopt};
    bob->handler->on_to_device(ctx(), e);
  };
  // Someone else cannot speak for Alice's session.
  notice(kCarol, alice->own->curve25519(), "m.blacklisted");
  EXPECT_EQ(reason_of(decrypt(*bob, kRoom, "$w", content)), kReasonMissingSession);

  notice(kAlice, alice->own->curve25519(), "m.unverified");
  std::string reason = reason_of(decrypt(*bob, kRoom, "$w", content));
  EXPECT_THAT(reason, StartsWith(kReasonWithheldPrefix));
  EXPECT_THAT(reason, HasSubstr("m.unverified"));
  EXPECT_EQ(utd_cause_for_reason(reason), UtdCause::WithheldUnverified);
  EXPECT_EQ(utd_cause_for_reason(std::string(kReasonWithheldPrefix) + " (m.blacklisted)"),
            UtdCause::WithheldBySender);
  EXPECT_EQ(utd_cause_for_reason(kReasonMissingSession), UtdCause::Unknown);

  // Survives a reload of the sessions.
  auto reopened = GroupSessions::open(ctx(), *bob->crypto_store).value();
  ASSERT_TRUE(reopened->withheld(kRoom, content["session_id"]));
  EXPECT_EQ(reopened->withheld(kRoom, content["session_id"])->code, "m.unverified");
}

// The notice comes after the event failed (a sync answer's to-device events are handled after
// its rooms), from a device we learn of only by asking for its owner's devices: the waiting
// report goes out with the notice's cause, not "unknown".
TEST_F(MegolmTest, AWithheldNoticeAfterTheEventGivesTheWaitingReportItsCause) {
  net.drop_room_keys = true;
  Json content = encrypt(*alice, kRoom, "withheld later");
  utd_now = 0;
  EXPECT_EQ(reason_of(decrypt(*bob, kRoom, "$held", content)), kReasonMissingSession);
  directory->on_query[kAlice] = std::move(directory->users[kAlice]);
  directory->users.erase(kAlice);
  bob->handler->on_to_device(ctx(), ToDeviceEvent{"m.room_key.withheld",
                                                  Json{{"algorithm", kMegolmAlgorithm},
                                                       {"room_id", kRoom},
                                                       {"session_id", content["session_id"]},
                                                       {"sender_key", alice->own->curve25519()},
                                                       {"code", "m.unverified"}},
                                                  kAlice, false, {}, {}, std::nullopt});
  utd_now = 5000;
  utd->poll();
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->reports[0].event_id, "$held");
  EXPECT_EQ(reporter->reports[0].cause, UtdCause::WithheldUnverified);
  EXPECT_TRUE(directory->users.count(kAlice)) << "Alice's devices were asked for";
}

TEST_F(MegolmTest, LateKeyNotifiesListenersAndTheHookReportsTheTimeToDecrypt) {
  std::vector<std::pair<std::string, std::string>> received;
  std::vector<std::string> late;
  bob->sessions->on_session_received(
      [&](const std::string& r, const std::string& s) { received.emplace_back(r, s); });
  bob->decryptor->on_late_decryptions(
      [&](const std::string&, const std::string&, const std::vector<std::string>& ids) { late = ids; });

  net.drop_room_keys = true;
  Json late_one = encrypt(*alice, kRoom, "late");
  rooms.settings[kOtherRoom] = RoomEncryptionSettings{};
  rooms.members[kOtherRoom] = {{kAlice, "join"}, {kBob, "join"}};
  Json lost = encrypt(*alice, kOtherRoom, "key never comes");

  utd_now = 1000;
  EXPECT_EQ(reason_of(decrypt(*bob, kRoom, "$late", late_one)), kReasonMissingSession);
  EXPECT_EQ(reason_of(decrypt(*bob, kOtherRoom, "$lost", lost)), kReasonMissingSession);
  utd->poll();
  EXPECT_TRUE(reporter->reports.empty());

  utd_now = 3500;
  // Only the first room's keys arrive.
  std::vector<ToDeviceEvent> keep;
  for (auto& e : net.held)
    if (e.content["room_id"] == kOtherRoom) keep.push_back(e);
  std::erase_if(net.held, [](const ToDeviceEvent& e) { return e.content["room_id"] == kOtherRoom; });
  net.release_held();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::make_pair(kRoom, late_one["session_id"].get<std::string>()));
  EXPECT_THAT(late, ElementsAre("$late"));
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->reports[0].event_id, "$late");
  EXPECT_EQ(reporter->reports[0].time_to_decrypt_ms, 2500);
  EXPECT_EQ(reporter->reports[0].sender_homeserver, "example.org");

  utd_now = 6000;
  utd->poll();
  ASSERT_EQ(reporter->reports.size(), 2u);
  EXPECT_EQ(reporter->reports[1].event_id, "$lost");
  EXPECT_FALSE(reporter->reports[1].time_to_decrypt_ms);
  EXPECT_EQ(reporter->reports[1].local_age_ms, 10 + 5000);
  // A later decryption of an event already reported tells nobody again.
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(*bob, kRoom, "$late", late_one)));
  EXPECT_EQ(reporter->reports.size(), 2u);
}

TEST_F(MegolmTest, ForwardedKeysOnlyFromOurVerifiedDevicesAndOnlyWhenAsked) {
  auto bob2 = make_engine(tmp.path() / "bob2", kBob, "BOB2", directory, net, rooms);
  net.drop_room_keys = true;
  Json content = encrypt(*alice, kRoom, "forward me");
  net.held.clear();
  // Bob's second device got the key some other way (its own import).
  auto exported = alice->sessions->export_room_keys(ctx(), kRoom).value();
  ASSERT_EQ(bob2->sessions->import_room_keys(ctx(), exported, false).value(), 1u);
  const ExportedRoomKey& k = exported.at(0);
  Json fwd{{"algorithm", kMegolmAlgorithm},          {"room_id", k.room_id},
           {"sender_key", k.sender_key},             {"session_id", k.session_id},
           {"session_key", k.session_key},           {"sender_claimed_ed25519_key", alice->own->ed25519()},
           {"forwarding_curve25519_key_chain", Json::array()}};
  auto forward = [&](FakeOwnDevice& from, bool encrypted) {
    ToDeviceEvent e{"m.forwarded_room_key", fwd, from.user_id(), encrypted, from.curve25519(), from.ed25519(),
                    from.info()};
    bob->handler->on_to_device(ctx(), e);
  };

  // Not requested: refused even from a verified own device.
  bob->trusted_own_devices.insert("BOB2");
  forward(*bob2->own, true);
  EXPECT_FALSE(bob->sessions->has_session(kRoom, k.session_id));

  ASSERT_TRUE(bob->handler->request_room_key(ctx(), kRoom, k.session_id, k.sender_key).ok());
  ASSERT_FALSE(net.plain_sent.empty());
  EXPECT_EQ(net.plain_sent.back().type, "m.room_key_request");
  EXPECT_EQ(net.plain_sent.back().messages.at(kBob).at("*")["action"], "request");

  bob->trusted_own_devices.clear();
  forward(*bob2->own, true);  // unverified own device
  EXPECT_FALSE(bob->sessions->has_session(kRoom, k.session_id));
  bob->trusted_own_devices.insert("BOB2");
  forward(*bob2->own, false);  // in clear
  EXPECT_FALSE(bob->sessions->has_session(kRoom, k.session_id));
  forward(*alice->own, true);  // another user
  EXPECT_FALSE(bob->sessions->has_session(kRoom, k.session_id));

  forward(*bob2->own, true);
  ASSERT_TRUE(bob->sessions->has_session(kRoom, k.session_id));
  auto origin = bob->sessions->origin(kRoom, k.session_id);
  EXPECT_FALSE(origin->verified);
  EXPECT_THAT(origin->forwarding_chain, ElementsAre(bob2->own->curve25519()));
  EXPECT_FALSE(bob->sessions->key_request(kRoom, k.session_id));
  // The signing key the sender claimed is kept, so exports and backup uploads carry it.
  EXPECT_EQ(origin->claimed_ed25519, alice->own->ed25519());
  auto again = bob->sessions->export_room_keys(ctx(), kRoom).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].sender_claimed_keys["ed25519"], alice->own->ed25519());
  auto out = decrypt(*bob, kRoom, "$f", content);
  ASSERT_TRUE(std::holds_alternative<Event>(out)) << reason_of(out);
  const EncryptionInfo* info = std::get<Event>(out).encryption_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->key_origin, RoomKeyOrigin::Forwarded);
  EXPECT_EQ(info->trust, SenderTrust::Unauthenticated);
  EXPECT_EQ(info->sender_device_id, "ALICE1");
}

TEST_F(MegolmTest, RoomKeyOnlyOlmEncryptedFromAKnownDevice) {
  net.drop_room_keys = true;
  encrypt(*alice, kRoom, "x");
  ASSERT_EQ(net.held.size(), 1u);
  ToDeviceEvent key = net.held[0];
  key.content.erase("_to_user");
  key.content.erase("_to_device");
  const std::string session_id = key.content["session_id"];

  struct Case {
    const char* name;
    std::function<void(ToDeviceEvent&)> edit;
  };
  std::vector<Case> refused = {
      {"in clear", [](ToDeviceEvent& e) { e.encrypted = false; }},
      {"unknown device", [](ToDeviceEvent& e) { e.sender_device.reset(); }},
      {"device of another user", [](ToDeviceEvent& e) { e.sender = kCarol; }},
      {"other ed25519", [](ToDeviceEvent& e) { e.sender_ed25519 = "bm90IHRoZSBrZXk"; }},
      {"session id not the key's", [](ToDeviceEvent& e) { e.content["session_id"] = "forged"; }},
      {"bad room id", [](ToDeviceEvent& e) { e.content["room_id"] = "not a room"; }},
  };
  for (const auto& c : refused) {
    ToDeviceEvent e = key;
    c.edit(e);
    bob->handler->on_to_device(ctx(), e);
    EXPECT_FALSE(bob->sessions->has_session(kRoom, session_id)) << c.name;
    EXPECT_FALSE(bob->sessions->has_session(kRoom, "forged")) << c.name;
  }
  bob->handler->on_to_device(ctx(), key);
  EXPECT_TRUE(bob->sessions->has_session(kRoom, session_id));
}

TEST_F(MegolmTest, ImportKeepsTheBetterCopyAndSurvivesAReload) {
  net.drop_room_keys = true;  // Bob has nothing but what he imports
  Json first = encrypt(*alice, kRoom, "index 0");
  Json second = encrypt(*alice, kRoom, "index 1");
  auto at0 = alice->sessions->export_room_keys(ctx(), kRoom).value();
  ASSERT_EQ(at0.size(), 1u);

  // A copy from index 1 (as a forward from a device that joined late would be).
  Engine& carol_like = *bob;
  ExportedRoomKey at1 = at0[0];
  {
    auto tmp_in = crypto::MegolmInbound::from_exported_key(at0[0].session_key).value();
    at1.session_key = std::string(tmp_in.export_at(1).value().view());
  }
  EXPECT_EQ(carol_like.sessions->import_room_keys(ctx(), {at1}, true).value(), 1u);
  EXPECT_EQ(carol_like.sessions->first_known_index(kRoom, at1.session_id), 1u);
  EXPECT_EQ(reason_of(decrypt(carol_like, kRoom, "$0", first)), kReasonUnknownIndex);
  EXPECT_TRUE(std::holds_alternative<Event>(decrypt(carol_like, kRoom, "$1", second)));

  // The worse copy again: nothing new. The better one replaces it and is announced.
  int announced = 0;
  carol_like.sessions->on_new_sessions([&] { ++announced; });
  EXPECT_EQ(carol_like.sessions->import_room_keys(ctx(), {at1}, false).value(), 0u);
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(carol_like.sessions->import_room_keys(ctx(), {at0[0]}, false).value(), 1u);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(carol_like.sessions->first_known_index(kRoom, at1.session_id), 0u);
  // The index-0 copy came from a key file, so it needs backing up again.
  auto pending = carol_like.sessions->sessions_to_back_up(ctx(), 10).value();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(carol_like.sessions->mark_backed_up(ctx(), {{kRoom, at1.session_id}}).ok());
  EXPECT_TRUE(carol_like.sessions->sessions_to_back_up(ctx(), 10).value().empty());

  // A copy whose session id is not its key's, or of another sender key, is not taken.
  ExportedRoomKey forged = at0[0];
  forged.session_id = "forged";
  ExportedRoomKey other_sender = at0[0];
  other_sender.sender_key = bob->own->curve25519();
  EXPECT_EQ(carol_like.sessions->import_room_keys(ctx(), {forged, other_sender}, false).value(), 0u);

  // Reloaded from the store: the session, its origin and the backed-up flag.
  auto reopened = GroupSessions::open(ctx(), *carol_like.crypto_store).value();
  EXPECT_EQ(reopened->first_known_index(kRoom, at1.session_id), 0u);
  EXPECT_EQ(reopened->origin(kRoom, at1.session_id)->sender_key, alice->own->curve25519());
  EXPECT_TRUE(reopened->sessions_to_back_up(ctx(), 10).value().empty());
  ASSERT_TRUE(reopened->reset_backed_up(ctx()).ok());
  EXPECT_EQ(reopened->sessions_to_back_up(ctx(), 10).value().size(), 1u);
  auto reader = RoomDecryptor::create(reopened);
  auto out = reader->decrypt_room_event(ctx(), room_id(kRoom), encrypted_event(kRoom, "$0", kAlice, 1000, first));
  EXPECT_TRUE(std::holds_alternative<Event>(out)) << reason_of(out);

  // The export JSON shape goes both ways.
  Json j = exported_key_to_json(at0[0]);
  EXPECT_EQ(j["session_id"], at0[0].session_id);
  EXPECT_EQ(j["sender_claimed_keys"]["ed25519"], alice->own->ed25519());
  auto back = exported_key_from_json(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->session_key, at0[0].session_key);
  EXPECT_FALSE(exported_key_from_json(Json{{"algorithm", "m.other"}}).ok());
}

// The exported form of a session (version, index, ratchet, signing key) with its ratchet
// altered: the same session id, but not the session's messages.
std::string forged_ratchet(const std::string& exported) {
  auto bytes = crypto::base64_decode(exported).value();
  bytes[5] ^= 0x5a;
  return crypto::base64_encode(bytes);
}

TEST_F(MegolmTest, DecryptedEventsNameTheSendingDeviceAndRefuseAnotherSender) {
  Json content = encrypt(*alice, kRoom, "from alice");
  auto out = decrypt(*bob, kRoom, "$1", content);
  ASSERT_TRUE(std::holds_alternative<Event>(out)) << reason_of(out);
  const EncryptionInfo* info = std::get<Event>(out).encryption_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sender, kAlice);
  EXPECT_EQ(info->sender_device_id, "ALICE1");
  EXPECT_EQ(info->sender_curve25519, alice->own->curve25519());
  EXPECT_EQ(info->sender_ed25519, alice->own->ed25519());
  EXPECT_EQ(info->key_origin, RoomKeyOrigin::Direct);
  EXPECT_EQ(info->trust, SenderTrust::Authenticated);
  EXPECT_EQ(info->session_id, content["session_id"].get<std::string>());
  EXPECT_EQ(info->message_index, 0u);
  // Through the client's seam the timeline event carries it too.
  TimelineEvent te{encrypted_event(kRoom, "$1", kAlice, 1000, content), std::get<Event>(out), std::nullopt};
  ASSERT_TRUE(te.encryption_info());
  EXPECT_EQ(te.encryption_info()->sender_device_id, "ALICE1");

  // The server relabels Alice's message as Carol's (or Bob's own): refused, before and after
  // a reload of the sessions, whatever the deprecated fields say.
  auto reloaded = RoomDecryptor::create(GroupSessions::open(ctx(), *bob->crypto_store).value(), nullptr, directory);
  for (const std::string& forger : {kCarol, kBob}) {
    EXPECT_EQ(reason_of(decrypt(*bob, kRoom, "$1", content, 1000, forger)), kReasonWrongSender) << forger;
    auto again = reloaded->decrypt_room_event(ctx(), room_id(kRoom), encrypted_event(kRoom, "$1", forger, 1000, content));
    EXPECT_EQ(reason_of(again), kReasonWrongSender) << forger;
  }
}

TEST_F(MegolmTest, DirectAndSecondHandCopiesOfOneSessionMerge) {
  // Alice's session outside the encryptor, so that its key can be handed out at any index.
  auto outbound = crypto::MegolmOutbound::create().value();
  auto key0 = std::string(outbound.session_key().value().view());
  auto message = [&](const std::string& body) {
    return Json{{"algorithm", kMegolmAlgorithm},
                {"sender_key", alice->own->curve25519()},
                {"session_id", outbound.session_id()},
                {"device_id", "ALICE1"},
                {"ciphertext", outbound.encrypt(Json{{"type", "m.room.message"}, {"content", text(body)}, {"room_id", kRoom}}.dump()).value()}};
  };
  Json m0 = message("index 0");
  auto key1 = std::string(outbound.session_key().value().view());
  Json m1 = message("index 1");
  auto exported0 = std::string(crypto::MegolmInbound::from_session_key(key0).value().export_at(0).value().view());
  ExportedRoomKey backup;
  backup.room_id = kRoom;
  backup.sender_key = alice->own->curve25519();
  backup.session_id = outbound.session_id();
  backup.sender_claimed_keys["ed25519"] = alice->own->ed25519();
  auto room_key_at = [&](Engine& to, const std::string& session_key) {
    ToDeviceEvent e{"m.room_key",
                    Json{{"algorithm", kMegolmAlgorithm}, {"room_id", kRoom}, {"session_id", outbound.session_id()},
                         {"session_key", session_key}},
                    kAlice, true, alice->own->curve25519(), alice->own->ed25519(), alice->own->info()};
    to.handler->on_to_device(ctx(), e);
  };
  auto trust_of = [&](Engine& e, const std::string& id, const Json& c) {
    auto out = decrypt(e, kRoom, id, c);
    return std::holds_alternative<Event>(out) ? std::optional(std::get<Event>(out).encryption_info()->trust)
                                              : std::nullopt;
  };

  // A backup copy from index 0, then Alice's own key from index 1: one session from index 0,
  // authenticated for both messages.
  backup.session_key = exported0;
  ASSERT_EQ(bob->sessions->import_room_keys(ctx(), {backup}, true).value(), 1u);
  room_key_at(*bob, key1);
  EXPECT_EQ(bob->sessions->first_known_index(kRoom, outbound.session_id()), 0u);
  EXPECT_EQ(trust_of(*bob, "$0", m0), SenderTrust::Authenticated);
  EXPECT_EQ(trust_of(*bob, "$1", m1), SenderTrust::Authenticated);

  // A backup copy whose ratchet is not the session's: Alice's key replaces it.
  auto carol = make_engine(tmp.path() / "carol", kCarol, "CAROL1", directory, net, rooms);
  backup.session_key = forged_ratchet(exported0);
  ASSERT_EQ(carol->sessions->import_room_keys(ctx(), {backup}, true).value(), 1u);
  room_key_at(*carol, key1);
  EXPECT_EQ(carol->sessions->first_known_index(kRoom, outbound.session_id()), 1u);
  EXPECT_TRUE(carol->sessions->origin(kRoom, outbound.session_id())->verified);

  // The other way round: a second-hand copy with a lower index never takes the verified
  // session's place; a genuine one only lends its earlier start.
  auto dave = make_engine(tmp.path() / "dave", "@dave:example.org", "DAVE1", directory, net, rooms);
  room_key_at(*dave, key1);
  ASSERT_EQ(dave->sessions->import_room_keys(ctx(), {backup}, true).value(), 0u);  // forged ratchet
  EXPECT_EQ(dave->sessions->first_known_index(kRoom, outbound.session_id()), 1u);
  EXPECT_TRUE(dave->sessions->origin(kRoom, outbound.session_id())->verified);
  backup.session_key = exported0;
  ASSERT_EQ(dave->sessions->import_room_keys(ctx(), {backup}, true).value(), 1u);
  EXPECT_EQ(dave->sessions->first_known_index(kRoom, outbound.session_id()), 0u);
  EXPECT_EQ(dave->sessions->origin(kRoom, outbound.session_id())->source, RoomKeyOrigin::Direct);
  EXPECT_EQ(trust_of(*dave, "$0", m0), SenderTrust::Authenticated);

  // Between two second-hand copies a lower start wins only on the same ratchet: a forged copy
  // from index 0 does not replace a real one from index 1, whose message still decrypts.
  auto erin = make_engine(tmp.path() / "erin", "@erin:example.org", "ERIN1", directory, net, rooms);
  backup.session_key = std::string(crypto::MegolmInbound::from_session_key(key1).value().export_at(1).value().view());
  ASSERT_EQ(erin->sessions->import_room_keys(ctx(), {backup}, true).value(), 1u);
  backup.session_key = forged_ratchet(exported0);
  EXPECT_EQ(erin->sessions->import_room_keys(ctx(), {backup}, true).value(), 0u);
  EXPECT_EQ(erin->sessions->first_known_index(kRoom, outbound.session_id()), 1u);
  EXPECT_EQ(trust_of(*erin, "$1", m1), SenderTrust::Unauthenticated);
  backup.session_key = exported0;  // the genuine earlier start is taken
  EXPECT_EQ(erin->sessions->import_room_keys(ctx(), {backup}, true).value(), 1u);
  EXPECT_EQ(erin->sessions->first_known_index(kRoom, outbound.session_id()), 0u);
}

TEST_F(MegolmTest, AReplayIsRefusedAfterARestart) {
  Json content = encrypt(*alice, kRoom, "once");
  ASSERT_TRUE(std::holds_alternative<Event>(decrypt(*bob, kRoom, "$a", content, 1)));
  auto restarted = RoomDecryptor::create(GroupSessions::open(ctx(), *bob->crypto_store).value(), nullptr, directory);
  auto replay = restarted->decrypt_room_event(ctx(), room_id(kRoom), encrypted_event(kRoom, "$b", kAlice, 1, content));
  EXPECT_EQ(reason_of(replay), kReasonReplay);
  auto same = restarted->decrypt_room_event(ctx(), room_id(kRoom), encrypted_event(kRoom, "$a", kAlice, 1, content));
  EXPECT_TRUE(std::holds_alternative<Event>(same)) << reason_of(same);
}

// A record of used indexes that is there but cannot be read is moved aside and its session
// starts afresh: pruning folds the other records past it, the session's message decrypts
// without anyone repairing the store, and nothing is reported as undecryptable.
TEST_F(MegolmTest, AnUnreadableReplayRecordIsMovedAsideAndItsSessionHeals) {
  rooms.settings[kOtherRoom] = RoomEncryptionSettings{};
  rooms.members[kOtherRoom] = rooms.members[kRoom];
  Json blocked = encrypt(*alice, kRoom, "checked");
  Json other = encrypt(*alice, kOtherRoom, "other");
  const std::string blocked_key = ReplayGuard::record_key(kRoom, blocked["session_id"]);
  const std::string other_key = ReplayGuard::record_key(kOtherRoom, other["session_id"]);
  int64_t clock = 1'000'000;
  auto decryptor_now = [&] {
    ReplayLimits limits;
    limits.idle = std::chrono::hours(1);
    limits.now_ms = [&clock] { return clock; };
    return RoomDecryptor::create(bob->sessions, utd, directory, std::move(limits));
  };
  auto decrypt_with = [&](RoomDecryptor& d, const std::string& room, const std::string& id, const Json& c) {
    return d.decrypt_room_event(ctx(), room_id(room), encrypted_event(room, id, kAlice, 1000, c));
  };
  ASSERT_TRUE(std::holds_alternative<Event>(decrypt_with(*decryptor_now(), kOtherRoom, "$other", other)));

  ASSERT_TRUE(bob->store->put(ctx(), blocked_key, "{not json").ok());
  clock += 2 * 3600 * 1000;  // the other record is idle now
  ASSERT_TRUE(decryptor_now()->prune_replay_records(ctx()).ok());
  auto folded = bob->crypto_store->get_json(ctx(), other_key).value();
  ASSERT_TRUE(folded);
  EXPECT_TRUE((*folded)["seen"].empty());
  EXPECT_TRUE(folded->contains("fold"));
  EXPECT_EQ(bob->crypto_store->keys(ctx(), kReplayAsidePrefix).value().size(), 1u);

  ASSERT_TRUE(bob->store->put(ctx(), blocked_key, "{not json").ok());
  auto healed = decrypt_with(*decryptor_now(), kRoom, "$c", blocked);
  ASSERT_TRUE(std::holds_alternative<Event>(healed)) << reason_of(healed);
  EXPECT_EQ(std::get<Event>(healed).body(), "checked");
  EXPECT_TRUE(bob->crypto_store->get_json(ctx(), blocked_key).value());  // a fresh, readable record
  // A replay in the fresh record is refused again.
  EXPECT_EQ(reason_of(decrypt_with(*decryptor_now(), kRoom, "$replayed", blocked)), kReasonReplay);
  utd_now += 60'000;
  utd->poll();
  EXPECT_TRUE(std::none_of(reporter->reports.begin(), reporter->reports.end(),
                           [](const UtdReport& r) { return r.event_id == "$c"; }));
}

TEST_F(MegolmTest, UtdIsReportedOnceAcrossAReload) {
  net.drop_room_keys = true;
  Json content = encrypt(*alice, kRoom, "never");
  utd_now = 0;
  decrypt(*bob, kRoom, "$never", content);
  decrypt(*bob, kRoom, "$never", content);  // seen twice, reported once
  utd_now = 5000;
  utd->poll();
  ASSERT_EQ(reporter->reports.size(), 1u);

  auto reporter2 = std::make_shared<CollectingReporter>();
  UtdHookManager again(reporter2, *utd_crypto_store, [this] { return utd_now; });
  again.set_max_delay(std::chrono::milliseconds(10));
  ASSERT_TRUE(again.reload_from_store(ctx()).ok());
  auto ev = encrypted_event(kRoom, "$never", kAlice, 1, content);
  auto ev2 = encrypted_event(kRoom, "$new", kAlice, 1, content);
  again.on_undecryptable(ev, UtdCause::Unknown);
  again.on_undecryptable(ev2, UtdCause::Unknown);
  utd_now += 10;
  again.poll();
  ASSERT_EQ(reporter2->reports.size(), 1u);
  EXPECT_EQ(reporter2->reports[0].event_id, "$new");
}

// With only timelines starting reports, the decryptor's own failure queues nothing; once a
// timeline shows the event, the decryptor's later failure (a withheld notice) gives it its cause.
TEST_F(MegolmTest, OnlyTimelinesStartReportsWhenSoSet) {
  net.drop_room_keys = true;
  Json content = encrypt(*alice, kRoom, "unseen");
  utd->set_timelines_start_reports(true);
  utd_now = 0;
  decrypt(*bob, kRoom, "$unseen", content);
  decrypt(*bob, kRoom, "$shown", content);
  utd->on_undecryptable_shown(encrypted_event(kRoom, "$shown", kAlice, 1, content), UtdCause::Unknown, kRoom);
  utd->on_undecryptable(encrypted_event(kRoom, "$shown", kAlice, 1, content), UtdCause::WithheldBySender, kRoom);
  utd_now = 5000;
  utd->poll();
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->reports[0].event_id, "$shown");
  EXPECT_EQ(reporter->reports[0].cause, UtdCause::WithheldBySender);
}

TEST_F(MegolmTest, UtdTimerThreadReportsWithoutPolling) {
  auto r = std::make_shared<CollectingReporter>();
  UtdHookManager hook(r, *utd_crypto_store);
  hook.set_max_delay(std::chrono::milliseconds(20));
  hook.start();
  hook.on_undecryptable(encrypted_event(kRoom, "$t", kAlice, 1, Json::object()), UtdCause::UnknownDevice);
  for (int i = 0; i < 200 && r->reports.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  hook.close();
  ASSERT_EQ(r->reports.size(), 1u);
  EXPECT_EQ(r->reports[0].cause, UtdCause::UnknownDevice);
}

TEST_F(MegolmTest, AWaitingUtdTakesTheCauseOfALaterFailure) {
  auto r = std::make_shared<CollectingReporter>();
  int64_t now = 0;
  UtdHookManager hook(r, *utd_crypto_store, [&now] { return now; });
  hook.set_max_delay(std::chrono::milliseconds(10));
  std::vector<std::string> rooms_told;
  hook.set_cause_refiner([&rooms_told](std::string_view room, const Event&, UtdCause cause) {
    rooms_told.emplace_back(room);
    return cause;
  });
  auto a = encrypted_event(kRoom, "$a", kAlice, 1, Json::object());
  auto b = encrypted_event(kRoom, "$b", kAlice, 1, Json::object());
  auto c = encrypted_event(kRoom, "$c", kAlice, 1, Json::object());
  hook.on_undecryptable(a, UtdCause::Unknown);
  hook.on_undecryptable(a, UtdCause::WithheldUnverified, "!decrypted-for:x");  // the notice came meanwhile
  hook.on_undecryptable(c, UtdCause::Unknown, "!decrypted-for:x");
  EXPECT_EQ(rooms_told, (std::vector<std::string>{kRoom, "!decrypted-for:x"}))
      << "the room given, else the event's own; a cause already found is not refined";
  hook.on_undecryptable(b, UtdCause::UnknownDevice);
  hook.on_undecryptable(b, UtdCause::Unknown);  // a known cause stays
  EXPECT_EQ(rooms_told.size(), 2u) << "a waiting report that knows its cause is not refined again";
  now = 10;
  hook.poll();
  ASSERT_EQ(r->reports.size(), 3u);
  EXPECT_EQ(r->reports[0].event_id, "$a");
  EXPECT_EQ(r->reports[0].cause, UtdCause::WithheldUnverified);
  EXPECT_EQ(r->reports[1].cause, UtdCause::UnknownDevice);
  EXPECT_EQ(r->reports[2].cause, UtdCause::Unknown);
}

// The pickle key is a value like every other in a keyed store: sealed with the store key, so
// the database files never hold it (nor its Base64) in the clear.
TEST(CryptoStorePickleKey, IsSealedInAKeyedStore) {
  mvx::testutil::TempDir tmp;
  StoreKey store_key{};
  store_key.fill(7);
  crypto::PickleKey pickle_key{};
  {
    auto store = Store::open(ctx(), tmp.path() / "s", store_key).value();
    CryptoStore crypto_store(*store);
    pickle_key = crypto_store.pickle_key(ctx()).value();
  }
  std::string b64 = crypto::base64_encode(pickle_key);
  std::string raw(reinterpret_cast<const char*>(pickle_key.data()), pickle_key.size());
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path() / "s")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(b64), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(raw), std::string::npos) << entry.path();
  }
  auto reopened = Store::open(ctx(), tmp.path() / "s", store_key).value();
  CryptoStore again(*reopened);
  EXPECT_EQ(again.pickle_key(ctx()).value(), pickle_key);
}

TEST(MegolmIndex, ReadsTheMessageIndexFromTheHeader) {
  auto out = crypto::MegolmOutbound::create().value();
  for (uint32_t i = 0; i < 200; ++i) {
    auto c = out.encrypt(std::string_view("x")).value();
    ASSERT_EQ(megolm_message_index(c), i);
  }
  EXPECT_FALSE(megolm_message_index(""));
  EXPECT_FALSE(megolm_message_index("!!!!"));
}

}  // namespace
}  // namespace mvx::matrix::e2ee
