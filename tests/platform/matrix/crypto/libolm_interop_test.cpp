// Wire compatibility with libolm, the reference C implementation that the rest of the Matrix
// ecosystem interoperates with: Olm sessions in both directions (from the pre-key message
// on), Megolm both ways, the backup PK scheme and Ed25519 signatures. Only this test binary
// links libolm.
#include <gtest/gtest.h>

#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>
#include <olm/pk.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/crypto/account.h"
#include "platform/matrix/crypto/megolm.h"
#include "platform/matrix/crypto/pk_encryption.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/crypto/signing.h"

namespace mvx::matrix::crypto {
namespace {

// Runs the project's Olm, Megolm, backup and signing classes against libolm in one process, each
// side producing what the other must open. Two wrappers keep a libolm account and a libolm session
// in buffers they own and turn its two-step calls, asking for a length and then filling a buffer
// of that size, into functions that return strings. The group, backup and utility objects are
// driven through the C interface directly and cleared by hand. libolm takes its randomness from
// the caller, so the tests draw it here, in the length that libolm reports for the coming call.
std::vector<uint8_t> rnd(std::size_t n) {
  auto r = random_bytes(n);
  return std::vector<uint8_t>(r->begin(), r->end());
}

// libolm decodes base64 inputs in place: every input gets its own copy.
std::string copy(std::string_view s) { return std::string(s); }

// libolm builds the account inside memory that the caller supplies, and acc points into mem.
// Members are initialised in the order of declaration, so mem has to stay above acc. A copy of
// this struct would hold an acc that still points into the first one's buffer, so use it where it
// was made.
struct LibolmAccount {
  std::vector<uint8_t> mem = std::vector<uint8_t>(olm_account_size());
  OlmAccount* acc = olm_account(mem.data());

  LibolmAccount() {
    auto r = rnd(olm_create_account_random_length(acc));
    EXPECT_NE(olm_create_account(acc, r.data(), r.size()), olm_error());
  }
  // The body of a destructor runs before the members are destroyed, so libolm wipes the keys while
  // mem still exists.
  ~LibolmAccount() { olm_clear_account(acc); }

  nlohmann::json identity() {
    std::string out(olm_account_identity_keys_length(acc), '\0');
    EXPECT_NE(olm_account_identity_keys(acc, out.data(), out.size()), olm_error());
    return nlohmann::json::parse(out);
  }
  std::string curve() { return identity()["curve25519"]; }
  std::string ed() { return identity()["ed25519"]; }
  // Makes one key and returns its public half. The listing holds the unpublished keys, as a map
  // from key id to key under "curve25519", so it has to be read before they are marked as
  // published. Marking empties the listing, so at the next call begin() is again the key just
  // made.
  std::string one_time_key() {
    auto r = rnd(olm_account_generate_one_time_keys_random_length(acc, 1));
    EXPECT_NE(olm_account_generate_one_time_keys(acc, 1, r.data(), r.size()), olm_error());
    std::string out(olm_account_one_time_keys_length(acc), '\0');
    EXPECT_NE(olm_account_one_time_keys(acc, out.data(), out.size()), olm_error());
    auto j = nlohmann::json::parse(out);
    olm_account_mark_keys_as_published(acc);
    return j["curve25519"].begin().value();
  }
  // libolm writes the signature as base64 text, so the result can go straight into
  // ed25519_verify().
  std::string sign(std::string_view msg) {
    std::string out(olm_account_signature_length(acc), '\0');
    EXPECT_NE(olm_account_sign(acc, msg.data(), msg.size(), out.data(), out.size()), olm_error());
    return out;
  }
};

// A new object is a blank session. One of libolm's create calls has to fill it through s before
// id(), encrypt() or decrypt() is used. As in the account wrapper, mem must stay declared ahead of
// the pointer into it.
struct LibolmSession {
  std::vector<uint8_t> mem = std::vector<uint8_t>(olm_session_size());
  ::OlmSession* s = olm_session(mem.data());
  ~LibolmSession() { olm_clear_session(s); }

  std::string last_error() { return olm_session_last_error(s); }
  std::string id() {
    std::string out(olm_session_id_length(s), '\0');
    EXPECT_NE(olm_session_id(s, out.data(), out.size()), olm_error());
    return out;
  }
  OlmMessage encrypt(std::string_view pt) {
    // Asked before encrypting, since the answer describes the next message: a pre-key message
    // until this session has received something from the other side.
    auto type = static_cast<OlmMessageType>(olm_encrypt_message_type(s));
    // The length depends on the state of the ratchet: it is zero when the current sending chain
    // can go on, and the size of a new ratchet key when the direction has just turned.
    auto r = rnd(olm_encrypt_random_length(s));
    std::string out(olm_encrypt_message_length(s, pt.size()), '\0');
    EXPECT_NE(olm_encrypt(s, pt.data(), pt.size(), r.data(), r.size(), out.data(), out.size()), olm_error())
        << last_error();
    return {type, out};
  }
  std::string decrypt(const OlmMessage& m) {
    // The length query decodes the body in place too, which ruins the buffer, so the real
    // decryption below starts from a second copy.
    auto probe = copy(m.body);
    std::size_t max = olm_decrypt_max_plaintext_length(s, static_cast<std::size_t>(m.type), probe.data(), probe.size());
    EXPECT_NE(max, olm_error()) << last_error();
    auto body = copy(m.body);
    std::string out(max, '\0');
    std::size_t n = olm_decrypt(s, static_cast<std::size_t>(m.type), body.data(), body.size(), out.data(), out.size());
    EXPECT_NE(n, olm_error()) << last_error();
    // The maximum counts the cipher's padding, so the true length n is smaller. olm_error() is the
    // largest size_t value and must not reach resize(), so a failed decryption gives an empty
    // string.
    out.resize(n == olm_error() ? 0 : n);
    return out;
  }
};

std::string text(const SecretBytes& b) { return std::string(as_text(b)); }

TEST(LibolmInterop, LibolmOpensASessionToUs) {
  LibolmAccount them;
  auto us = Account::create();
  ASSERT_TRUE(us);
  ASSERT_TRUE(us->generate_one_time_keys(1));
  // Read before the keys are marked as published, because the list is empty afterwards. The
  // private half stays in the account, and create_inbound_session() below depends on that.
  auto otk = us->one_time_keys()->front().public_key;
  ASSERT_TRUE(us->mark_keys_as_published());

  LibolmSession out;
  auto r = rnd(olm_create_outbound_session_random_length(out.s));
  auto ik = us->identity_keys().curve25519;
  ASSERT_NE(olm_create_outbound_session(out.s, them.acc, ik.data(), ik.size(), otk.data(), otk.size(), r.data(),
                                        r.size()),
            olm_error())
      << out.last_error();
  auto pre_key = out.encrypt("from libolm");
  ASSERT_EQ(pre_key.type, OlmMessageType::PreKey);

  auto in = us->create_inbound_session(them.curve(), pre_key.body);
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(text(in->plaintext), "from libolm");
  // Each side hashes the public keys of the handshake into the id, so equal ids show that both
  // used the same ones.
  EXPECT_EQ(in->session.session_id(), out.id());

  // Our side has already read a message, so its first answer is a normal one. Reading that answer
  // also moves libolm's session from pre-key to normal messages, which the type of next shows.
  auto reply = in->session.encrypt("from vodozemac");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, OlmMessageType::Normal);
  EXPECT_EQ(out.decrypt(*reply), "from vodozemac");
  auto next = out.encrypt("again");
  EXPECT_EQ(next.type, OlmMessageType::Normal);
  EXPECT_EQ(text(*in->session.decrypt(next)), "again");
}

TEST(LibolmInterop, WeOpenASessionToLibolm) {
  LibolmAccount them;
  auto us = Account::create();
  ASSERT_TRUE(us);
  auto session = us->create_outbound_session(them.curve(), them.one_time_key());
  ASSERT_TRUE(session) << session.error().message;
  auto pre_key = session->encrypt("from vodozemac");
  ASSERT_TRUE(pre_key);
  ASSERT_EQ(pre_key->type, OlmMessageType::PreKey);

  LibolmSession in;
  auto sender = us->identity_keys().curve25519;
  auto body = copy(pre_key->body);
  // The variant with "_from" also compares the sender's identity key with the one inside the
  // pre-key message. It sets up the session without decrypting, so the same message can still be
  // read further down.
  ASSERT_NE(olm_create_inbound_session_from(in.s, them.acc, sender.data(), sender.size(), body.data(), body.size()),
            olm_error())
      << in.last_error();
  auto probe = copy(pre_key->body);
  EXPECT_EQ(olm_matches_inbound_session(in.s, probe.data(), probe.size()), 1u);
  // libolm keeps the used one-time key in the account until it is told to drop it, and finds the
  // key through the session.
  EXPECT_NE(olm_remove_one_time_keys(them.acc, in.s), olm_error());
  EXPECT_EQ(in.decrypt(*pre_key), "from vodozemac");
  EXPECT_EQ(in.id(), session->session_id());

  auto reply = in.encrypt("from libolm");
  EXPECT_EQ(reply.type, OlmMessageType::Normal);
  EXPECT_EQ(text(*session->decrypt(reply)), "from libolm");
}

TEST(LibolmInterop, MegolmBothWays) {
  // libolm encrypts, we decrypt.
  std::vector<uint8_t> out_mem(olm_outbound_group_session_size());
  OlmOutboundGroupSession* og = olm_outbound_group_session(out_mem.data());
  auto r = rnd(olm_init_outbound_group_session_random_length(og));
  ASSERT_NE(olm_init_outbound_group_session(og, r.data(), r.size()), olm_error());
  // A session key carries the ratchet as it stands now. Taken before the first encryption it
  // starts at index 0; taken later it could not open the earlier messages.
  std::string key(olm_outbound_group_session_key_length(og), '\0');
  ASSERT_NE(olm_outbound_group_session_key(og, reinterpret_cast<uint8_t*>(key.data()), key.size()), olm_error());
  std::string id(olm_outbound_group_session_id_length(og), '\0');
  olm_outbound_group_session_id(og, reinterpret_cast<uint8_t*>(id.data()), id.size());

  auto ours = MegolmInbound::from_session_key(key);
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_EQ(ours->session_id(), id);
  // Each encryption moves the ratchet on by one, so the loop counter and the message index agree:
  // "room event 2" has index 2.
  for (uint32_t i = 0; i < 3; ++i) {
    std::string pt = "room event " + std::to_string(i);
    std::string ct(olm_group_encrypt_message_length(og, pt.size()), '\0');
    ASSERT_NE(olm_group_encrypt(og, reinterpret_cast<const uint8_t*>(pt.data()), pt.size(),
                                reinterpret_cast<uint8_t*>(ct.data()), ct.size()),
              olm_error());
    auto d = ours->decrypt(ct);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(text(d->plaintext), pt);
    EXPECT_EQ(d->message_index, i);
  }
  olm_clear_outbound_group_session(og);

  // We encrypt, libolm decrypts (from an exported key at index 1, as a forwarded key would be).
  auto mine = MegolmOutbound::create();
  ASSERT_TRUE(mine);
  // Taken before anything is encrypted, so this receiver starts at index 0 and can export from
  // there upwards.
  auto first = MegolmInbound::from_session_key(mine->session_key()->view());
  std::string c0 = *mine->encrypt("zero");
  std::string c1 = *mine->encrypt("one");
  // c0 has index 0 and c1 index 1. The ratchet runs forward only, so a key exported at 1 opens c1
  // but not c0.
  auto exported = first->export_at(1);
  ASSERT_TRUE(exported);

  std::vector<uint8_t> in_mem(olm_inbound_group_session_size());
  OlmInboundGroupSession* ig = olm_inbound_group_session(in_mem.data());
  auto ek = copy(exported->view());
  // Import, not init: the init call expects the signed session key, and an exported key has no
  // signature.
  ASSERT_NE(olm_import_inbound_group_session(ig, reinterpret_cast<const uint8_t*>(ek.data()), ek.size()), olm_error())
      << olm_inbound_group_session_last_error(ig);
  EXPECT_EQ(olm_inbound_group_session_first_known_index(ig), 1u);
  auto probe = copy(c1);
  std::size_t max = olm_group_decrypt_max_plaintext_length(ig, reinterpret_cast<uint8_t*>(probe.data()), probe.size());
  ASSERT_NE(max, olm_error()) << olm_inbound_group_session_last_error(ig);
  auto msg = copy(c1);
  std::string pt(max, '\0');
  // No message here has index 99, so the check for 1 shows that libolm wrote the value.
  uint32_t index = 99;
  std::size_t n = olm_group_decrypt(ig, reinterpret_cast<uint8_t*>(msg.data()), msg.size(),
                                    reinterpret_cast<uint8_t*>(pt.data()), pt.size(), &index);
  ASSERT_NE(n, olm_error()) << olm_inbound_group_session_last_error(ig);
  pt.resize(n);
  EXPECT_EQ(pt, "one");
  EXPECT_EQ(index, 1u);
  // Index 0 lies below the first known index 1, so libolm has to refuse.
  auto early = copy(c0);
  EXPECT_EQ(olm_group_decrypt(ig, reinterpret_cast<uint8_t*>(early.data()), early.size(),
                              reinterpret_cast<uint8_t*>(pt.data()), max, &index),
            olm_error());
  olm_clear_inbound_group_session(ig);
}

TEST(LibolmInterop, BackupPkAndSignatures) {
  auto backup = PkDecryption::generate();
  ASSERT_TRUE(backup);
  std::vector<uint8_t> mem(olm_pk_encryption_size());
  OlmPkEncryption* enc = olm_pk_encryption(mem.data());
  const std::string& pub = backup->public_key();
  ASSERT_NE(olm_pk_encryption_set_recipient_key(enc, pub.data(), pub.size()), olm_error());
  std::string pt = R"({"algorithm":"m.megolm.v1.aes-sha2","sender_key":"k","session_key":"s"})";
  // The ciphertext, the MAC and the ephemeral public key are separate base64 strings, each sized
  // by its own query. PkMessage takes them in this same order.
  std::string ct(olm_pk_ciphertext_length(enc, pt.size()), '\0');
  std::string mac(olm_pk_mac_length(enc), '\0');
  std::string eph(olm_pk_key_length(), '\0');
  // These bytes become the ephemeral private key, whose public half is written to eph.
  auto r = rnd(olm_pk_encrypt_random_length(enc));
  ASSERT_NE(olm_pk_encrypt(enc, pt.data(), pt.size(), ct.data(), ct.size(), mac.data(), mac.size(), eph.data(),
                           eph.size(), r.data(), r.size()),
            olm_error());
  olm_clear_pk_encryption(enc);
  auto got = backup->decrypt(PkMessage{ct, mac, eph});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(as_text(*got), pt);

  LibolmAccount them;
  auto sig = them.sign("{\"a\":1}");
  EXPECT_TRUE(ed25519_verify(them.ed(), "{\"a\":1}", sig));
  // One changed character in the signed text has to break the signature.
  EXPECT_FALSE(ed25519_verify(them.ed(), "{\"a\":2}", sig));

  // And a signature of ours verifies in libolm.
  auto us = Account::create();
  auto our_sig = *us->sign("hello");
  std::vector<uint8_t> umem(olm_utility_size());
  OlmUtility* u = olm_utility(umem.data());
  auto key = us->identity_keys().ed25519;
  auto sig_copy = copy(our_sig);
  // Success is 0 here, not merely something other than olm_error(). The 5 is the length of
  // "hello".
  EXPECT_EQ(olm_ed25519_verify(u, key.data(), key.size(), "hello", 5, sig_copy.data(), sig_copy.size()), 0u)
      << olm_utility_last_error(u);
  olm_clear_utility(u);
}

}  // namespace
}  // namespace mvx::matrix::crypto
