// Our engine against an independent client (tests/infra/e2ee_peer) on the test homeserver:
// messages both ways in rooms either side made, keys for devices that appear later, a key
// backup made by either side restored by the other, SAS verification with the peer as our
// other device (started by either side), and withheld keys.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/e2ee_device_tests.h"
#include "platform/matrix/e2ee/js_peer_test.h"
#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix::e2ee::interop {
namespace {

using nlohmann::json;
using testdev::OurDevice;
using testdev::step;
using tesths::TestUser;

// Puts our devices and independent peer devices into the same rooms and accounts, and checks each
// side's view of what the other did. Our side answers with typed results and the peer with JSON,
// whose IDs the two small converters below turn into ours. When a device appears later and is to
// receive a key, the sender is first made to wait until it lists that device. The verification
// tests share run_sas, which lets either side begin. Calls take a fresh step() each, so a slow one
// does not use up the time of the next.
class InteropTest : public WithPeers<testdev::DevicesTest> {};

// json::value throws unless the answer is a JSON object, so pass the answer of a successful send
// command, as the callers here do.
EventId event_id(const json& answer) { return EventId::parse(answer.value("event_id", "")).value(); }
RoomId room_id(const json& answer) { return RoomId::parse(answer.value("room_id", "")).value(); }

TEST_F(InteropTest, MessagesBothWaysInRoomsEitherSideMade) {
  TestUser ours = new_user("ia");
  TestUser theirs = new_user("ib");
  auto me = our_device(ours, "me");
  auto peer = peer_device(theirs, "peer");
  ASSERT_TRUE(me && peer);

  // The peer's room, which we join.
  MVX_ASSERT_OK(made, peer->call(step(), "create_room", {{"encrypted", true}, {"invite", {ours.user_id}}}));
  RoomId theirs_room = room_id(made);
  MVX_ASSERT_OK(we_joined, join_room(step(), me->client(), theirs_room.str()));
  // The join call returning does not mean that our sync has seen the room. Waiting here brings the
  // room into our state before its events are awaited.
  MVX_ASSERT_STATUS(me->wait_joined(step(), theirs_room));
  MVX_ASSERT_OK(hello, peer->call(step(), "send_text", {{"room", theirs_room.str()}, {"body", "hello from the peer"}}));
  MVX_ASSERT_OK(got, me->wait_decrypted(step(), theirs_room, event_id(hello)));
  // The event as held by the server must be encrypted, while effective() gives the decrypted
  // message. The body check alone would also pass for a message sent in clear text.
  EXPECT_TRUE(got.event.is_encrypted());
  EXPECT_EQ(got.effective().body(), "hello from the peer");
  EXPECT_EQ(got.effective().sender(), theirs.user_id);
  // The key came over Olm from the peer's device: the event names it and is authenticated.
  ASSERT_TRUE(got.encryption_info());
  EXPECT_EQ(got.encryption_info()->sender_device_id, device_id(*peer));
  EXPECT_EQ(got.encryption_info()->key_origin, RoomKeyOrigin::Direct);
  EXPECT_EQ(got.encryption_info()->trust, SenderTrust::Authenticated);
  MVX_ASSERT_OK(answer, me->send_text(step(), theirs_room, "hello from us"));
  MVX_ASSERT_OK(at_peer, peer->call(step(), "wait_message", {{"room", theirs_room.str()}, {"body", "hello from us"}}));
  EXPECT_EQ(at_peer["event_id"], answer.str());
  EXPECT_TRUE(at_peer["encrypted"].get<bool>());
  EXPECT_EQ(at_peer["sender"], ours.user_id);

  // Our room, which the peer joins.
  MVX_ASSERT_OK(our_room, testdev::create_encrypted_room(step(), *me, {theirs.user_id}));
  MVX_ASSERT_OK(joined, peer->call(step(), "join", {{"room", our_room.str()}}));
  // Our device must see the peer's user as a member before it sends, because room keys go to the
  // devices of the members it knows. Sending earlier could leave the peer without the key.
  MVX_ASSERT_STATUS(me->wait_member(step(), our_room, theirs.user_id));
  MVX_ASSERT_OK(first, me->send_text(step(), our_room, "welcome to our room"));
  MVX_ASSERT_OK(first_at_peer, peer->call(step(), "wait_message", {{"room", our_room.str()}, {"body", "welcome to our room"}}));
  EXPECT_EQ(first_at_peer["event_id"], first.str());
  EXPECT_TRUE(first_at_peer["decrypted"].get<bool>());
  MVX_ASSERT_OK(thanks, peer->call(step(), "send_text", {{"room", our_room.str()}, {"body", "thanks"}}));
  MVX_ASSERT_OK(thanks_here, me->wait_decrypted(step(), our_room, event_id(thanks)));
  EXPECT_EQ(thanks_here.effective().body(), "thanks");

  // The keys the peer publishes are the ones our directory holds for it, and the reverse.
  MVX_ASSERT_OK(keys, peer->call(step(), "device_keys"));
  // The comparison runs both ways: the peer's own keys against our directory, then our machine's
  // keys against the peer's listing. Olm sessions are set up with the Curve25519 key and
  // signatures are checked with the Ed25519 key, so both have to agree.
  MVX_ASSERT_OK(seen, me->wait_device(step(), theirs.user_id, keys["device_id"].get<std::string>()));
  EXPECT_EQ(seen.curve25519, keys["curve25519"]);
  EXPECT_EQ(seen.ed25519, keys["ed25519"]);
  MVX_ASSERT_OK(us_there, peer->call(step(), "wait_device", {{"user", ours.user_id}, {"device", me->device_id()}}));
  EXPECT_EQ(us_there["curve25519"], me->e2ee().machine().curve25519());
  EXPECT_EQ(us_there["ed25519"], me->e2ee().machine().ed25519());
}

// Covers both directions in one room: first we send and the peer's user gains a device, then the
// peer sends and our user gains one. Each half sends one message before the new device exists and
// one after the sender lists it.
TEST_F(InteropTest, DevicesThatAppearLaterGetTheNextKeys) {
  TestUser ours = new_user("ila");
  TestUser theirs = new_user("ilb");
  auto me = our_device(ours, "me");
  auto peer = peer_device(theirs, "peer");
  ASSERT_TRUE(me && peer);
  MVX_ASSERT_OK(room, testdev::create_encrypted_room(step(), *me, {theirs.user_id}));
  MVX_ASSERT_OK(joined, peer->call(step(), "join", {{"room", room.str()}}));
  MVX_ASSERT_STATUS(me->wait_member(step(), room, theirs.user_id));
  MVX_ASSERT_OK(before, me->send_text(step(), room, "before the second peer device"));
  MVX_ASSERT_OK(before_at_peer, peer->call(step(), "wait_message", {{"room", room.str()}, {"body", "before the second peer device"}}));

  // A second device of the peer's user: our side shares the next key with it.
  auto peer2 = peer_device(theirs, "peer2");
  ASSERT_TRUE(peer2);
  // Sending before our directory lists peer2 could leave it out of the key share, and the wait for
  // the message there would then run into its deadline.
  MVX_ASSERT_OK(known, me->wait_device(step(), theirs.user_id, device_id(*peer2)));
  MVX_ASSERT_OK(after, me->send_text(step(), room, "after the second peer device"));
  MVX_ASSERT_OK(after_at_peer2, peer2->call(step(), "wait_message", {{"room", room.str()}, {"body", "after the second peer device"}}));
  EXPECT_EQ(after_at_peer2["event_id"], after.str());
  // Asks for an event that peer2 could not decrypt; the ID check then shows that it is the earlier
  // message.
  MVX_ASSERT_OK(old_at_peer2, peer2->call(step(), "wait_message", {{"room", room.str()}, {"utd", true}}));
  EXPECT_EQ(old_at_peer2["event_id"], before.str());

  // A second device of ours: the peer shares its next key with it.
  MVX_ASSERT_OK(peer_before, peer->call(step(), "send_text", {{"room", room.str()}, {"body", "peer before"}}));
  // Reading the message here shows that it was sound, so the failure on me2 comes from that
  // device's late arrival.
  MVX_ASSERT_OK(peer_before_here, me->wait_decrypted(step(), room, event_id(peer_before)));
  auto me2 = our_device(ours, "me2");
  ASSERT_TRUE(me2);
  MVX_ASSERT_OK(me2_known, peer->call(step(), "wait_device", {{"user", ours.user_id}, {"device", me2->device_id()}}));
  MVX_ASSERT_OK(peer_after, peer->call(step(), "send_text", {{"room", room.str()}, {"body", "peer after"}}));
  MVX_ASSERT_OK(peer_after_at_me2, me2->wait_decrypted(step(), room, event_id(peer_after)));
  EXPECT_EQ(peer_after_at_me2.effective().body(), "peer after");
  MVX_ASSERT_OK(peer_old_at_me2, me2->read_event(step(), room, event_id(peer_before)));
  ASSERT_TRUE(peer_old_at_me2.utd_reason);
  // Either reason is right, depending on how the peer goes on. "peer before" is its first message
  // here, at index 0. If the peer shares the same session from index 1, the old index is unknown
  // to me2; if it begins a new session, the old one is missing altogether.
  EXPECT_TRUE(peer_old_at_me2.utd_reason->starts_with(kReasonUnknownIndex) ||
              peer_old_at_me2.utd_reason->starts_with(kReasonMissingSession))
      << *peer_old_at_me2.utd_reason;
}

// The peer builds the identity, the secret storage and the backup; our device enters the same
// account later and gets at them with the recovery key.
TEST_F(InteropTest, PeerBackupIsRestoredByUs) {
  TestUser user = new_user("ipk");
  auto peer = peer_device(user, "peer");
  ASSERT_TRUE(peer);
  // Cross-signing comes first, so that its private keys exist when secret storage is set up. The
  // held_keys() check below depends on recovering them from there.
  MVX_ASSERT_OK(xsign, peer->call(step(), "bootstrap_cross_signing", {{"password", user.password}}));
  MVX_ASSERT_OK(ssss, peer->call(step(), "bootstrap_secret_storage"));
  MVX_ASSERT_OK(made, peer->call(step(), "create_room", {{"encrypted", true}}));
  RoomId room = room_id(made);
  MVX_ASSERT_OK(sent, peer->call(step(), "send_text", {{"room", room.str()}, {"body", "kept behind the recovery key"}}));
  MVX_ASSERT_OK(uploaded, peer->call(step(), "backup_all"));
  ASSERT_GE(uploaded["backed_up"].get<int>(), 1);

  auto me = our_device(user, "me");
  ASSERT_TRUE(me);
  // Waits for the failure first, so that the later success can be credited to the restored backup.
  MVX_ASSERT_OK(before, me->wait_event(step(), room, event_id(sent),
                                       [](const TimelineEvent& ev) { return ev.unable_to_decrypt(); }));
  EXPECT_TRUE(before.utd_reason->starts_with(kReasonMissingSession)) << *before.utd_reason;

  Encryption& e2ee = me->e2ee();
  // Our device has enabled nothing itself, so Enabled here reflects what the peer set up on the
  // account.
  MVX_ASSERT_OK(state, e2ee.recovery().refresh_state(step()));
  EXPECT_EQ(state, RecoveryState::Enabled);
  // This one call has the effects checked below: the cross-signing keys are held, the identity is
  // trusted and the backup is enabled. The room's keys still have to be fetched by the download
  // that follows.
  MVX_ASSERT_STATUS(e2ee.recovery().recover(step(), ssss["recovery_key"].get<std::string>()));
  EXPECT_TRUE(e2ee.cross_signing().held_keys().all());
  EXPECT_TRUE(e2ee.cross_signing().is_own_identity_trusted(step()).value_or(false));
  EXPECT_EQ(e2ee.backups().state(), BackupState::Enabled);
  ASSERT_TRUE(e2ee.backups().info());
  // The same version shows that we took up the peer's backup and did not create another.
  EXPECT_EQ(e2ee.backups().info()->version, ssss["backup_version"]);
  MVX_ASSERT_OK(imported, e2ee.backups().download_room_keys_for_room(step(), room.str()));
  EXPECT_GE(imported, 1u);
  // Reads the same event as before the recovery; what has changed is the set of keys our device
  // holds.
  MVX_ASSERT_OK(after, me->read_event(step(), room, event_id(sent)));
  ASSERT_TRUE(after.decrypted) << after.utd_reason.value_or("");
  EXPECT_EQ(after.effective().body(), "kept behind the recovery key");
  // From the backup: the peer's device as the key names it, not authenticated.
  ASSERT_TRUE(after.encryption_info());
  EXPECT_EQ(after.encryption_info()->key_origin, RoomKeyOrigin::Backup);
  EXPECT_EQ(after.encryption_info()->trust, SenderTrust::Unauthenticated);
  EXPECT_EQ(after.encryption_info()->sender_device_id, device_id(*peer));

  // Recovery signed this device with the peer's self-signing key: the peer sees it verified.
  MVX_ASSERT_OK(us_at_peer, peer->call(step(), "wait_device", {{"user", user.user_id}, {"device", me->device_id()}}));
  EXPECT_TRUE(us_at_peer["cross_signing_verified"].get<bool>());
}

// The reverse of the test above: our engine makes the identity, the recovery key and the backup,
// and the peer restores from them.
TEST_F(InteropTest, OurBackupIsRestoredByThePeer) {
  TestUser user = new_user("iok");
  auto me = our_device(user, "me");
  ASSERT_TRUE(me);
  Encryption& e2ee = me->e2ee();
  // A homeserver can ask for the account password before it accepts cross-signing keys, so the
  // bootstrap is given a way to answer with it.
  MVX_ASSERT_STATUS(e2ee.cross_signing().bootstrap(step(), password_uia(user.user_id, user.password)));
  MVX_ASSERT_OK(recovery_key, e2ee.recovery().enable(step()));
  EXPECT_EQ(e2ee.backups().state(), BackupState::Enabled);
  MVX_ASSERT_OK(room, testdev::create_encrypted_room(step(), *me, {}));
  MVX_ASSERT_STATUS(me->wait_joined(step(), room));
  // Sent at once after the room shows up: sync may have seen the room before its encryption
  // event, and the message must go out encrypted all the same.
  MVX_ASSERT_OK(sent, me->send_text(step(), room, "kept in our backup"));
  MVX_ASSERT_OK(as_sent, me->read_event(step(), room, sent));
  // Looks at the event as it came from the server, so a message sent in clear text fails here and
  // not later as a puzzling restore error.
  ASSERT_TRUE(as_sent.event.is_encrypted());
  // Uploads the key before the peer logs in. A key still pending would exist on our device alone,
  // and the peer could not restore it.
  MVX_ASSERT_STATUS(e2ee.backups().upload_pending(step()));

  auto peer = peer_device(user, "peer");
  ASSERT_TRUE(peer);
  MVX_ASSERT_OK(info, peer->call(step(), "backup_info"));
  EXPECT_EQ(info["version"], e2ee.backups().info()->version);
  // The recovery key opens our secret storage and not the backup directly, so the peer has to be
  // told to go through it.
  MVX_ASSERT_OK(restored, peer->call(step(), "restore_backup",
                                     {{"recovery_key", std::string(recovery_key.view())}, {"secret_storage", true}}));
  EXPECT_GE(restored["imported"].get<int>(), 1) << restored.dump();
  MVX_ASSERT_OK(read, peer->call(step(), "wait_message", {{"room", room.str()}, {"body", "kept in our backup"}}));
  EXPECT_EQ(read["event_id"], sent.str());
  EXPECT_TRUE(read["decrypted"].get<bool>());
  // Our secret storage also holds the cross-signing keys in the form the peer reads.
  MVX_ASSERT_OK(status, peer->call(step(), "cross_signing_status"));
  EXPECT_TRUE(status["private_keys_in_secret_storage"].get<bool>());
}

// SAS with the peer as another device of our user. `we_start`: we send the request and start
// the SAS; otherwise the peer does both and we answer.
void run_sas(OurDevice& me, JsPeer& peer, const std::string& peer_device,
             bool we_start) {
  using RState = VerificationRequest::State;
  using FState = SasFlow::State;
  Verification& v = me.e2ee().verification();
  std::shared_ptr<VerificationRequest> request;
  // Names the verification in commands to the peer; its txn_id equals our flow_id(). Both branches
  // must fill txn and request, because the steps after them use the two without asking who began.
  json txn;
  if (we_start) {
    // Each side must know the other's device first: the peer drops a request from a device
    // whose keys it has not fetched yet.
    MVX_ASSERT_OK(known, me.wait_device(step(), me.user_id(), peer_device));
    MVX_ASSERT_OK(known_there, peer.call(step(), "wait_device", {{"user", me.user_id()}, {"device", me.device_id()}}));
    MVX_ASSERT_OK(req, v.request_device_verification(step(), me.user_id(), peer_device));
    request = req;
    MVX_ASSERT_OK(incoming, peer.call(step(), "wait_verification_request", {{"user", me.user_id()}}));
    EXPECT_EQ(incoming["txn_id"], request->flow_id());
    EXPECT_EQ(incoming["device"], me.device_id());
    txn = {{"txn_id", request->flow_id()}};
    MVX_ASSERT_OK(accepted, peer.call(step(), "accept_verification", txn));
    // The peer's acceptance reaches us through sync, so our state can lag behind the peer's
    // answer. The SAS is started only once the request is Ready.
    ASSERT_TRUE(testdev::wait_until(step(), [&] { return request->state() == RState::Ready; }));
    MVX_ASSERT_OK(flow, request->start_sas(step()));
    ASSERT_TRUE(flow);
  } else {
    MVX_ASSERT_OK(req, peer.call(step(), "request_verification", {{"user", me.user_id()}, {"device", me.device_id()}}));
    txn = {{"txn_id", req["txn_id"]}};
    // Assigns and tests at once: request stays null until the peer's request has arrived, and the
    // first non-null value is kept. On a timeout the ASSERT returns before request is
    // dereferenced.
    ASSERT_TRUE(testdev::wait_until(step(), [&] { return (request = v.request(req["txn_id"].get<std::string>())) != nullptr; }));
    EXPECT_EQ(request->other_device_id(), peer_device);
    EXPECT_EQ(request->state(), RState::Requested);
    // Accepts the request as such. The accept on the SAS object below is a separate step, which
    // answers the peer's start.
    MVX_ASSERT_STATUS(request->accept(step()));
    MVX_ASSERT_OK(started, peer.call(step(), "start_sas", txn));
    // sas() stays null until the peer's start has reached us, so it must not be dereferenced
    // earlier.
    ASSERT_TRUE(testdev::wait_until(step(), [&] { return request->sas() != nullptr; }));
    MVX_ASSERT_STATUS(request->sas()->accept(step()));
  }
  auto flow = request->sas();
  ASSERT_TRUE(flow);
  MVX_ASSERT_OK(theirs, peer.call(step(), "sas_emojis", txn));
  // The emojis derive from the secret that the exchanged keys produce, so they are read only after
  // this state is reached.
  ASSERT_TRUE(testdev::wait_until(step(), [&] { return flow->state() == FState::KeysExchanged; }))
      << "SAS state " << static_cast<int>(flow->state());
  auto ours = flow->emojis();
  ASSERT_EQ(ours.size(), 7u);
  ASSERT_EQ(theirs["emojis"].size(), 7u);
  // The peer gives each emoji as an array with the symbol first. Position counts: the same seven
  // symbols in another order would be a mismatch.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(ours[i].symbol, theirs["emojis"][i][0].get<std::string>()) << i;

  // Sent without wait_done, because waiting would block before our own confirmation on the next
  // line. The wait for "done" comes once both sides have confirmed.
  MVX_ASSERT_OK(confirmed, peer.call(step(), "sas_confirm", txn));
  MVX_ASSERT_STATUS(flow->confirm(step()));
  MVX_ASSERT_OK(done, peer.call(step(), "verification_state", {{"txn_id", txn["txn_id"]}, {"wait_phase", "done"}}));
  EXPECT_TRUE(done["verified"].get<bool>());
  // The two sides finish separately, so ours is awaited too before the request's state and the
  // device's trust are checked.
  ASSERT_TRUE(testdev::wait_until(step(), [&] { return flow->state() == FState::Done; }))
      << "SAS state " << static_cast<int>(flow->state());
  EXPECT_EQ(request->state(), RState::Done);

  // Our directory marks the peer's device verified.
  MVX_ASSERT_OK(info, me.e2ee().machine().device(step(), me.user_id(), peer_device));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->local_trust, LocalTrust::Verified);
  EXPECT_TRUE(me.e2ee().is_trusted_own_device(step(), *info));
}

TEST_F(InteropTest, SasVerificationWithThePeerStartedByUs) {
  TestUser user = new_user("ivs");
  auto me = our_device(user, "me");
  ASSERT_TRUE(me);
  // The identity is made on our device before the peer logs in, so the peer has to gain its trust
  // in it through the verification.
  MVX_ASSERT_STATUS(me->e2ee().cross_signing().bootstrap(step(), password_uia(user.user_id, user.password)));
  auto peer = peer_device(user, "peer");
  ASSERT_TRUE(peer);
  run_sas(*me, *peer, device_id(*peer), true);
  // An ASSERT that fails in run_sas returns from that function only, so the test has to look for
  // the failure itself.
  if (HasFatalFailure()) return;
  // Our master key was in the MAC: the peer now trusts our identity and so our device.
  MVX_ASSERT_OK(us_at_peer, peer->call(step(), "wait_device", {{"user", user.user_id}, {"device", me->device_id()}}));
  EXPECT_TRUE(us_at_peer["verified"].get<bool>());
}

// The roles are reversed: the peer makes the identity first, and our device, logged in later,
// comes to trust it through the verification.
TEST_F(InteropTest, SasVerificationWithThePeerStartedByThePeer) {
  TestUser user = new_user("ivp");
  auto peer = peer_device(user, "peer");
  ASSERT_TRUE(peer);
  MVX_ASSERT_OK(xsign, peer->call(step(), "bootstrap_cross_signing", {{"password", user.password}}));
  auto me = our_device(user, "me");
  ASSERT_TRUE(me);
  run_sas(*me, *peer, device_id(*peer), false);
  if (HasFatalFailure()) return;
  // The peer's identity was in the MAC: we trust it now.
  EXPECT_TRUE(me->e2ee().cross_signing().is_own_identity_trusted(step()).value_or(false));
}

TEST_F(InteropTest, WithheldKeyIsReportedWithItsCode) {
  TestUser ours = new_user("iwa");
  TestUser theirs = new_user("iwb");
  auto me = our_device(ours, "me");
  auto peer = peer_device(theirs, "peer");
  ASSERT_TRUE(me && peer);
  MVX_ASSERT_OK(made, peer->call(step(), "create_room", {{"encrypted", true}, {"invite", {ours.user_id}}}));
  RoomId room = room_id(made);
  MVX_ASSERT_OK(we_joined, join_room(step(), me->client(), room.str()));
  MVX_ASSERT_STATUS(me->wait_joined(step(), room));
  // A readable message goes first, so that the failure below is due to the withheld key and not to
  // a room or session that never worked.
  MVX_ASSERT_OK(open, peer->call(step(), "send_text", {{"room", room.str()}, {"body", "for everyone"}}));
  MVX_ASSERT_OK(open_here, me->wait_decrypted(step(), room, event_id(open)));

  MVX_ASSERT_OK(held, peer->call(step(), "withhold", {{"room", room.str()}, {"body", "verified devices only"}}));
  MVX_ASSERT_OK(utd, me->wait_event(step(), room, event_id(held), [](const TimelineEvent& ev) {
    // Waits for this reason and not for just any failure, since the event may arrive before the
    // notice about its key and be reported differently at first.
    return ev.utd_reason && ev.utd_reason->starts_with(kReasonWithheldPrefix);
  }));
  EXPECT_FALSE(utd.decrypted);
  // Matrix uses this code for a key refused because the receiving device is not verified.
  EXPECT_NE(utd.utd_reason->find("m.unverified"), std::string::npos) << *utd.utd_reason;
  // The reason must not carry the message's text, which our device was not given the key to read.
  EXPECT_EQ(utd.utd_reason->find("verified devices only"), std::string::npos);
}

}  // namespace
}  // namespace mvx::matrix::e2ee::interop
