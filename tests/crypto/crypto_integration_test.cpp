// The encryption subsystem against the test homeserver, the escrow stand-in (which knows
// users through the homeserver's whoami) and an independent client (matrix-js-sdk) as the
// user's other device: a new device reads its history after recovery through the escrow
// service or a typed key from the peer's secret storage and backup; the drift heal rotates a
// drifted escrow key once; SAS self-verification with the peer; unable-to-decrypt causes.
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/crypto_test_support.h"
#include "crypto/drift_heal.h"
#include "crypto/escrow_standin.h"
#include "crypto/utd_causes.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/e2ee/js_peer.h"
#include "platform/matrix/test_homeserver.h"
#include "platform/settings/settings.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/neighbours.h"
#include "session/storecrypto.h"
#include "session/token_persister.h"
#include "support/dispatch_harness.h"
#include "support/engine_signin.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"
#include "sync/encryption_slot.h"
#include "sync/engine.h"
#include "sync/event_reading.h"

namespace mvx::crypto {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using nlohmann::json;
using matrix::e2ee::interop::JsPeer;
using testing::eventually;

Context step() { return Context::background().with_timeout(std::chrono::seconds(90)); }

// The peer (the user's first device) sets up cross-signing, secret storage with a key backup,
// writes into an encrypted room and backs the key up.
struct PeerHistory {
  std::string recovery_key, room, event_id;
};
PeerHistory peer_history(JsPeer& peer, const matrix::tesths::TestUser& user, const std::string& text) {
  PeerHistory out;
  auto xs = peer.call(step(), "bootstrap_cross_signing", {{"password", user.password}});
  EXPECT_TRUE(xs.ok()) << (xs.ok() ? "" : xs.error().message);
  auto ssss = peer.call(step(), "bootstrap_secret_storage");
  EXPECT_TRUE(ssss.ok()) << (ssss.ok() ? "" : ssss.error().message);
  if (!ssss.ok()) return out;
  out.recovery_key = (*ssss)["recovery_key"].get<std::string>();
  auto room = peer.call(step(), "create_room", {{"encrypted", true}});
  EXPECT_TRUE(room.ok());
  if (!room.ok()) return out;
  out.room = (*room)["room_id"].get<std::string>();
  auto sent = peer.call(step(), "send_text", {{"room", out.room}, {"body", text}});
  EXPECT_TRUE(sent.ok());
  if (!sent.ok()) return out;
  out.event_id = (*sent)["event_id"].get<std::string>();
  auto backed = peer.call(step(), "backup_all");
  EXPECT_TRUE(backed.ok() && (*backed)["backed_up"].get<int>() >= 1);
  return out;
}

class CryptoIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    // The stand-in asks Synapse itself whose a token is, in a TLS run too (the stack's CA is
    // not its to trust).
    escrow = testutil::EscrowStandin::start(m_hs.plain_url);
    ASSERT_TRUE(escrow);
    testutil::use_homeserver_with_engine(m_hs, [&](settings::Settings& s) { s.volq_base_url = escrow->url(); });
    VOLQ_DRIFT_HEALING.store(false);
  }

  void TearDown() override {
    testutil::sign_out_for_test_end(h);
  }

  matrix::tesths::TestUser new_user(const std::string& prefix) {
    auto u = matrix::tesths::register_user(step(), m_hs, prefix);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message);
    return u.ok() ? *u : matrix::tesths::TestUser{};
  }

  // Signs in the way the app's sign-in flows do, then starts sync and the engine.
  std::shared_ptr<matrix::Client> sign_in(const matrix::tesths::TestUser& user) {
    auto client = testutil::sign_in_app(h, user);
    if (client) testutil::start_sync_with_engine(h);
    return client;
  }

  std::shared_ptr<matrix::e2ee::Encryption> engine() { return sync::installed_encryption(h.state); }

  // Our user, another user's peer, and the encrypted room with shared history the peer made
  // and invited us to (no peer, or "", on failure).
  struct UtdScene {
    matrix::tesths::TestUser ours, theirs;
    std::unique_ptr<JsPeer> peer;
    std::string room;
  };
  UtdScene utd_scene(const std::string& prefix) {
    UtdScene scene{new_user(prefix + "a"), new_user(prefix + "b"), nullptr, {}};
    scene.peer = peer_of(scene.theirs, "peer");
    if (!scene.peer) return scene;
    auto made = scene.peer->call(step(), "create_room", {{"encrypted", true},
                                                         {"invite", {scene.ours.user_id}},
                                                         {"history_visibility", "shared"}});
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    if (made.ok()) scene.room = (*made)["room_id"].get<std::string>();
    return scene;
  }
  std::unique_ptr<JsPeer> peer_of(const matrix::tesths::TestUser& user, const std::string& name) {
    auto peer = JsPeer::start(step(), m_hs.base_url, name);
    EXPECT_TRUE(peer.ok()) << (peer.ok() ? "" : peer.error().message);
    if (!peer.ok()) return nullptr;
    auto login = (*peer)->call(step(), "login", {{"user", user.user_id}, {"password", user.password}});
    EXPECT_TRUE(login.ok()) << (login.ok() ? "" : login.error().message);
    if (!login.ok()) return nullptr;
    peer_device = login->value("device_id", "");
    return std::move(*peer);
  }

  // The event's body as our client reads it now (the backup may be pulled once per room).
  std::string body_of(matrix::Client& client, const std::string& room, const std::string& event_id) {
    auto raw = client.request(step(), "GET", {"_matrix", "client", "v3", "rooms", room, "event", event_id});
    if (!raw.ok()) return "";
    auto ev = sync::decrypted_event_json_opt(step(), client, *matrix::RoomId::parse(room), raw->dump(), true);
    if (!ev || !(*ev)["content"].is_object()) return "";
    return (*ev)["content"].value("body", "");
  }

  // The user's first device (the peer) wrote `text` before this device existed and backed its
  // key up, the recovery key is enrolled at the escrow, and this device signed in.
  struct LaterDevice {
    matrix::tesths::TestUser user;
    std::unique_ptr<JsPeer> peer;
    PeerHistory history;
    std::shared_ptr<matrix::Client> client;
  };
  LaterDevice later_device(const std::string& prefix, const std::string& text) {
    LaterDevice d;
    d.user = new_user(prefix);
    d.peer = peer_of(d.user, "peer");
    if (!d.peer) return d;
    d.history = peer_history(*d.peer, d.user, text);
    if (d.history.event_id.empty()) return d;
    escrow->control("POST", "/__test/enrollment", {{"user", d.user.user_id}, {"recovery_key", d.history.recovery_key}});
    d.client = sign_in(d.user);
    return d;
  }

  testutil::Answer call(const std::string& cmd, OJson args = OJson::object()) {
    return h.call(cmd, std::move(args), {}, 90s);
  }

  bool saw_synced_in_main() {
    for (const auto& e : h.shell.events())
      if (e.event == "synced" && e.target == "main") return true;
    return false;
  }

  testutil::DispatchHarness h;
  matrix::tesths::Homeserver m_hs;
  std::unique_ptr<testutil::EscrowStandin> escrow;
  std::string peer_device;
};

TEST_F(CryptoIntegration, RecoveryThroughTheEscrowReadsThePeersBackup) {
  auto [user, peer, history, client] = later_device("cre", "written before this device existed");
  ASSERT_TRUE(client);
  EXPECT_EQ(body_of(*client, history.room, history.event_id), "") << "unreadable before the recovery";
  // With no sync to announce the change of our own device list (as when sync lags under load)
  // and our copy of it fresh, only the recovery's own read-back after signing this device can
  // show the signature: the answer comes once that state is true.
  sync::shutdown_sync(h.state);
  ASSERT_TRUE(engine()->machine().ensure_fresh(step(), {user.user_id}).ok());
  auto a = call("recover_keys");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, "ok");
  EXPECT_TRUE(saw_synced_in_main());
  EXPECT_EQ(engine()->backups().state(), matrix::e2ee::BackupState::Enabled);
  EXPECT_EQ(body_of(*client, history.room, history.event_id), "written before this device existed");
  EXPECT_EQ(call("recovery_state").value, "enabled");
  // Recovery signed this device with the user's self-signing key.
  EXPECT_EQ(call("own_verification_state").value, "verified");
  auto pulled = call("escrow_pull_room_keys", {{"roomId", history.room}});
  EXPECT_EQ(pulled.value, true) << pulled.error();
}

TEST_F(CryptoIntegration, RecoveryWithATypedKey) {
  auto user = new_user("crk");
  auto peer = peer_of(user, "peer");
  ASSERT_TRUE(peer);
  auto history = peer_history(*peer, user, "read with the typed key");
  ASSERT_FALSE(history.event_id.empty());
  auto client = sign_in(user);
  ASSERT_TRUE(client);
  auto wrong = call("recover_with_key", {{"key", "EsTx not a recovery key"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error().find("EsTx"), std::string::npos) << wrong.error();
  auto a = call("recover_with_key", {{"key", "  " + history.recovery_key + "\n"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, "ok");
  EXPECT_EQ(body_of(*client, history.room, history.event_id), "read with the typed key");
  EXPECT_TRUE(escrow->requests_to("/v1/recover").empty()) << "a typed key asks the escrow service nothing";
}

TEST_F(CryptoIntegration, DriftHealRotatesOnceAndTheEscrowKeyWorksAgain) {
  auto user = new_user("cdh");
  auto client = sign_in(user);
  ASSERT_TRUE(client);
  auto e2ee = engine();
  ASSERT_TRUE(e2ee);
  ASSERT_TRUE(e2ee->cross_signing().bootstrap(step(), matrix::e2ee::password_uia(user.user_id, user.password)).ok());
  auto key = e2ee->recovery().enable(step());
  ASSERT_TRUE(key.ok()) << key.error().message;
  ASSERT_EQ(e2ee->backups().state(), matrix::e2ee::BackupState::Enabled);
  // The escrow copy has drifted: it holds a key that opens nothing.
  escrow->control("POST", "/__test/enrollment", {{"user", user.user_id}, {"recovery_key", "EsTx stale escrow copy"}});

  auto a = call("recover_keys");
  ASSERT_FALSE(a.ok);
  auto steps = [&] {
    std::vector<std::string> out;
    for (const auto& r : escrow->requests_to("/v1/xsreset")) out.push_back(r["json"]["step"].get<std::string>());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return steps().size() >= 2; }, 60s));
  EXPECT_EQ(steps(), (std::vector<std::string>{"volq-drift-heal-start", "volq-drift-heal-done"}));
  EXPECT_TRUE(volq_drift_already_healed(h.data_dir(), *client->device_id()));
  const auto enrolled = escrow->control("GET", "/__test/enrollment")[user.user_id].get<std::string>();
  EXPECT_NE(enrolled, "EsTx stale escrow copy");

  // The new escrow copy opens the secret storage; the old key no longer does.
  a = call("recover_keys");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, "ok");
  EXPECT_FALSE(call("recover_with_key", {{"key", std::string(key->view())}}).ok);

  // Drifted again: the marker stops a second rotation.
  escrow->control("POST", "/__test/enrollment", {{"user", user.user_id}, {"recovery_key", "EsTx stale again"}});
  EXPECT_FALSE(call("recover_keys").ok);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(steps().size(), 2u);
  EXPECT_EQ(escrow->requests_to("/v1/enroll").size(), 1u);
}

// A key a heal could not confirm, left in the keychain: recover_keys asks the escrow service
// first and only then enrols it, and only while it opens the secret storage. A key made stale
// by a later reset goes without replacing the good escrow copy.
TEST_F(CryptoIntegration, APendingKeyIsEnrolledAfterTheRecoveryAndOnlyWhileItOpens) {
  auto user = new_user("cpe");
  auto client = sign_in(user);
  ASSERT_TRUE(client);
  auto e2ee = engine();
  ASSERT_TRUE(e2ee);
  ASSERT_TRUE(e2ee->cross_signing().bootstrap(step(), matrix::e2ee::password_uia(user.user_id, user.password)).ok());
  auto stale = e2ee->recovery().enable(step());
  ASSERT_TRUE(stale.ok()) << stale.error().message;
  auto good = e2ee->recovery().reset_key(step());
  ASSERT_TRUE(good.ok()) << good.error().message;
  const std::string device = *client->device_id();
  ASSERT_TRUE(mark_volq_drift_healed(h.data_dir(), device));  // a heal ran here before
  auto keep_pending = [&](const matrix::crypto::SecretString& key) {
    const std::string item = json{{"device_id", device}, {"recovery_key", std::string(key.view())}}.dump();
    ASSERT_TRUE(session::storecrypto::keychain().set(step(), pending_enrolment_account(user.user_id), item).ok());
  };
  auto pending_left = [&] {
    auto v = session::storecrypto::keychain().get(step(), pending_enrolment_account(user.user_id));
    return v.ok() && v->has_value();
  };
  auto enrolled = [&] { return escrow->control("GET", "/__test/enrollment")[user.user_id].get<std::string>(); };

  escrow->control("POST", "/__test/enrollment", {{"user", user.user_id}, {"recovery_key", std::string(good->view())}});
  keep_pending(*stale);
  auto a = call("recover_keys");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, "ok");
  ASSERT_TRUE(eventually([&] { return !pending_left(); }, 30s)) << "the stale key is dropped";
  EXPECT_EQ(enrolled(), std::string(good->view()));
  EXPECT_TRUE(escrow->requests_to("/v1/enroll").empty());

  // The escrow copy is stale and the kept key is the good one: this call's own request goes
  // first (and fails), the enrolment follows, and the next call recovers.
  escrow->control("POST", "/__test/enrollment", {{"user", user.user_id}, {"recovery_key", std::string(stale->view())}});
  escrow->control("DELETE", "/__test/requests");
  keep_pending(*good);
  EXPECT_FALSE(call("recover_keys").ok);
  ASSERT_TRUE(eventually([&] { return !pending_left(); }, 60s));
  EXPECT_EQ(strip_white_space(enrolled()), strip_white_space(good->view()));
  std::vector<std::string> order;
  for (const auto& r : escrow->requests())
    if (r["path"] == "/v1/recover" || r["path"] == "/v1/enroll") order.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "GET /v1/recover");
  EXPECT_EQ(order[1], "POST /v1/enroll");
  a = call("recover_keys");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, "ok");
}

TEST_F(CryptoIntegration, SelfVerificationWithThePeerTrustsBothSides) {
  auto user = new_user("csv");
  auto client = sign_in(user);
  ASSERT_TRUE(client);
  auto e2ee = engine();
  ASSERT_TRUE(e2ee->cross_signing().bootstrap(step(), matrix::e2ee::password_uia(user.user_id, user.password)).ok());
  auto peer = peer_of(user, "peer");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->call(step(), "wait_device", {{"user", user.user_id}, {"device", *client->device_id()}}).ok());
  ASSERT_TRUE(eventually(
      [&] {
        auto d = e2ee->machine().device(step(), user.user_id, peer_device);
        return d.ok() && d->has_value();
      },
      30s));
  EXPECT_EQ(call("verification_sas_state").value["phase"], "idle");

  auto a = call("start_self_verification");
  ASSERT_TRUE(a.ok) << a.error();
  auto incoming = peer->call(step(), "wait_verification_request", {{"user", user.user_id}});
  ASSERT_TRUE(incoming.ok()) << incoming.error().message;
  const json txn = {{"txn_id", (*incoming)["txn_id"]}};
  EXPECT_EQ(call("verification_sas_state").value["phase"], "idle") << "nobody answered yet";
  ASSERT_TRUE(peer->call(step(), "accept_verification", txn).ok());

  OJson state;
  ASSERT_TRUE(eventually(
      [&] {
        state = call("verification_sas_state").value;
        return state["phase"] == "emojis_ready";
      },
      60s))
      << state.dump();
  auto theirs = peer->call(step(), "sas_emojis", txn);
  ASSERT_TRUE(theirs.ok()) << theirs.error().message;
  ASSERT_EQ(state["emojis"].size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(state["emojis"][i]["symbol"], (*theirs)["emojis"][i][0]) << i;

  ASSERT_TRUE(peer->call(step(), "sas_confirm", txn).ok());
  a = call("confirm_verification");
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(eventually([&] { return call("verification_sas_state").value["phase"] == "done"; }, 60s));
  auto done = peer->call(step(), "verification_state", {{"txn_id", txn["txn_id"]}, {"wait_phase", "done"}});
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_TRUE((*done)["verified"].get<bool>()) << "the peer trusts this device";
  auto info = e2ee->machine().device(step(), user.user_id, peer_device);
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_TRUE(e2ee->is_trusted_own_device(step(), **info)) << "this device trusts the peer";
  auto us = peer->call(step(), "wait_device", {{"user", user.user_id}, {"device", *client->device_id()}});
  ASSERT_TRUE(us.ok());
  EXPECT_TRUE((*us)["verified"].get<bool>());

  // Teardown on sign-out empties both slots.
  EXPECT_EQ(call("cancel_verification").value, nullptr);
  EXPECT_EQ(call("verification_sas_state").value["phase"], "idle");
}

// What drain_utd_causes reports: an event sent before we joined (its key was never shared
// with us: a missing session older than our join), a key the sender withheld from our
// unverified device (the notice may come after the event: the waiting report takes it) and,
// after we joined, an event of a Megolm session nobody shared with us and no notice explains
// (its sender's real device named, the ciphertext made up). Each report goes out only once
// the delay for late keys has passed without a key, and only for events an open timeline
// shows: synced and read ones queue nothing.
TEST_F(CryptoIntegration, UndecryptableCausesAreDrained) {
  constexpr auto late_key_delay = 2s;
  set_utd_max_delay_for_tests(late_key_delay);
  auto [ours, theirs, peer, room] = utd_scene("cu");
  ASSERT_TRUE(peer && !room.empty());
  auto before = peer->call(step(), "send_text", {{"room", room}, {"body", "before you came"}});
  ASSERT_TRUE(before.ok());

  auto client = sign_in(ours);
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually([&] { return session::neighbours::utd_hook_for(*session::current_client_nonce(h.handle), client) != nullptr; }, 30s))
      << "the hook is installed for the signed-in client";
  (void)drain_utd_causes();
  auto joined = client->request(step(), "POST", {"_matrix", "client", "v3", "rooms", room, "join"}, {}, json::object());
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  ASSERT_TRUE(peer->call(step(), "wait_device", {{"user", ours.user_id}, {"device", *client->device_id()}}).ok());
  auto held = peer->call(step(), "withhold", {{"room", room}, {"body", "verified devices only"}});
  ASSERT_TRUE(held.ok()) << held.error().message;
  const std::string before_id = (*before)["event_id"].get<std::string>();
  const std::string held_id = (*held)["event_id"].get<std::string>();

  // The other user, from a plain client of theirs, sends what their device would have sent
  // with a session it never shared: the event names the peer's device and its key.
  auto keys = peer->call(step(), "device_keys");
  ASSERT_TRUE(keys.ok()) << keys.error().message;
  testutil::TempDir their_store;
  auto raw_sender = matrix::Client::build(step(), {.homeserver_url = m_hs.base_url, .store_dir = their_store / "store"});
  ASSERT_TRUE(raw_sender.ok()) << raw_sender.error().message;
  ASSERT_TRUE((*raw_sender)->login_password(step(), theirs.localpart, theirs.password).ok());
  const json never_shared = {{"algorithm", "m.megolm.v1.aes-sha2"},
                             {"sender_key", (*keys)["curve25519"]},
                             {"device_id", (*keys)["device_id"]},
                             {"session_id", "c2Vzc2lvbiBubyBvbmUgZXZlciBzaGFyZWQgd2l0aCB1cw"},
                             {"ciphertext", "bWVnb2xtIGJ5dGVzIHRoYXQgbm8gc2Vzc2lvbiBvZiBvdXJzIG9wZW5z"}};
  auto missing = (*raw_sender)->request(step(), "PUT",
                                        {"_matrix", "client", "v3", "rooms", room, "send", "m.room.encrypted", "never-shared-1"},
                                        {}, never_shared);
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  const std::string missing_id = (*missing)["event_id"].get<std::string>();

  // Synced and read with no timeline open: nothing is queued, however long the wait.
  auto rooms = sync::rooms_for(step(), client);
  ASSERT_TRUE(rooms.ok()) << rooms.error().message;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = (*rooms)->room(room);
        return r && r->info().latest_event && matrix::string_member(*r->info().latest_event, "event_id") == missing_id;
      },
      60s));
  EXPECT_EQ(body_of(*client, room, before_id), "");
  std::this_thread::sleep_for(late_key_delay + 1s);
  EXPECT_EQ(drain_utd_causes(), OJson::array()) << "only what a timeline shows is queued";

  ASSERT_TRUE(call("room_timeline_subscribe", {{"roomId", room}}).ok);
  std::map<std::string, OJson> seen;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& c : drain_utd_causes()) seen[c["eventId"].get<std::string>()] = c;
        return seen.count(before_id) && seen.count(held_id) && seen.count(missing_id);
      },
      90s))
      << "reported: " << OJson(seen).dump();
  (void)call("room_timeline_unsubscribe", {{"roomId", room}});
  EXPECT_EQ(seen[before_id]["cause"], "sentBeforeWeJoined") << seen[before_id].dump();
  EXPECT_EQ(seen[held_id]["cause"], "withheldUnverified") << seen[held_id].dump();
  // A missing session after our join, with no notice: nothing tells why.
  EXPECT_EQ(seen[missing_id]["cause"], "unknown") << seen[missing_id].dump();
  for (const auto& id : {before_id, held_id, missing_id}) {
    EXPECT_EQ(seen[id]["owner"], ours.user_id);
    EXPECT_EQ(seen[id]["senderHomeserver"], m_hs.server_name);
    // The local age counts the wait for a late key, which the report sat out in full.
    ASSERT_TRUE(seen[id]["localAgeMs"].is_number_integer()) << seen[id].dump();
    EXPECT_GE(seen[id]["localAgeMs"].get<int64_t>(), std::chrono::milliseconds(late_key_delay).count())
        << seen[id].dump();
  }
  set_utd_max_delay_for_tests(60s);
}

// A message of a room we had joined from elsewhere before this device began, whose key this
// device never got and no backup holds: historical, with the backup off.
TEST_F(CryptoIntegration, AnEventOlderThanThisDeviceWithTheBackupOffIsHistorical) {
  constexpr auto late_key_delay = 2s;
  set_utd_max_delay_for_tests(late_key_delay);
  auto [ours, theirs, peer, room] = utd_scene("cuh");
  ASSERT_TRUE(peer && !room.empty());
  // Joined by a plain client of ours, which has no device keys: nothing is shared with us.
  testutil::TempDir elsewhere;
  auto plain = matrix::Client::build(step(), {.homeserver_url = m_hs.base_url, .store_dir = elsewhere / "store"});
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  ASSERT_TRUE((*plain)->login_password(step(), ours.localpart, ours.password).ok());
  ASSERT_TRUE((*plain)->request(step(), "POST", {"_matrix", "client", "v3", "rooms", room, "join"}, {}, json::object()).ok());
  auto old = peer->call(step(), "send_text", {{"room", room}, {"body", "before this device"}});
  ASSERT_TRUE(old.ok()) << old.error().message;
  const std::string old_id = (*old)["event_id"].get<std::string>();

  auto client = sign_in(ours);
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually([&] { return session::neighbours::utd_hook_for(*session::current_client_nonce(h.handle), client) != nullptr; }, 30s));
  (void)drain_utd_causes();
  // The room is known once the first sync has brought it in.
  testutil::Answer sub;
  ASSERT_TRUE(eventually([&] {
    sub = call("room_timeline_subscribe", {{"roomId", room}});
    return sub.ok;
  }, 60s)) << sub.error();
  std::optional<OJson> seen;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& c : drain_utd_causes())
          if (c["eventId"] == old_id) seen = c;
        return seen.has_value();
      },
      90s));
  (void)call("room_timeline_unsubscribe", {{"roomId", room}});
  EXPECT_EQ((*seen)["cause"], "historicalBackupOff") << seen->dump();
  set_utd_max_delay_for_tests(60s);
}

// recovery_state before the engine's start has read the state (no sync started): the state
// the server holds, not the engine's "unknown".
TEST_F(CryptoIntegration, RecoveryStateIsReadBeforeTheEngineStarted) {
  auto user = new_user("crs");
  auto peer = peer_of(user, "peer");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->call(step(), "bootstrap_cross_signing", {{"password", user.password}}).ok());
  ASSERT_TRUE(peer->call(step(), "bootstrap_secret_storage").ok());

  ASSERT_TRUE(testutil::sign_in_app(h, user));
  ASSERT_EQ(sync::encryption_start_state(h.state), sync::EncryptionStart::NotStarted);

  EXPECT_EQ(call("recovery_state").value, "enabled");
  auto e = engine();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->recovery().state(), matrix::e2ee::RecoveryState::Enabled) << "the read is kept";
}

// The late key from the engine's own signal: the open room shows the peer's old message as
// undecryptable; the backup restore brings its key, and the open timeline turns the item into
// its text by itself (a new "timeline-snapshot", no re-open).
TEST_F(CryptoIntegration, ALateKeyTurnsTheOpenRoomsUndecryptableItemIntoItsText) {
  auto [user, peer, history, client] = later_device("clk", "ключ придёт позже");
  ASSERT_TRUE(client);

  auto row_of = [&](const nlohmann::ordered_json& rows) -> std::optional<nlohmann::ordered_json> {
    for (const auto& r : rows)
      if (r.value("id", "") == history.event_id) return r;
    return std::nullopt;
  };
  testutil::Answer sub;
  ASSERT_TRUE(eventually([&] {
    sub = call("room_timeline_subscribe", {{"roomId", history.room}});
    return sub.ok && row_of(sub.value).has_value();
  }, 60s)) << sub.error();
  const auto before = *row_of(sub.value);
  EXPECT_NE(before.value("body", ""), "ключ придёт позже") << before.dump();
  EXPECT_TRUE(before.contains("utdSessionId")) << before.dump();

  auto a = call("recover_keys");
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_EQ(a.value, "ok");
  // The room's keys come from the restored backup when they are asked for.
  auto pulled = call("escrow_pull_room_keys", {{"roomId", history.room}});
  ASSERT_TRUE(pulled.ok) << pulled.error();
  std::optional<nlohmann::ordered_json> after;
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : h.shell.events())
      if (e.event == "timeline-snapshot" && e.payload.value("roomId", "") == history.room)
        if (auto r = row_of(nlohmann::ordered_json::parse(e.payload["messages"].dump())); r && r->value("body", "") == "ключ придёт позже")
          after = r;
    return after.has_value();
  }, 60s)) << "the open timeline decrypted the item once the key came";
  if (after) {
    EXPECT_FALSE(after->contains("utdSessionId")) << after->dump();
  }
  (void)call("room_timeline_unsubscribe", {{"roomId", history.room}});
}

TEST_F(CryptoIntegration, DevicesListThisDevice) {
  auto user = new_user("cmd");
  auto client = sign_in(user);
  ASSERT_TRUE(client);
  auto a = call("my_devices");
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_GE(a.value.size(), 2u) << "the registration's device and ours";
  bool found = false;
  for (const auto& d : a.value) found = found || d["device_id"] == *client->device_id();
  EXPECT_TRUE(found);
  EXPECT_TRUE(a.value[0]["last_seen_ts"].is_number());
}

}  // namespace
}  // namespace mvx::crypto
