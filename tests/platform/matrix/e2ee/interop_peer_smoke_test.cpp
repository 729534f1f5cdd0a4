// The test peer proven on its own: independent-client devices talking to one another through
// the test homeserver, for each flow the interop tests run against our engine (messages both
// ways, a device that appears later, key backup and restore, SAS verification, withheld keys),
// plus the harness's own error paths.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/e2ee/e2ee_test_asserts.h"
#include "platform/matrix/e2ee/js_peer_test.h"

namespace mvx::matrix::e2ee::interop {
namespace {

using nlohmann::json;
using testdev::step;
using tesths::TestUser;

// Drives peer devices through named commands with JSON arguments and checks the JSON they answer.
// Tests register fresh users, log devices in, act on one device and then wait on another for the
// effect, because delivery through the server is asynchronous. Where a step needs one device to
// know another, a wait for the device listing comes first. Tests create a Context near the start
// and pass it along, so their calls share one deadline.
class PeerSmokeTest : public WithPeers<testdev::E2eeHomeserverTest> {
 protected:
  // Filled in through a reference and not returned, because gtest's ASSERT macros work only in
  // functions that return void.
  struct TwoUsers {
    TestUser alice_user, bob_user;
    std::unique_ptr<JsPeer> alice, bob;
    std::string room_id;
  };
  // Alice and Bob with a peer device each, in an encrypted room Alice made and Bob joined.
  void alice_and_bob_in_a_room(TwoUsers& two) {
    two.alice_user = new_user("pa");
    two.bob_user = new_user("pb");
    two.alice = peer_device(two.alice_user, "alice");
    two.bob = peer_device(two.bob_user, "bob");
    // A failure here returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_TRUE(two.alice && two.bob);
    auto ctx = step();
    MVX_ASSERT_OK(room, two.alice->call(ctx, "create_room", {{"encrypted", true}, {"invite", {two.bob_user.user_id}}}));
    two.room_id = room["room_id"];
    MVX_ASSERT_OK(joined, two.bob->call(ctx, "join", {{"room", two.room_id}}));
  }
};

TEST_F(PeerSmokeTest, TwoUsersExchangeEncryptedMessagesBothWays) {
  TwoUsers two;
  ASSERT_NO_FATAL_FAILURE(alice_and_bob_in_a_room(two));
  // These names bind by position to the members of TwoUsers, so reordering the struct could
  // silently swap alice and bob. They refer into two and do not copy it.
  auto& [alice_user, bob_user, alice, bob, room_id] = two;
  auto ctx = step();

  MVX_ASSERT_OK(sent, alice->call(ctx, "send_text", {{"room", room_id}, {"body", "hello bob"}}));
  MVX_ASSERT_OK(got, bob->call(ctx, "wait_message", {{"room", room_id}, {"body", "hello bob"}}));
  EXPECT_EQ(got["event_id"], sent["event_id"]);
  EXPECT_EQ(got["sender"], alice_user.user_id);
  // The first flag rules out a message sent in clear text, the second one that arrived but could
  // not be read.
  EXPECT_TRUE(got["encrypted"].get<bool>());
  EXPECT_TRUE(got["decrypted"].get<bool>());

  MVX_ASSERT_OK(reply, bob->call(ctx, "send_text", {{"room", room_id}, {"body", "hi alice"}}));
  MVX_ASSERT_OK(back, alice->call(ctx, "wait_message", {{"room", room_id}, {"body", "hi alice"}}));
  EXPECT_EQ(back["event_id"], reply["event_id"]);
  EXPECT_TRUE(back["decrypted"].get<bool>());

  // The device keys the peer reports are the ones the other side sees for that device.
  MVX_ASSERT_OK(keys, bob->call(ctx, "device_keys"));
  MVX_ASSERT_OK(seen, alice->call(ctx, "wait_device", {{"user", bob_user.user_id}, {"device", keys["device_id"]}}));
  EXPECT_EQ(seen["curve25519"], keys["curve25519"]);
  EXPECT_EQ(seen["ed25519"], keys["ed25519"]);
}

TEST_F(PeerSmokeTest, DeviceThatAppearsLaterGetsTheNextKeyButNotTheOldOne) {
  TwoUsers two;
  ASSERT_NO_FATAL_FAILURE(alice_and_bob_in_a_room(two));
  auto& [alice_user, bob_user, alice, bob, room_id] = two;
  auto ctx = step();
  MVX_ASSERT_OK(first, alice->call(ctx, "send_text", {{"room", room_id}, {"body", "before"}}));
  MVX_ASSERT_OK(got_first, bob->call(ctx, "wait_message", {{"room", room_id}, {"body", "before"}}));

  auto bob2 = peer_device(bob_user, "bob2");
  ASSERT_TRUE(bob2);
  // Alice must list bob2 before she sends again; otherwise she could encrypt the next message
  // without sharing its key with that device.
  MVX_ASSERT_OK(known, alice->call(ctx, "wait_device", {{"user", bob_user.user_id}, {"device", device_id(*bob2)}}));
  MVX_ASSERT_OK(second, alice->call(ctx, "send_text", {{"room", room_id}, {"body", "after"}}));
  MVX_ASSERT_OK(got_second, bob2->call(ctx, "wait_message", {{"room", room_id}, {"body", "after"}}));
  EXPECT_EQ(got_second["event_id"], second["event_id"]);
  // The message from before the device existed stays undecryptable for it.
  MVX_ASSERT_OK(old, bob2->call(ctx, "wait_message", {{"room", room_id}, {"utd", true}}));
  // The wait selected an event by its failure, since bob2 cannot read the text; the ID ties that
  // failure to the first message.
  EXPECT_EQ(old["event_id"], first["event_id"]);
  EXPECT_FALSE(old["decrypted"].get<bool>());
}

TEST_F(PeerSmokeTest, BackupMadeOnOneDeviceIsRestoredOnAnother) {
  auto user = new_user("pk");
  auto first = peer_device(user, "first");
  ASSERT_TRUE(first);
  auto ctx = step();
  MVX_ASSERT_OK(room, first->call(ctx, "create_room", {{"encrypted", true}}));
  const std::string room_id = room["room_id"];
  // The backup is set up before the message is sent and backup_all runs after it, so the key for
  // that message is there to be uploaded.
  MVX_ASSERT_OK(backup, first->call(ctx, "setup_key_backup"));
  MVX_ASSERT_OK(sent, first->call(ctx, "send_text", {{"room", room_id}, {"body", "kept in the backup"}}));
  MVX_ASSERT_OK(uploaded, first->call(ctx, "backup_all"));
  EXPECT_GE(uploaded["backed_up"].get<int>(), 1);

  auto second = peer_device(user, "second");
  ASSERT_TRUE(second);
  // Establishes that the second device cannot read the message yet. Without this, a key that
  // arrived by another route could make the restore appear to work.
  MVX_ASSERT_OK(before, second->call(ctx, "wait_message", {{"room", room_id}, {"utd", true}}));
  EXPECT_EQ(before["event_id"], sent["event_id"]);
  // A malformed recovery key is refused; the right one brings the message back.
  auto wrong = second->call(ctx, "restore_backup",
                            {{"recovery_key", "EsTc LW2K PGiF wKEA 3As5 g5c4 BXwk qeeJ ZJV8 Q9fu gUMN UE4d"}});
  EXPECT_FALSE(wrong.ok());
  MVX_ASSERT_OK(restored, second->call(ctx, "restore_backup", {{"recovery_key", backup["recovery_key"]}}));
  EXPECT_GE(restored["imported"].get<int>(), 1);
  MVX_ASSERT_OK(after, second->call(ctx, "wait_message", {{"room", room_id}, {"body", "kept in the backup"}}));
  EXPECT_EQ(after["event_id"], sent["event_id"]);
}

// Differs from the test above in what the recovery key opens: here it belongs to secret storage
// and the backup is reached through that, hence the secret_storage flag on the restore.
TEST_F(PeerSmokeTest, SecretStorageRecoveryKeyRestoresTheBackup) {
  auto user = new_user("ps");
  auto first = peer_device(user, "first");
  ASSERT_TRUE(first);
  auto ctx = step();
  MVX_ASSERT_OK(xsign, first->call(ctx, "bootstrap_cross_signing", {{"password", user.password}}));
  EXPECT_FALSE(xsign["master_key"].get<std::string>().empty());
  MVX_ASSERT_OK(ssss, first->call(ctx, "bootstrap_secret_storage"));
  // This test makes no setup_key_backup call, so the bootstrap itself must report the backup that
  // backup_all fills later.
  ASSERT_TRUE(ssss.contains("backup_version"));
  MVX_ASSERT_OK(room, first->call(ctx, "create_room", {{"encrypted", true}}));
  const std::string room_id = room["room_id"];
  MVX_ASSERT_OK(sent, first->call(ctx, "send_text", {{"room", room_id}, {"body", "behind the recovery key"}}));
  MVX_ASSERT_OK(uploaded, first->call(ctx, "backup_all"));
  MVX_ASSERT_OK(status, first->call(ctx, "cross_signing_status"));
  EXPECT_TRUE(status["private_keys_in_secret_storage"].get<bool>());

  auto second = peer_device(user, "second");
  ASSERT_TRUE(second);
  MVX_ASSERT_OK(restored, second->call(ctx, "restore_backup",
                                 {{"recovery_key", ssss["recovery_key"]}, {"secret_storage", true}}));
  EXPECT_GE(restored["imported"].get<int>(), 1);
  MVX_ASSERT_OK(after, second->call(ctx, "wait_message", {{"room", room_id}, {"body", "behind the recovery key"}}));
  EXPECT_EQ(after["event_id"], sent["event_id"]);
}

// The old device holds the cross-signing identity and accepts; the new one requests and starts.
// The steps must run in this order: request, accept, start, compare emojis, confirm on both sides.
TEST_F(PeerSmokeTest, SasSelfVerificationCompletes) {
  auto user = new_user("pv");
  auto old_device = peer_device(user, "old");
  auto new_device = peer_device(user, "new");
  ASSERT_TRUE(old_device && new_device);
  auto ctx = step();
  MVX_ASSERT_OK(xsign, old_device->call(ctx, "bootstrap_cross_signing", {{"password", user.password}}));
  // The receiving side must know the requesting device: the peer drops a request from a device
  // it has not listed yet.
  MVX_ASSERT_OK(known,
                old_device->call(ctx, "wait_device", {{"user", user.user_id}, {"device", device_id(*new_device)}}));

  MVX_ASSERT_OK(req, new_device->call(ctx, "request_verification",
                                {{"user", user.user_id}, {"device", device_id(*old_device)}}));
  MVX_ASSERT_OK(incoming, old_device->call(ctx, "wait_verification_request", {{"user", user.user_id}}));
  EXPECT_EQ(incoming["txn_id"], req["txn_id"]);
  EXPECT_EQ(incoming["device"], device_id(*new_device));
  // The request's transaction ID names this verification in the later commands on both sides.
  const json txn = {{"txn_id", req["txn_id"]}};
  MVX_ASSERT_OK(accepted, old_device->call(ctx, "accept_verification", txn));
  EXPECT_EQ(accepted["phase"], "ready");
  MVX_ASSERT_OK(started, new_device->call(ctx, "start_sas", txn));
  MVX_ASSERT_OK(sas_new, new_device->call(ctx, "sas_emojis", txn));
  MVX_ASSERT_OK(sas_old, old_device->call(ctx, "sas_emojis", txn));
  // Emoji SAS shows seven symbols. Equal emojis and equal decimals show that both devices derived
  // the same short string from their key exchange.
  ASSERT_EQ(sas_new["emojis"].size(), 7u);
  EXPECT_EQ(sas_new["emojis"], sas_old["emojis"]);
  EXPECT_EQ(sas_new["decimal"], sas_old["decimal"]);

  // Only the second confirmation asks to wait, because by then the other side has confirmed. With
  // wait_done on the first, the call would block on a confirmation that has not been sent yet.
  json confirm = txn;
  confirm["wait_done"] = true;
  // Each side waits for the other's MAC, so both confirm before either waits.
  MVX_ASSERT_OK(c1, new_device->call(ctx, "sas_confirm", txn));
  MVX_ASSERT_OK(c2, old_device->call(ctx, "sas_confirm", confirm));
  MVX_ASSERT_OK(done, new_device->call(ctx, "verification_state", {{"txn_id", req["txn_id"]}, {"wait_phase", "done"}}));
  EXPECT_TRUE(done["verified"].get<bool>());
  MVX_ASSERT_OK(trusted, old_device->call(ctx, "wait_device", {{"user", user.user_id}, {"device", device_id(*new_device)}}));
  EXPECT_TRUE(trusted["verified"].get<bool>());
}

// One side rejects the comparison and the other must learn why: a reports the mismatch, and the
// code is read from b.
TEST_F(PeerSmokeTest, CancelledSasReportsTheCode) {
  auto user = new_user("pc");
  auto a = peer_device(user, "a");
  auto b = peer_device(user, "b");
  ASSERT_TRUE(a && b);
  auto ctx = step();
  // As above: a drops a request from a device it has not listed yet.
  MVX_ASSERT_OK(known, a->call(ctx, "wait_device", {{"user", user.user_id}, {"device", device_id(*b)}}));
  MVX_ASSERT_OK(req, b->call(ctx, "request_verification", {{"user", user.user_id}, {"device", device_id(*a)}}));
  MVX_ASSERT_OK(incoming, a->call(ctx, "wait_verification_request"));
  const json txn = {{"txn_id", req["txn_id"]}};
  MVX_ASSERT_OK(accepted, a->call(ctx, "accept_verification", txn));
  MVX_ASSERT_OK(started, b->call(ctx, "start_sas", txn));
  // Fetching the emojis brings the exchange to the point of comparison, where a mismatch can be
  // declared.
  MVX_ASSERT_OK(sas_a, a->call(ctx, "sas_emojis", txn));
  MVX_ASSERT_OK(mismatch, a->call(ctx, "sas_mismatch", txn));
  MVX_ASSERT_OK(state, b->call(ctx, "verification_state", {{"txn_id", req["txn_id"]}, {"wait_phase", "cancelled"}}));
  // Matrix uses this code for short strings that do not match, as distinct from a plain
  // cancellation by the user.
  EXPECT_EQ(state["cancel_code"], "m.mismatched_sas");
}

TEST_F(PeerSmokeTest, BlacklistedUnverifiedDeviceGetsAWithheldCode) {
  TwoUsers two;
  ASSERT_NO_FATAL_FAILURE(alice_and_bob_in_a_room(two));
  auto& [alice_user, bob_user, alice, bob, room_id] = two;
  auto ctx = step();
  // A control: Bob reads an ordinary message first, so the later failure cannot come from a room
  // or session that never worked.
  MVX_ASSERT_OK(open, alice->call(ctx, "send_text", {{"room", room_id}, {"body", "for everyone"}}));
  MVX_ASSERT_OK(got_open, bob->call(ctx, "wait_message", {{"room", room_id}, {"body", "for everyone"}}));

  MVX_ASSERT_OK(held, alice->call(ctx, "withhold", {{"room", room_id}, {"body", "verified devices only"}}));
  // Filtering on the code makes the wait itself the check: an event that failed to decrypt for
  // another reason would not satisfy it.
  MVX_ASSERT_OK(utd, bob->call(ctx, "wait_message",
                         {{"room", room_id}, {"utd_code", "MEGOLM_KEY_WITHHELD_FOR_UNVERIFIED_DEVICE"}}));
  EXPECT_EQ(utd["event_id"], held["event_id"]);
  EXPECT_FALSE(utd["decrypted"].get<bool>());
}

TEST_F(PeerSmokeTest, HarnessReportsPeerErrorsAndDeadlines) {
  // Started directly and without a login, so that the "not logged in" error below can be reached.
  auto peer = JsPeer::start(step(), m_hs.base_url, "lonely");
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  auto ctx = step();

  auto unknown = (*peer)->call(ctx, "no_such_command");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message.find("unknown command"), std::string::npos) << unknown.error().message;
  // The error must also carry the name given at start, which tells peers apart when a test runs
  // several.
  EXPECT_NE(unknown.error().message.find("lonely"), std::string::npos);

  auto before_login = (*peer)->call(ctx, "send_text", {{"room", "!x:localhost"}, {"body", "x"}});
  ASSERT_FALSE(before_login.ok());
  EXPECT_NE(before_login.error().message.find("not logged in"), std::string::npos);

  auto bad_password = (*peer)->call(ctx, "login", {{"user", "@nobody:localhost"}, {"password", "wrong"}});
  // A refused login must leave the peer usable, as the same process logs in with a real user
  // below.
  EXPECT_FALSE(bad_password.ok());

  // The Context's deadline bounds a wait even when the peer would wait longer.
  auto user = new_user("pt");
  auto login = (*peer)->call(ctx, "login", {{"user", user.user_id}, {"password", user.password}});
  ASSERT_TRUE(login.ok()) << login.error().message;
  auto t0 = std::chrono::steady_clock::now();
  // The peer is asked to wait 60 seconds and the Context allows 0.8, so a return in under 5
  // seconds shows that the Context ended the wait, with slack for a slow machine.
  auto wait = (*peer)->call(ctx.with_timeout(std::chrono::milliseconds(800)), "wait_message",
                            {{"room", "!nothing:localhost"}, {"timeout_ms", 60000}});
  EXPECT_FALSE(wait.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The peer keeps answering after a call it was abandoned on.
  auto keys = (*peer)->call(ctx, "device_keys");
  ASSERT_TRUE(keys.ok()) << keys.error().message;
  // The same device ID as at login shows that the peer kept its session through the abandoned
  // call.
  EXPECT_EQ((*keys)["device_id"], (*login)["device_id"]);
  EXPECT_TRUE((*peer)->running());
}

}  // namespace
}  // namespace mvx::matrix::e2ee::interop
