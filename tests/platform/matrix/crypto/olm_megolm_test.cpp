// Olm accounts and sessions, Megolm group sessions, and the pickles that keep them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/matrix/crypto/account.h"
#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/megolm.h"
#include "platform/matrix/crypto/olm_session.h"

namespace mvx::matrix::crypto {
namespace {

// Plays both ends of a conversation with the project's own classes, then saves and restores them.
// The Olm tests share a fixture of two accounts: alice's session comes from one of bob's one-time
// keys, and bob's half exists once he is given her first pre-key message. The Megolm tests need no
// accounts, since a receiver is built from a key that the sender or another receiver hands out,
// and the index of that key decides what it can read. The pickle tests go on talking after the
// restore, so the state of the ratchets has to survive as well as the ids. Refused input shows up
// as a result that tests false.
std::string text(const SecretBytes& b) { return std::string(as_text(b)); }

// A fixed pattern, so that each run uses the same key: byte i is i * 7 + 1 cut to eight bits,
// which gives 1, 8, 15 and so on.
const PickleKey kKey = [] {
  PickleKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}();
// Differs from kKey in a single bit, the first byte being 0 instead of 1, so the tests show that
// even a near miss is refused. It is built from kKey, which therefore has to be defined first.
const PickleKey kOtherKey = [] {
  PickleKey k = kKey;
  k[0] ^= 1;
  return k;
}();

// Alice claims one of Bob's one-time keys and opens a session to him.
struct TwoDevices : ::testing::Test {
  // gtest builds a new fixture object for each test, so no keys carry over from one test to the
  // next.
  Account alice = Account::create().value();
  Account bob = Account::create().value();

  // Uses EXPECT throughout because gtest's ASSERT macros return without a value, which a function
  // with a result does not allow.
  OlmSession outbound_to_bob() {
    EXPECT_TRUE(bob.generate_one_time_keys(1));
    // Fetched before the keys are marked as published, after which the account would list none.
    // The local result keeps the public half for alice.
    auto otks = bob.one_time_keys();
    EXPECT_TRUE(otks && otks->size() == 1);
    EXPECT_TRUE(bob.mark_keys_as_published());
    auto s = alice.create_outbound_session(bob.identity_keys().curve25519, otks->front().public_key);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }
};

TEST_F(TwoDevices, AccountKeysAndSignedUploadJson) {
  // Identity keys are handed out as base64 text. Both curves have public keys of 32 bytes.
  EXPECT_EQ(base64_decode(alice.identity_keys().curve25519)->size(), 32u);
  EXPECT_EQ(base64_decode(alice.identity_keys().ed25519)->size(), 32u);
  EXPECT_NE(alice.identity_keys().curve25519, bob.identity_keys().curve25519);
  EXPECT_GE(alice.max_number_of_one_time_keys(), 50u);

  ASSERT_TRUE(alice.generate_one_time_keys(3));
  auto otks = alice.one_time_keys();
  ASSERT_TRUE(otks);
  ASSERT_EQ(otks->size(), 3u);
  std::set<std::string> ids;
  // A set drops duplicates, so three entries prove three different ids.
  for (const auto& k : *otks) ids.insert(k.key_id);
  EXPECT_EQ(ids.size(), 3u);

  // Covers the same unpublished keys that otks lists, each under "signed_curve25519:" plus its id
  // and signed with the account's Ed25519 key.
  auto upload = alice.signed_one_time_keys("@alice:x", "ALICEDEV");
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->size(), 3u);
  for (const auto& k : *otks) {
    const auto& obj = (*upload)["signed_curve25519:" + k.key_id];
    EXPECT_EQ(obj["key"], k.public_key);
    EXPECT_FALSE(obj.contains("fallback"));
    EXPECT_TRUE(verify_json(obj, "@alice:x", "ed25519:ALICEDEV", alice.identity_keys().ed25519));
  }

  ASSERT_TRUE(alice.generate_fallback_key());
  auto fb = alice.signed_fallback_keys("@alice:x", "ALICEDEV");
  ASSERT_TRUE(fb);
  ASSERT_EQ(fb->size(), 1u);
  // The mark tells a fallback key, which may be handed out more than once, from a one-time key.
  // The loop above checks that one-time keys do not carry it.
  EXPECT_EQ(fb->begin().value()["fallback"], true);
  EXPECT_TRUE(verify_json(fb->begin().value(), "@alice:x", "ed25519:ALICEDEV", alice.identity_keys().ed25519));

  auto dk = alice.device_keys("@alice:x", "ALICEDEV");
  ASSERT_TRUE(dk);
  EXPECT_EQ((*dk)["keys"]["curve25519:ALICEDEV"], alice.identity_keys().curve25519);
  EXPECT_EQ((*dk)["algorithms"], nlohmann::json({"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}));
  EXPECT_TRUE(verify_json(*dk, "@alice:x", "ed25519:ALICEDEV", alice.identity_keys().ed25519));

  // One call covers both kinds: the one-time keys and the fallback key leave the lists of what is
  // still to be uploaded.
  ASSERT_TRUE(alice.mark_keys_as_published());
  EXPECT_TRUE(alice.one_time_keys()->empty());
  EXPECT_TRUE(alice.fallback_key()->empty());
}

TEST_F(TwoDevices, OlmSessionBothDirectionsFromPreKey) {
  OlmSession a = outbound_to_bob();
  auto first = a.encrypt("hello bob");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, OlmMessageType::PreKey);
  // Until Bob answers, every message Alice sends is a pre-key message.
  auto second = a.encrypt("still there?");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, OlmMessageType::PreKey);

  auto inbound = bob.create_inbound_session(alice.identity_keys().curve25519, first->body);
  ASSERT_TRUE(inbound) << inbound.error().message;
  EXPECT_EQ(text(inbound->plaintext), "hello bob");
  OlmSession b = std::move(inbound->session);
  EXPECT_EQ(b.session_id(), a.session_id());
  // The second message was sent before any reply, so it still carries the handshake keys, and b
  // can recognise it without decrypting. If a sender key is given it has to match as well, which
  // is why bob's own key gives false.
  EXPECT_EQ(*b.matches_inbound(second->body, alice.identity_keys().curve25519), true);
  EXPECT_EQ(*b.matches_inbound(second->body), true);
  EXPECT_EQ(*b.matches_inbound(second->body, bob.identity_keys().curve25519), false);
  EXPECT_EQ(text(*b.decrypt(*second)), "still there?");

  // The one-time key is used up: the same pre-key message cannot open a second session.
  EXPECT_FALSE(bob.create_inbound_session(alice.identity_keys().curve25519, first->body));

  auto reply = b.encrypt("hi alice");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, OlmMessageType::Normal);
  // Reading this reply ends the pre-key phase for a, as the type of its next message shows.
  EXPECT_EQ(text(*a.decrypt(*reply)), "hi alice");
  auto next = a.encrypt("good");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, OlmMessageType::Normal);
  EXPECT_EQ(text(*b.decrypt(*next)), "good");

  // Replaying a message fails (its message key is gone), as does a damaged one.
  EXPECT_FALSE(b.decrypt(*next));
  auto later = a.encrypt("x");
  ASSERT_TRUE(later);
  OlmMessage damaged = *later;
  // Puts another base64 letter in the middle, 'A', or 'B' where an 'A' stood, so the text stays
  // valid base64 and the refusal comes from the content.
  damaged.body[damaged.body.size() / 2] = damaged.body[damaged.body.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(b.decrypt(damaged));
  EXPECT_FALSE(b.decrypt(OlmMessage{OlmMessageType::Normal, "not base64!"}));
  // Olm has the types 0 and 1. Any other number has to be refused, not treated as one of them,
  // even with a good body.
  EXPECT_FALSE(b.decrypt(OlmMessage{static_cast<OlmMessageType>(7), later->body}));
  // The untouched message still opens, so the failed attempts before it must have left the
  // session's state as it was.
  EXPECT_EQ(text(*b.decrypt(*later)), "x");
}

TEST_F(TwoDevices, InboundSessionErrorsAreClear) {
  OlmSession a = outbound_to_bob();
  auto m = a.encrypt("hi");
  ASSERT_TRUE(m);
  // The wrong sender key.
  auto wrong = bob.create_inbound_session(bob.identity_keys().curve25519, m->body);
  // The pre-key message names alice's identity key, so a caller who claims that it came from bob
  // has to get an error.
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("pre-key"), std::string::npos) << wrong.error().message;
  // A session with a key Bob never had.
  Account carol = Account::create().value();
  // Carol has made no one-time key, so her identity key takes its place. Alice cannot tell: any
  // valid Curve25519 public key lets her open a session.
  auto to_carol = alice.create_outbound_session(carol.identity_keys().curve25519, carol.identity_keys().curve25519);
  ASSERT_TRUE(to_carol);
  auto mc = to_carol->encrypt("x");
  EXPECT_FALSE(bob.create_inbound_session(alice.identity_keys().curve25519, mc->body));
  // Five base64 characters cannot hold a 32-byte key.
  EXPECT_FALSE(alice.create_outbound_session("short", bob.identity_keys().curve25519));
}

TEST_F(TwoDevices, PicklesRoundTripAndRefuseTheWrongKey) {
  OlmSession a = outbound_to_bob();
  auto m = a.encrypt("one");
  ASSERT_TRUE(m);
  auto in = bob.create_inbound_session(alice.identity_keys().curve25519, m->body);
  ASSERT_TRUE(in);

  auto account_pickle = bob.pickle(kKey);
  ASSERT_TRUE(account_pickle);
  // A pickle is encrypted, so the identity key must not be readable in it.
  EXPECT_EQ(account_pickle->find(bob.identity_keys().curve25519), std::string::npos);
  auto restored = Account::unpickle(*account_pickle, kKey);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(restored->identity_keys().curve25519, bob.identity_keys().curve25519);
  EXPECT_EQ(restored->identity_keys().ed25519, bob.identity_keys().ed25519);
  // Equal signatures show that the private key came back, which comparing public keys would not.
  EXPECT_EQ(*restored->sign("m"), *bob.sign("m"));  // Ed25519 is deterministic
  auto wrong = Account::unpickle(*account_pickle, kOtherKey);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("cannot restore the account"), std::string::npos);
  EXPECT_FALSE(Account::unpickle("garbage", kKey));

  auto session_pickle = a.pickle(kKey);
  ASSERT_TRUE(session_pickle);
  EXPECT_FALSE(OlmSession::unpickle(*session_pickle, kOtherKey));
  auto a2 = OlmSession::unpickle(*session_pickle, kKey);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->session_id(), a.session_id());
  auto b_pickle = in->session.pickle(kKey);
  auto b2 = OlmSession::unpickle(*b_pickle, kKey);
  ASSERT_TRUE(b2);
  // The restored pair keeps talking.
  auto m2 = a2->encrypt("two");
  EXPECT_EQ(text(*b2->decrypt(*m2)), "two");
  auto r = b2->encrypt("three");
  EXPECT_EQ(text(*a2->decrypt(*r)), "three");
}

TEST(Megolm, EncryptDecryptWithIndicesForReplayDetection) {
  auto out = MegolmOutbound::create();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->message_index(), 0u);
  // Taken at index 0, which is why the receiver's first known index is 0.
  auto key = out->session_key();
  ASSERT_TRUE(key);
  auto in = MegolmInbound::from_session_key(key->view());
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->session_id(), out->session_id());
  EXPECT_EQ(in->first_known_index(), 0u);

  std::vector<std::string> cts;
  // A message takes the current index and then moves it on: three messages use 0, 1 and 2 and
  // leave 3.
  for (int i = 0; i < 3; ++i) cts.push_back(*out->encrypt("event " + std::to_string(i)));
  EXPECT_EQ(out->message_index(), 3u);

  // Out of order is fine; each answer carries its index.
  for (int i : {2, 0, 1}) {
    // Index 2 is read first and 0 and 1 still open, so the receiver must keep its earliest state
    // and not just the latest.
    auto d = in->decrypt(cts[i]);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(text(d->plaintext), "event " + std::to_string(i));
    EXPECT_EQ(d->message_index, static_cast<uint32_t>(i));
  }
  // The same ciphertext twice decrypts twice with the same index: the caller sees the index
  // repeat and can reject the second event as a replay.
  auto again = in->decrypt(cts[1]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message_index, 1u);

  std::string damaged = cts[0];
  // A Megolm message ends with a 64-byte signature, and the tenth character from the end falls
  // inside it. The replacement is again a valid base64 letter.
  damaged[damaged.size() - 10] = damaged[damaged.size() - 10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(in->decrypt(damaged));
  EXPECT_FALSE(in->decrypt("!!"));
  // Four characters decode to three bytes, far too few for a session key.
  EXPECT_FALSE(MegolmInbound::from_session_key("AAAA"));

  // Another session's message does not decrypt here.
  auto other = MegolmOutbound::create();
  EXPECT_FALSE(in->decrypt(*other->encrypt("x")));
}

TEST(Megolm, ExportAtIndexAndImport) {
  auto out = MegolmOutbound::create();
  ASSERT_TRUE(out);
  auto in = MegolmInbound::from_session_key(out->session_key()->view());
  ASSERT_TRUE(in);
  std::vector<std::string> cts;
  // Messages "m0" to "m4" take the indices 0 to 4 and leave the sender at 5, which the late
  // receiver below depends on.
  for (int i = 0; i < 5; ++i) cts.push_back(*out->encrypt("m" + std::to_string(i)));

  auto exported = in->export_at(2);
  ASSERT_TRUE(exported);
  auto imported = MegolmInbound::from_exported_key(exported->view());
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(imported->session_id(), out->session_id());
  EXPECT_EQ(imported->first_known_index(), 2u);
  // The import starts at 2, so index 1 is out of reach, while index 4 is found by moving forward
  // two steps.
  EXPECT_FALSE(imported->decrypt(cts[1]));
  auto d = imported->decrypt(cts[4]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message_index, 4u);
  EXPECT_EQ(text(d->plaintext), "m4");

  // An imported session can be exported again, but not from below its own start.
  auto below = imported->export_at(1);
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().message.find("first known index is 2"), std::string::npos) << below.error().message;
  // A session key shared later starts at the outbound's current index.
  auto late = MegolmInbound::from_session_key(out->session_key()->view());
  EXPECT_EQ(late->first_known_index(), 5u);
  // The session key is signed; an exported key is not accepted in its place, nor the reverse.
  EXPECT_FALSE(MegolmInbound::from_session_key(exported->view()));
  EXPECT_FALSE(MegolmInbound::from_exported_key(out->session_key()->view()));
}

TEST(Megolm, PicklesRoundTripAndRefuseTheWrongKey) {
  auto out = MegolmOutbound::create();
  auto in = MegolmInbound::from_session_key(out->session_key()->view());
  // Moves the sender to index 1 before it is saved, while the receiver still starts at 0. A
  // restored sender that began at 0 again would use the key of "zero" twice.
  auto c0 = *out->encrypt("zero");

  auto out_pickle = out->pickle(kKey);
  ASSERT_TRUE(out_pickle);
  EXPECT_FALSE(MegolmOutbound::unpickle(*out_pickle, kOtherKey));
  auto out2 = MegolmOutbound::unpickle(*out_pickle, kKey);
  ASSERT_TRUE(out2);
  EXPECT_EQ(out2->session_id(), out->session_id());
  EXPECT_EQ(out2->message_index(), 1u);

  auto in_pickle = in->pickle(kKey);
  ASSERT_TRUE(in_pickle);
  auto wrong = MegolmInbound::unpickle(*in_pickle, kOtherKey);
  ASSERT_FALSE(wrong);
  // The error text names the kind of state that could not be restored.
  EXPECT_NE(wrong.error().message.find("inbound group session"), std::string::npos);
  auto in2 = MegolmInbound::unpickle(*in_pickle, kKey);
  ASSERT_TRUE(in2);
  EXPECT_EQ(text(in2->decrypt(c0)->plaintext), "zero");
  // Both ends are restored ones here: the sender goes on at index 1 and the receiver follows it.
  auto d = in2->decrypt(*out2->encrypt("one"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message_index, 1u);
}

}  // namespace
}  // namespace mvx::matrix::crypto
