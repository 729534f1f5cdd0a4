// SAS verification between two devices, and the key-backup PK scheme.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/pk_encryption.h"
#include "platform/matrix/crypto/sas.h"

namespace mvx::matrix::crypto {
namespace {

TEST(Sas, BothSidesSeeTheSameEmojiAndVerifyEachOthersMac) {
  auto alice = Sas::create();
  auto bob = Sas::create();
  ASSERT_TRUE(alice && bob);
  EXPECT_NE(alice->public_key(), bob->public_key());
  SasParty a{"@alice:x", "ALICEDEV", alice->public_key()};
  SasParty b{"@bob:x", "BOBDEV", bob->public_key()};
  const std::string info = sas_bytes_info(a, b, "txn1");
  EXPECT_EQ(info, "MATRIX_KEY_VERIFICATION_SAS|@alice:x|ALICEDEV|" + alice->public_key() + "|@bob:x|BOBDEV|" +
                      bob->public_key() + "|txn1");

  auto ea = alice->set_their_key(bob->public_key());
  auto eb = bob->set_their_key(alice->public_key());
  ASSERT_TRUE(ea && eb) << (ea ? eb.error().message : ea.error().message);
  // The ephemeral key works once.
  auto twice = alice->set_their_key(bob->public_key());
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("already"), std::string::npos);

  auto ba = ea->emoji_bytes(info);
  auto bb = eb->emoji_bytes(info);
  ASSERT_TRUE(ba && bb);
  EXPECT_EQ(ba->size(), 6u);
  EXPECT_EQ(*ba, *bb);
  EXPECT_EQ(sas_emoji_indices(*ba), sas_emoji_indices(*bb));
  EXPECT_EQ(sas_decimals(*ea->decimal_bytes(info)), sas_decimals(*eb->decimal_bytes(info)));
  EXPECT_NE(*ea->emoji_bytes(info + "x"), *ba);

  // Alice MACs her device key for Bob; Bob checks it with the info built from his side.
  const std::string alice_key = "ed25519:ALICEDEV";
  const std::string alice_key_value = "Ed25519PublicKeyOfAlice";
  auto mac = ea->calculate_mac(alice_key_value, sas_mac_info(a, b, "txn1", alice_key));
  ASSERT_TRUE(mac);
  EXPECT_EQ(base64_decode(*mac)->size(), 32u);  // v2: full HMAC, correct base64
  EXPECT_TRUE(eb->verify_mac(alice_key_value, sas_mac_info(a, b, "txn1", alice_key), *mac));
  EXPECT_FALSE(eb->verify_mac(alice_key_value + "!", sas_mac_info(a, b, "txn1", alice_key), *mac));
  EXPECT_FALSE(eb->verify_mac(alice_key_value, sas_mac_info(b, a, "txn1", alice_key), *mac));
  auto bad = eb->verify_mac(alice_key_value, sas_mac_info(a, b, "txn1", alice_key), "not base64");
  ASSERT_FALSE(bad);
  EXPECT_EQ(sas_mac_info(a, b, "txn1", "KEY_IDS"), "MATRIX_KEY_VERIFICATION_MAC@alice:xALICEDEV@bob:xBOBDEVtxn1KEY_IDS");

  // Someone in the middle with a key of their own sees different emoji.
  auto mallory = Sas::create();
  auto em = mallory->set_their_key(alice->public_key());
  EXPECT_NE(*em->emoji_bytes(info), *ba);

  EXPECT_FALSE(Sas::create()->set_their_key("AAAA"));
}

TEST(Sas, EmojiAndDecimalsFromBytes) {
  // 0xff.. gives index 63 everywhere; the bit layout is checked with a one-bit pattern.
  const Bytes ones(6, 0xff);
  for (uint8_t i : sas_emoji_indices(ones)) EXPECT_EQ(i, 63);
  // 000001 000010 000011 000100 000101 000110 000111 + 6 spare bits
  const Bytes pattern = {0x04, 0x20, 0xc4, 0x14, 0x61, 0xc0};
  EXPECT_EQ(sas_emoji_indices(pattern), (std::array<uint8_t, 7>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sas_decimals(Bytes(5, 0)), (std::array<uint16_t, 3>{1000, 1000, 1000}));
  EXPECT_EQ(sas_decimals(Bytes(5, 0xff)), (std::array<uint16_t, 3>{9191, 9191, 9191}));
  // 0000000000001 0000000000010 0000000000011 + 1 spare bit
  const Bytes dec = {0x00, 0x08, 0x00, 0x80, 0x06};
  EXPECT_EQ(sas_decimals(dec), (std::array<uint16_t, 3>{1001, 1002, 1003}));
  EXPECT_EQ(sas_emoji_indices(Bytes(3, 0xff)), (std::array<uint8_t, 7>{}));

  EXPECT_STREQ(sas_emoji(0).name, "Dog");
  EXPECT_STREQ(sas_emoji(0).emoji, "\U0001F436");
  EXPECT_STREQ(sas_emoji(21).emoji, "\u2601\uFE0F");
  EXPECT_STREQ(sas_emoji(21).name, "Cloud");
  EXPECT_STREQ(sas_emoji(36).name, "Thumbs Up");
  EXPECT_STREQ(sas_emoji(63).name, "Pin");
  std::set<std::string> names;
  for (int i = 0; i < 64; ++i) names.insert(sas_emoji(static_cast<uint8_t>(i)).name);
  EXPECT_EQ(names.size(), 64u);
}

Bytes range_bytes(uint8_t first, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// A backup message computed independently (make_vectors.py): private key 0x40..0x5f,
// ephemeral private key 0x80..0x9f, AES-256-CBC, and the MAC of an EMPTY input.
constexpr const char* kBackupPublic = "eaYx7t4b+cmPEgMs3q3Q56B5OY/HhriMyEbsia+FpRo";
const PkMessage kBackupMessage{
    "G1czeONx1UGZlbXmXQB3ADhfl5aKpbzXZMW2beSEaloX5DlfeXsg4OLe+jtg/AUSbaYNa3d/bzRbTaVr/R+56w", "34aKIjt5qLc",
    "ST6C/HRGSlkmiBdiPSBTxeuOLMSpiLT+4XnsawENUx0"};
constexpr const char* kBackupPlain = R"({"algorithm":"m.megolm.v1.aes-sha2","session_key":"x"})";
// The same message with the MAC an implementation would get over the ciphertext.
constexpr const char* kMacOverCiphertext = "agKVHS7T44I";

TEST(PkBackup, DecryptsAnIndependentlyMadeMessageWithTheEmptyInputMac) {
  auto dec = PkDecryption::from_private_key(range_bytes(0x40, 32));
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->public_key(), kBackupPublic);
  auto pt = dec->decrypt(kBackupMessage);
  ASSERT_TRUE(pt) << pt.error().message;
  EXPECT_EQ(as_text(*pt), kBackupPlain);

  // A MAC over the ciphertext is what a careful reading would expect; deployed clients do not
  // do that, so it must be refused.
  PkMessage over_ct = kBackupMessage;
  over_ct.mac = kMacOverCiphertext;
  auto refused = dec->decrypt(over_ct);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("MAC"), std::string::npos) << refused.error().message;

  // The flip side of that MAC: a changed ciphertext block is not detected by it. The
  // padding still checks out here, so garbage comes back and the caller's JSON check is the
  // real line of defence.
  PkMessage flipped = kBackupMessage;
  auto raw = *base64_decode(flipped.ciphertext);
  raw[0] ^= 0x01;
  flipped.ciphertext = base64_encode(raw);
  auto garbage = dec->decrypt(flipped);
  ASSERT_TRUE(garbage);
  EXPECT_NE(as_text(*garbage), kBackupPlain);

  EXPECT_FALSE(PkDecryption::from_private_key(Bytes(31)));
  PkMessage bad_eph = kBackupMessage;
  bad_eph.ephemeral = "short";
  EXPECT_FALSE(dec->decrypt(bad_eph));
}

TEST(PkBackup, RoundTripForOurOwnUploads) {
  auto dec = PkDecryption::generate();
  ASSERT_TRUE(dec);
  auto enc = PkEncryption::from_public_key(dec->public_key());
  ASSERT_TRUE(enc);
  auto m = enc->encrypt(std::string_view(kBackupPlain));
  ASSERT_TRUE(m);
  EXPECT_EQ(base64_decode(m->mac)->size(), 8u);
  auto pt = dec->decrypt(*m);
  ASSERT_TRUE(pt);
  EXPECT_EQ(as_text(*pt), kBackupPlain);

  // The private key restores the same decryptor (as after recovery from secret storage).
  auto priv = dec->private_key();
  ASSERT_TRUE(priv);
  auto again = PkDecryption::from_private_key(*priv);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), dec->public_key());
  EXPECT_EQ(as_text(*again->decrypt(*m)), kBackupPlain);

  // Another backup key cannot read it.
  auto other = PkDecryption::generate();
  EXPECT_FALSE(other->decrypt(*m));
  EXPECT_FALSE(PkEncryption::from_public_key("AAAA"));
}

}  // namespace
}  // namespace mvx::matrix::crypto
