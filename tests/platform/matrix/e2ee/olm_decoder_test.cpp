// Decryption and checks of Olm to-device events, with a second in-process account as the
// sending device.
#include <gtest/gtest.h>

#include "olm_test_peer.h"
#include "platform/matrix/e2ee/to_device_decoder.h"

namespace mvx::matrix::e2ee {
namespace {

using testing::OlmPeer;
using testing::OlmSelf;

Context ctx() { return Context::background(); }

// GoogleTest builds a new fixture object for every test, so each test begins with its own
// accounts. Within one test the state carries over: decrypt() works on Bob's stored account and
// sessions, so the order of messages matters.
class OlmDecoderTest : public ::testing::Test {
 protected:
  // Alice opens a session to us with one of our keys.
  crypto::OlmSession open_session(bool fallback = false) {
    // Claiming from Bob's account stands in for the server round trip. The flag picks the fallback
    // key instead of a one-time key.
    auto s = alice.account.create_outbound_session(bob.id.curve25519, bob.claimable_key(fallback));
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  // The session is taken by reference because each encryption advances its ratchet: two calls with
  // the same payload give two different messages. A non-empty sender changes the outer event
  // alone, while the encrypted payload keeps the sender it was given.
  Event encrypt(crypto::OlmSession& s, const Json& payload, std::string sender = {}) {
    auto m = s.encrypt(dump_json(payload));
    EXPECT_TRUE(m.ok());
    return alice.event_for(bob.id, *m, std::move(sender));
  }
  OlmDecryptOutcome decrypt(const Event& ev) { return decrypt_olm_event(ctx(), ev, bob.id, bob.account, bob.sessions); }

  OlmPeer alice;
  OlmSelf bob;
};

// An Olm session sends pre-key messages until it has decrypted a first answer from the other side.
// Alice's second message is therefore still a pre-key one, and it has to be matched to the stored
// session instead of making another.
TEST_F(OlmDecoderTest, PreKeyMessageMakesOneSessionThatLaterMessagesUse) {
  auto out = open_session();
  auto first = decrypt(encrypt(out, alice.payload_for(bob.id)));
  ASSERT_TRUE(first.decrypted) << drop_reason(first.drop);
  EXPECT_TRUE(first.decrypted->new_session);
  EXPECT_TRUE(first.pre_key);

  auto second = decrypt(encrypt(out, alice.payload_for(bob.id, "m.dummy", Json::object())));
  ASSERT_TRUE(second.decrypted) << drop_reason(second.drop);
  EXPECT_FALSE(second.decrypted->new_session);
  EXPECT_EQ((*bob.sessions.peer(ctx(), alice.identity().curve25519))->size(), 1u);

  // Once we answered, Alice's messages become normal ones on the same session.
  auto& ours = (*bob.sessions.peer(ctx(), alice.identity().curve25519))->front().session;
  // The reply comes from the session held in Bob's store, so the ratchet step that Alice answers
  // to is the one the next decrypt() finds there.
  auto reply = ours.encrypt(std::string_view("{}"));
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(out.decrypt(*reply).ok());
  auto normal = decrypt(encrypt(out, alice.payload_for(bob.id)));
  ASSERT_TRUE(normal.decrypted) << drop_reason(normal.drop);
  EXPECT_FALSE(normal.pre_key);

  // No device lookup is given here: the payload still passes, but the event then names no sending
  // device.
  auto checked = check_olm_payload(*normal.decrypted, bob.id, {});
  ASSERT_TRUE(checked.event);
  EXPECT_EQ(checked.event->type, "m.room_key");
  EXPECT_EQ(checked.event->content, (Json{{"k", "v"}}));
  EXPECT_EQ(checked.event->sender_curve25519, alice.identity().curve25519);
  EXPECT_EQ(checked.event->sender_ed25519, alice.identity().ed25519);
  EXPECT_TRUE(checked.event->encrypted);
  EXPECT_FALSE(checked.event->sender_device);
}

// A replayed pre-key message must neither decrypt again nor start a second session, also
// when it was made with the fallback key, which the account does not use up.
TEST_F(OlmDecoderTest, ReplayedPreKeyMessageIsRefused) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback key" : "one-time key");
    // A new Bob for each round. Alice's identity key stays the same, so with the old store the
    // second round would end with two sessions for her instead of one.
    bob = OlmSelf{};
    auto out = open_session(fallback);
    // The event is kept and decrypted twice. Encrypting the payload again would give a fresh
    // message, not a replay.
    Event ev = encrypt(out, alice.payload_for(bob.id));
    ASSERT_TRUE(decrypt(ev).decrypted);
    auto again = decrypt(ev);
    EXPECT_FALSE(again.decrypted);
    EXPECT_EQ(again.drop, ToDeviceDrop::Replay);
    EXPECT_EQ((*bob.sessions.peer(ctx(), alice.identity().curve25519))->size(), 1u);
  }
}

TEST_F(OlmDecoderTest, UndecryptableAndMalformedEventsAreDropped) {
  auto out = open_session();
  // Sets up Bob's session first, so that the broken copies below, which mostly carry Alice's real
  // sender key, meet a live session they could damage.
  ASSERT_TRUE(decrypt(encrypt(out, alice.payload_for(bob.id))).decrypted);
  Event good = encrypt(out, alice.payload_for(bob.id));
  Json raw = good.json();

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    ToDeviceDrop drop;
  };
  // Ciphertexts are keyed by the recipient's curve25519 key. The lambdas hold this string by
  // reference, so it must outlive the table.
  std::string mine = bob.id.curve25519;
  std::vector<Case> cases = {
      {"megolm algorithm", [](Json& j) { j["content"]["algorithm"] = kMegolmAlgorithm; }, ToDeviceDrop::Malformed},
      {"no sender key", [](Json& j) { j["content"].erase("sender_key"); }, ToDeviceDrop::Malformed},
      {"ciphertext not for us", [&](Json& j) { j["content"]["ciphertext"] = {{"other", j["content"]["ciphertext"][mine]}}; },
       ToDeviceDrop::NotForThisDevice},
      {"message type 7", [&](Json& j) { j["content"]["ciphertext"][mine]["type"] = 7; }, ToDeviceDrop::Malformed},
      {"body not a string", [&](Json& j) { j["content"]["ciphertext"][mine]["body"] = 1; }, ToDeviceDrop::Malformed},
      {"garbled body", [&](Json& j) { j["content"]["ciphertext"][mine]["body"] = "AAAA"; }, ToDeviceDrop::Undecryptable},
      {"normal message of an unknown peer", [&](Json& j) {
         // A fresh peer's key has no session with Bob, and type 1 marks a normal message, which
         // unlike a pre-key message (type 0) cannot start one.
         j["content"]["sender_key"] = OlmPeer{}.identity().curve25519;
         j["content"]["ciphertext"][mine]["type"] = 1;
       }, ToDeviceDrop::Undecryptable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so that one case's damage does not reach the next.
    Json edited = raw;
    c.edit(edited);
    auto r = decrypt(Event::from_json(edited).value());
    EXPECT_FALSE(r.decrypted);
    EXPECT_EQ(r.drop, c.drop);
  }
  // The untouched event still decrypts: the failures left the session as it was.
  EXPECT_TRUE(decrypt(good).decrypted);
}

// Every message here is properly encrypted and decrypts. What varies is what the payload, the
// outer event or the device list claims, so check_olm_payload alone has to refuse it.
TEST_F(OlmDecoderTest, PayloadChecksDropMismatches) {
  auto out = open_session();
  DeviceInfo alice_device = alice.device_info();
  OlmPeer mallory;
  DeviceInfo other_key = alice_device;
  // Same device id and curve25519 key as Alice's device, but another ed25519 key: the device list
  // then contradicts the key claimed in the payload.
  other_key.ed25519 = mallory.identity().ed25519;

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    // Empty when the list does not know the key, which is no reason to drop the event: the second
    // row passes that way.
    std::optional<DeviceInfo> known;  // what the device list says about the session key
    // Empty means Alice's own id.
    std::string event_sender;
    ToDeviceDrop drop;
  };
  std::vector<Case> cases = {
      {"well-formed, device known", [](Json&) {}, alice_device, "", ToDeviceDrop::None},
      {"well-formed, device unknown", [](Json&) {}, std::nullopt, "", ToDeviceDrop::None},
      {"payload sender differs", [](Json& p) { p["sender"] = "@mallory:hs"; }, std::nullopt, "", ToDeviceDrop::SenderMismatch},
      {"event sender differs", [](Json&) {}, std::nullopt, "@mallory:hs", ToDeviceDrop::SenderMismatch},
      {"recipient is someone else", [](Json& p) { p["recipient"] = "@carol:hs"; }, std::nullopt, "", ToDeviceDrop::RecipientMismatch},
      {"recipient missing", [](Json& p) { p.erase("recipient"); }, std::nullopt, "", ToDeviceDrop::RecipientMismatch},
      {"recipient key is another device's", [&](Json& p) { p["recipient_keys"]["ed25519"] = mallory.identity().ed25519; },
       std::nullopt, "", ToDeviceDrop::RecipientKeyMismatch},
      {"claimed ed25519 differs from the device", [](Json&) {}, other_key, "", ToDeviceDrop::DeviceKeyMismatch},
      {"claims another device id", [](Json& p) { p["sender_device"] = "OTHER"; }, alice_device, "", ToDeviceDrop::DeviceKeyMismatch},
      {"no claimed keys", [](Json& p) { p.erase("keys"); }, std::nullopt, "", ToDeviceDrop::BadPayload},
      {"content not an object", [](Json& p) { p["content"] = "x"; }, std::nullopt, "", ToDeviceDrop::BadPayload},
      {"nested encrypted event", [](Json& p) { p["type"] = "m.room.encrypted"; }, std::nullopt, "", ToDeviceDrop::BadPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json payload = alice.payload_for(bob.id);
    c.edit(payload);
    // All rows share one session: the first message creates it at Bob's side and the later ones
    // reuse it.
    auto d = decrypt(encrypt(out, payload, c.event_sender));
    ASSERT_TRUE(d.decrypted) << drop_reason(d.drop);
    int lookups = 0;
    // If the check asks for a device, it must ask with the outer event's sender and the session's
    // curve25519 key.
    DeviceLookup lookup = [&](const std::string& user, const std::string& curve, const std::optional<std::string>&) {
      ++lookups;
      EXPECT_EQ(curve, alice.identity().curve25519);
      EXPECT_EQ(user, c.event_sender.empty() ? alice.user_id : c.event_sender);
      return c.known;
    };
    auto r = check_olm_payload(*d.decrypted, bob.id, lookup);
    EXPECT_EQ(r.drop, c.drop) << drop_reason(r.drop);
    EXPECT_EQ(r.event.has_value(), c.drop == ToDeviceDrop::None);
    // Applies to the first row alone: the second also passes, but without a known device there is
    // none to attach.
    if (r.event && c.known) {
      ASSERT_TRUE(r.event->sender_device);
      EXPECT_EQ(r.event->sender_device->device_id, "ALICEDEV");
    }
  }
}

// The first list holds events that carry keys or secrets, the second requests and dummies, which
// may come in the clear.
TEST(OlmDecoder, KeyEventsMustArriveEncrypted) {
  for (const char* t : {"m.room_key", "m.forwarded_room_key", "m.secret.send"}) EXPECT_TRUE(must_be_encrypted(t)) << t;
  for (const char* t : {"m.room_key_request", "m.key.verification.request", "m.dummy"}) EXPECT_FALSE(must_be_encrypted(t)) << t;
}

}  // namespace
}  // namespace mvx::matrix::e2ee
