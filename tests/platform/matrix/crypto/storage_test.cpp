// Recovery keys, secret storage (m.secret_storage.v1.aes-hmac-sha2) and encrypted attachments.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/crypto/recovery_key.h"
#include "platform/matrix/crypto/secret_storage.h"

namespace mvx::matrix::crypto {
namespace {

// Byte i is first + i, wrapping past 0xff, so range_bytes(0, 32) gives 00, 01 up to 1f, the key
// that the fixed vectors here were made with.
Bytes range_bytes(uint8_t first, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Computed independently with make_vectors.py.
constexpr const char* kRecoveryKey00To1f = "EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY1";

// Encodes and decodes against a fixed pair first, since a round trip alone would also pass if both
// directions shared the same mistake.
TEST(RecoveryKey, KnownKeyAndRoundTrips) {
  auto text = encode_recovery_key(range_bytes(0, 32));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), kRecoveryKey00To1f);
  auto back = decode_recovery_key(kRecoveryKey00To1f);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), range_bytes(0, 32));

  auto rnd = random_bytes(32);
  ASSERT_TRUE(rnd);
  // All-zero and all-0xff keys are the extremes of the base conversion: a lost leading zero or a
  // dropped carry would show here, while a random key would rarely hit either.
  for (const Bytes& key : {Bytes(32, 0), Bytes(32, 0xff), Bytes(rnd->begin(), rnd->end())}) {
    auto t = encode_recovery_key(key);
    ASSERT_TRUE(t);
    auto k = decode_recovery_key(t->view());
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_EQ(Bytes(k->begin(), k->end()), key);
  }
  // Spaces are free-form on input.
  std::string squashed;
  for (char c : std::string_view(kRecoveryKey00To1f))
    if (c != ' ') squashed.push_back(c);
  EXPECT_TRUE(decode_recovery_key(squashed));
  // The break falls after ten characters, inside the third group of four, so the decoder cannot be
  // relying on group positions. Leading and trailing blanks and a newline are covered too.
  EXPECT_TRUE(decode_recovery_key("  " + squashed.substr(0, 10) + "\n" + squashed.substr(10) + " "));
}

// Each case has to fail for its own reason, so the table pairs the text with a word that the error
// must contain.
TEST(RecoveryKey, RejectsTyposAndOtherTexts) {
  std::string typo = kRecoveryKey00To1f;
  // Index 6 is the 'k' of the second group and becomes 'H'. Both are Base58 characters and the
  // length stays the same, so neither the alphabet check nor the length check can explain the
  // refusal.
  typo[6] = typo[6] == 'H' ? 'J' : 'H';
  // Cutting at 40 keeps eight groups, 32 of the 48 key characters; the added '1' makes 49. The
  // text with '0' is also too short, yet must report the character, so the alphabet check has to
  // come before the length check.
  struct Case {
    std::string text;
    const char* error_part;
  } cases[] = {
      {typo, ""},
      {std::string(kRecoveryKey00To1f).substr(0, 40), "length"},
      {std::string(kRecoveryKey00To1f) + "1", "length"},
      {"EsSz ykH7 LCZx 0Cae", "character"},  // '0' is not Base58
      {"", "length"},
  };
  for (const auto& c : cases) {
    auto r = decode_recovery_key(c.text);
    ASSERT_FALSE(r) << c.text;
    // An empty error_part is found at position 0 of any message, so the typo case only demands a
    // failure, not a wording.
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(encode_recovery_key(Bytes(31)));
}

// make_vectors.py: key 00..1f, name "m.cross_signing.master", IV 11*8 7f 22*7.
const AesHmacSha2Encrypted kSecret{"ERERERERERF/IiIiIiIiIg", "MXAzCRmpC4qVxAXrY7R",
                                   "33Mc9hyp7rcgMajwFRWmDsOgJfaT344MfwZwR1oaYYY"};
constexpr const char* kSecretPlain = "c2VjcmV0IGtleQ";
// A key check holds an IV and a MAC but no ciphertext, which lets a key be tested before any
// secret is read.
const KeyCheck kCheck{"ERERERERERF/IiIiIiIiIg", "pMj1Jy+6cUcOsSeyvd0Akrp7eunovKoYzWIAQH/o48o"};

// Everything here starts from the fixed vector, so a change to the key derivation, the MAC input
// or the cipher breaks this test even when encryption and decryption still agree with each other.
TEST(SecretStorage, DecryptsIndependentVectorAndChecksTheKey) {
  const Bytes key = range_bytes(0, 32);
  auto s = decrypt_secret(key, "m.cross_signing.master", kSecret);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->view(), kSecretPlain);
  EXPECT_TRUE(check_key(key, kCheck));

  // Padded base64 is read too.
  AesHmacSha2Encrypted padded{std::string(kSecret.iv) + "==", std::string(kSecret.ciphertext) + "=",
                              std::string(kSecret.mac) + "="};
  // The padding follows from the lengths: the 16-byte IV is 22 characters plus two signs, the
  // 14-byte ciphertext 19 plus one, the 32-byte MAC 43 plus one.
  EXPECT_EQ(decrypt_secret(key, "m.cross_signing.master", padded)->view(), kSecretPlain);
  EXPECT_TRUE(check_key(key, KeyCheck{kCheck.iv + "==", kCheck.mac + "="}));

  // The wrong key, the wrong name, a damaged ciphertext: all caught by the MAC.
  Bytes other = key;
  // One flipped bit in the last byte keeps the key's length valid, so the refusal has to come from
  // the MAC and not from a size check.
  other[31] ^= 1;
  EXPECT_FALSE(decrypt_secret(other, "m.cross_signing.master", kSecret));
  EXPECT_FALSE(decrypt_secret(key, "m.cross_signing.self_signing", kSecret));
  AesHmacSha2Encrypted damaged = kSecret;
  // 'M' and 'N' are neighbours in the base64 alphabet, so the text still decodes to 14 bytes and
  // only the first one changes, from 0x31 to 0x35.
  damaged.ciphertext[0] = damaged.ciphertext[0] == 'M' ? 'N' : 'M';
  EXPECT_FALSE(decrypt_secret(key, "m.cross_signing.master", damaged));
  auto wrong = check_key(other, kCheck);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("does not match"), std::string::npos);
  EXPECT_FALSE(decrypt_secret(Bytes(16), "m.cross_signing.master", kSecret));
}

TEST(SecretStorage, RoundTripJsonAndFreshIvs) {
  auto key = random_bytes(32);
  ASSERT_TRUE(key);
  auto e1 = encrypt_secret(*key, "m.megolm_backup.v1", "backup-key-base64");
  auto e2 = encrypt_secret(*key, "m.megolm_backup.v1", "backup-key-base64");
  ASSERT_TRUE(e1 && e2);
  // Key, name and plaintext are the same in both calls, so a repeated IV would repeat the CTR
  // keystream.
  EXPECT_NE(e1->iv, e2->iv);
  for (const auto& e : {*e1, *e2}) {
    auto iv = base64_decode(e.iv);
    ASSERT_EQ(iv->size(), 16u);
    // The IV is read as a big-endian 128-bit counter: byte 8 is the top of its lower half, and
    // 0x80 there is bit 63. The fixed vector has 7f at that place, the highest value allowed.
    EXPECT_EQ((*iv)[8] & 0x80, 0) << "bit 63 must be clear";
    EXPECT_EQ(e.iv.find('='), std::string::npos);
  }
  auto parsed = AesHmacSha2Encrypted::from_json(e1->to_json());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(decrypt_secret(*key, "m.megolm_backup.v1", *parsed)->view(), "backup-key-base64");
  // The object has no ciphertext, and parsing must fail rather than yield an empty secret.
  EXPECT_FALSE(AesHmacSha2Encrypted::from_json(nlohmann::json{{"iv", "x"}, {"mac", "y"}}));

  auto check = make_key_check(*key);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check_key(*key, *check));
}

TEST(SecretStorage, PassphraseDerivation) {
  auto k = derive_key_from_passphrase("password", "salt", 1);
  ASSERT_TRUE(k);
  ASSERT_EQ(k->size(), 32u);
  // PBKDF2-SHA512 truncated to 256 bits (first half of the 64-byte vector).
  EXPECT_EQ(base64_encode(*k), base64_encode(*pbkdf2_sha512("password", as_bytes("salt"), 1, 32)));
  // The limits are tried just outside the accepted range: zero iterations, one above the maximum,
  // and 255 bits, which is not a whole number of bytes.
  EXPECT_FALSE(derive_key_from_passphrase("password", "salt", 0));
  EXPECT_FALSE(derive_key_from_passphrase("password", "salt", kMaxPbkdf2Iterations + 1));
  EXPECT_FALSE(derive_key_from_passphrase("password", "salt", 1, 255));
}

// The low byte of i * 31 repeats every 256 bytes; mixing in i >> 8 makes neighbouring blocks
// differ. Byte 0 is 0x00 and byte 256 is 0x01, so swapped or repeated blocks show up in a
// comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31) ^ (i >> 8));
  return b;
}

TEST(Attachment, RoundTripJsonAndTamperDetection) {
  const Bytes plain = pattern(10'000);
  auto enc = encrypt_attachment(plain);
  ASSERT_TRUE(enc);
  // These names refer into enc, so enc has to outlive their use.
  auto& [ct, info] = *enc;
  EXPECT_EQ(ct.size(), plain.size());
  EXPECT_NE(ct, plain);
  EXPECT_EQ(Bytes(info.iv.begin() + 8, info.iv.end()), Bytes(8, 0));  // counter half starts at zero

  auto j = info.to_json("mxc://example.org/abc");
  EXPECT_EQ(j["v"], "v2");
  EXPECT_EQ(j["url"], "mxc://example.org/abc");
  EXPECT_EQ(j["key"]["kty"], "oct");
  EXPECT_EQ(j["key"]["alg"], "A256CTR");
  EXPECT_EQ(j["key"]["ext"], true);
  EXPECT_EQ(j["key"]["key_ops"], nlohmann::json({"encrypt", "decrypt"}));
  const std::string k = j["key"]["k"];
  EXPECT_EQ(k.find_first_of("+/="), std::string::npos);  // base64url, unpadded
  // The hash covers the ciphertext, which is why a receiver can check it before decrypting.
  EXPECT_EQ(j["hashes"]["sha256"], base64_encode(*sha256(ct)));

  auto parsed = EncryptedFileInfo::from_json(j);
  ASSERT_TRUE(parsed) << parsed.error().message;
  auto back = decrypt_attachment(ct, *parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), plain);

  Bytes tampered = ct;
  tampered[1234] ^= 0x40;
  auto refused = decrypt_attachment(tampered, *parsed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("SHA-256"), std::string::npos);

  // Streaming: nothing is decrypted before the hash checked out, nor after it failed.
  auto dec = AttachmentDecryptor::create(*parsed);
  ASSERT_TRUE(dec);
  EXPECT_FALSE(dec->update(tampered));
  // Hashing accepts any data; the verdict comes only from finish(), which compares the total with
  // the hash in the info.
  ASSERT_TRUE(dec->hash(tampered));
  EXPECT_FALSE(dec->finish());
  EXPECT_FALSE(dec->update(tampered));

  // Malformed "file" objects.
  auto without = [&](auto edit) {
    // Each edit works on a fresh copy of the valid object, so a case has exactly one defect and
    // cannot be refused because of an earlier one.
    auto copy = j;
    edit(copy);
    return EncryptedFileInfo::from_json(copy);
  };
  EXPECT_FALSE(without([](auto& c) { c["v"] = "v1"; }));
  EXPECT_FALSE(without([](auto& c) { c.erase("hashes"); }));
  EXPECT_FALSE(without([](auto& c) { c["key"]["alg"] = "A128CTR"; }));
  EXPECT_FALSE(without([](auto& c) { c["key"]["key_ops"] = {"encrypt"}; }));
  // "AAAA" is well-formed base64 for three bytes, so the length of the key is what gets tested
  // here, and that of the IV in the next case.
  EXPECT_FALSE(without([](auto& c) { c["key"]["k"] = "AAAA"; }));
  EXPECT_FALSE(without([](auto& c) { c["iv"] = "AAAA"; }));
}

TEST(Attachment, StreamingMatchesOneShotForAnyChunking) {
  const Bytes plain = pattern(1 << 20);
  auto enc = AttachmentEncryptor::create();
  ASSERT_TRUE(enc);
  Bytes ct(plain.size());
  std::size_t off = 0, step = 1;
  while (off < plain.size()) {
    // Steps run 1, 10, 37, 118, 361 and so on, putting the first chunk ends at offsets 1, 11, 48
    // and 166, both inside and on 16-byte blocks. The minimum cuts the twelfth and last chunk down
    // to 650036 bytes.
    std::size_t n = std::min(step, plain.size() - off);
    ASSERT_TRUE(enc->update(std::span(plain).subspan(off, n), std::span(ct).subspan(off, n)));
    off += n;
    step = step * 3 + 7;  // uneven sizes across block boundaries
  }
  auto info = enc->finish();
  ASSERT_TRUE(info);
  // finish() ends the encryptor: more data after it would not be covered by the hash already
  // handed out.
  EXPECT_FALSE(enc->finish());
  EXPECT_FALSE(enc->update(plain));

  // One-shot decryption of the streamed ciphertext, and streamed in-place decryption.
  auto whole = decrypt_attachment(ct, *info);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Bytes(whole->begin(), whole->end()), plain);
  auto dec = AttachmentDecryptor::create(*info);
  ASSERT_TRUE(dec);
  Bytes buf = ct;
  // Chunks of 65537 bytes start one byte further into an AES block each time. The 1 MiB buffer
  // takes 15 full chunks and a last one of 65521.
  auto chunks = [&](const std::function<void(std::span<uint8_t>)>& each) {
    for (std::size_t o = 0; o < buf.size(); o += 65'537)
      each(std::span(buf).subspan(o, std::min<std::size_t>(65'537, buf.size() - o)));
  };
  chunks([&](std::span<uint8_t> part) { ASSERT_TRUE(dec->hash(part)); });
  ASSERT_TRUE(dec->finish());
  EXPECT_FALSE(dec->hash(buf));
  // Decryption overwrites buf, so the whole hashing pass has to come first; input and output are
  // the same span.
  chunks([&](std::span<uint8_t> part) { ASSERT_TRUE(dec->update(part, part)); });
  EXPECT_EQ(buf, plain);
}

}  // namespace
}  // namespace mvx::matrix::crypto
