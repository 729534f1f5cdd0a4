// Known-answer tests of the symmetric primitives, Base64, canonical JSON and Ed25519 signing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/canonical_json.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/crypto/signing.h"

namespace mvx::matrix::crypto {
namespace {

// Holds each primitive to fixed answers and checks at the limits that bad input gives a result
// that tests false. Two helpers turn hexadecimal text into bytes and back, so that keys and
// digests can be written as they are published. The symmetric functions come first, with the
// streaming classes held to the answers of the one-shot calls. Base64 and canonical JSON follow,
// and the Ed25519 tests at the end rest on both: keys and signatures are base64 text, and what
// gets signed is the canonical form of an object.
Bytes hex(std::string_view h) {
  Bytes out;
  // Two digits make one byte, so "0a" gives 10. The test on i + 1 leaves out a single digit at the
  // end.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Takes any container whose elements convert to uint8_t, so fixed-size digests and byte vectors
// share it.
template <class C>
std::string to_hex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : c) {
    // The upper four bits come first: 0xfb gives digit 15 and then digit 11, "fb".
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

TEST(CryptoPrimitives, Sha256AndHmacMatchPublishedVectors) {
  EXPECT_EQ(to_hex(*sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(to_hex(*hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(to_hex(*hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // Feeding "a", nothing and "bc" has to give the digest of "abc": where the input is split does
  // not matter, and an empty update changes nothing.
  auto h = Sha256::create();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->update(as_bytes("a")));
  ASSERT_TRUE(h->update(as_bytes("")));
  ASSERT_TRUE(h->update(as_bytes("bc")));
  EXPECT_EQ(to_hex(*h->finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoPrimitives, HkdfMatchesRfc5869) {
  // Case 1, and case 3 (no salt, no info).
  auto okm1 = hkdf_sha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm1);
  EXPECT_EQ(to_hex(*okm1), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto okm3 = hkdf_sha256(Bytes(22, 0x0b), {}, {}, 42);
  ASSERT_TRUE(okm3);
  EXPECT_EQ(to_hex(*okm3), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An all-zero salt of hash length is the same as no salt.
  EXPECT_EQ(*hkdf_sha256(Bytes(22, 0x0b), Bytes(32, 0), {}, 42), *okm3);
  EXPECT_FALSE(hkdf_sha256(Bytes(22, 0x0b), {}, {}, 0));
  // HKDF counts its output blocks in one byte, so SHA-256 gives at most 255 blocks of 32 bytes,
  // 8160 in all. One byte more is refused, as is a length of zero above.
  EXPECT_FALSE(hkdf_sha256(Bytes(22, 0x0b), {}, {}, 255 * 32 + 1));
}

TEST(CryptoPrimitives, AesCtrMatchesNistAndStreamsAcrossChunks) {
  // NIST SP 800-38A F.5.5, CTR-AES256.Encrypt (the counter crosses a byte boundary in block 2).
  auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // The whole 16-byte block is one big-endian counter. For block 2 its end goes from feff to ff00,
  // so an implementation that raised just the last byte without a carry would fail from there on.
  auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto pt = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string expected =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  auto ct = aes256_ctr(key, iv, pt);
  ASSERT_TRUE(ct);
  EXPECT_EQ(to_hex(*ct), expected);
  // CTR mode XORs the data with a key stream, so the same call also decrypts.
  EXPECT_EQ(to_hex(*aes256_ctr(key, iv, *ct)), to_hex(pt));

  // Uneven chunks, in place, give the same stream.
  auto c = Aes256Ctr::create(key, iv);
  ASSERT_TRUE(c);
  Bytes buf = pt;
  std::size_t off = 0;
  // The chunks end at bytes 1, 16, 33, 33 and 64. That covers a stop inside a block, one on a
  // block boundary, a chunk that runs across blocks and an empty one, so the cipher has to
  // remember its place within a block.
  for (std::size_t n : {1u, 15u, 17u, 0u, 31u}) {
    // One span serves as input and output, so update() has to allow both to be the same memory.
    std::span<uint8_t> part(buf.data() + off, n);
    ASSERT_TRUE(c->update(part, part));
    off += n;
  }
  ASSERT_EQ(off, buf.size());
  EXPECT_EQ(to_hex(buf), expected);

  // The key has to be 32 bytes and the counter block 16. Shorter ones are refused, not filled up.
  EXPECT_FALSE(aes256_ctr(Bytes(31), iv, pt));
  EXPECT_FALSE(aes256_ctr(key, Bytes(12), pt));
}

TEST(CryptoPrimitives, Pbkdf2Sha512MatchesIndependentValues) {
  // Computed with Python's hashlib.pbkdf2_hmac("sha512", b"password", b"salt", c, 64).
  struct Case {
    uint32_t iterations;
    const char* expected;
  } cases[] = {
      {1, "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
      {2, "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
      {4096, "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84376060ecd532e039b742a239434af2d5"},
  };
  for (const auto& c : cases) {
    // 64 bytes is exactly one SHA-512 output, so a single PBKDF2 block is computed. One iteration
    // tests the bare HMAC, and two add the XOR of the rounds.
    auto dk = pbkdf2_sha512("password", as_bytes("salt"), c.iterations, 64);
    ASSERT_TRUE(dk) << c.iterations;
    EXPECT_EQ(to_hex(*dk), c.expected) << c.iterations;
  }
  // PBKDF2 is defined for a positive iteration count, so zero is an error.
  EXPECT_FALSE(pbkdf2_sha512("password", as_bytes("salt"), 0, 64));
}

TEST(CryptoPrimitives, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(constant_time_equal(hex("0102"), hex("0102")));
  EXPECT_FALSE(constant_time_equal(hex("0102"), hex("0103")));
  // Different lengths compare as unequal even where one value is the start of the other. Two empty
  // inputs are equal.
  EXPECT_FALSE(constant_time_equal(hex("0102"), hex("01")));
  EXPECT_TRUE(constant_time_equal({}, {}));
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two draws of 32 bytes agree by chance once in 2^256, so equal values would mean that the
  // generator repeats itself.
  EXPECT_NE(*a, *b);
}

TEST(CryptoBase64, UnpaddedOutputAndBothInputForms) {
  // The lengths 0 to 6 cover each remainder modulo 3. One byte left over takes two digits ("f" is
  // "Zg"), two bytes take three ("fo" is "Zm8"), and a full group of three needs no padding.
  struct Case {
    const char* plain;
    const char* unpadded;
    const char* padded;
  } cases[] = {{"", "", ""}, {"f", "Zg", "Zg=="}, {"fo", "Zm8", "Zm8="}, {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg", "Zm9vYg=="}, {"fooba", "Zm9vYmE", "Zm9vYmE="}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.unpadded);
    EXPECT_EQ(as_text(*base64_decode(c.unpadded)), c.plain);
    EXPECT_EQ(as_text(*base64_decode(c.padded)), c.plain);
  }
  // These 24 bits split into the six-bit values 62, 63, 63 and 62, the two values for which the
  // standard and URL alphabets have different characters.
  Bytes odd = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64_encode(odd), "+//+");
  EXPECT_EQ(base64url_encode(odd), "-__-");
  // The URL decoder accepts both alphabets, while the plain one refuses "-__-" in the list below.
  for (const char* url : {"-__-", "+//+"}) {
    auto d = base64url_decode_secret(url);
    ASSERT_TRUE(d) << url;
    EXPECT_EQ(Bytes(d->begin(), d->end()), odd) << url;
  }
  // In order: a lone digit, which is too short for a byte; padding after a full group; too much
  // padding; a space; a foreign character; the URL alphabet; and padding between digits.
  for (const char* bad : {"Z", "Zm9v=", "Zg===", "Zm 9v", "Zm9v!", "-__-", "Z=g="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(CanonicalJson, AppendixExamples) {
  // Keys are sorted by code point, so 日 (U+65E5) comes before 本 (U+672C), and nested objects are
  // sorted as well.
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"{}", "{}"},
      {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
      {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
      {R"({"b":"2","a":"1"})", R"({"a":"1","b":"2"})"},
      {R"({"auth": {"success": true, "mxid": "@john.doe:example.com", "profile": {"display_name": "John Doe",
          "three_pids": [{"medium": "email", "address": "john.doe@example.org"},
                         {"medium": "msisdn", "address": "123456789"}]}}})",
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {R"({"a": "日本語"})", R"({"a":"日本語"})"},
      {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
      {R"({"a": "\u65E5"})", R"({"a":"日"})"},
      {R"({"a": null})", R"({"a":null})"},
      {R"({"a": -0, "b": 1e10})", R"({"a":0,"b":10000000000})"},
      // Escapes: only the mandatory ones, control characters as lowercase \u00XX, no "\/".
      {R"({"s": "q\"b\\n\n\t\u0001\u001f/\u007f"})", "{\"s\":\"q\\\"b\\\\n\\n\\t\\u0001\\u001f/\x7f\"}"},
      {R"({"big": 9007199254740991, "neg": -9007199254740991, "arr": [3, 1, {"z": [], "y": {}}]})",
       R"({"arr":[3,1,{"y":{},"z":[]}],"big":9007199254740991,"neg":-9007199254740991})"},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(c.input);
    auto out = canonical_json(j);
    ASSERT_TRUE(out) << c.input << ": " << out.error().message;
    EXPECT_EQ(*out, c.canonical) << c.input;
  }
}

TEST(CanonicalJson, RejectsWhatHasNoCanonicalForm) {
  // Integers may go up to 2^53 - 1 = 9007199254740991 on either side of zero. The list takes the
  // first value beyond on both sides, the largest unsigned 64-bit number, a fraction, and a whole
  // number that is far too large.
  for (const char* bad : {R"({"a": 1.5})", R"({"a": 9007199254740992})", R"({"a": -9007199254740992})",
                          R"({"a": 18446744073709551615})", R"({"a": 1e300})"})
    EXPECT_FALSE(canonical_json(nlohmann::json::parse(bad))) << bad;
  // These values are built directly because the JSON parser would refuse broken UTF-8 before
  // canonical_json() could see it. Both object keys and string values are tried.
  EXPECT_FALSE(canonical_json(nlohmann::json{{"a", std::string("\xff\xfe")}}));
  EXPECT_FALSE(canonical_json(nlohmann::json{{std::string("\xc0\x80"), 1}}));  // overlong
  EXPECT_FALSE(canonical_json(nlohmann::json{{"a", std::string("\xed\xa0\x80")}}));  // surrogate
  EXPECT_FALSE(canonical_json(nlohmann::json{{"a", std::string("\xe6\x97")}}));  // truncated
  // A binary value has no JSON text form and can come only from code, not from parsed text.
  EXPECT_FALSE(canonical_json(nlohmann::json::binary({1, 2})));
}

// 32 bytes take 43 base64 digits without padding: 42 digits hold 252 bits and the last one holds
// the other four, which leaves two bits spare.
constexpr const char* kSeed = "YJDBA9Xnr2sVqXD9Vj7XVUnmFZcZrlw8Md7kMW+3XA1";
// Public key of that seed and the signature of {"one":1,"two":"Two"} were computed with
// Python's cryptography package; the signature of {} is the published one.
constexpr const char* kSeedPublic = "XGX0JRS2Af3be3knz2fBiRbApjm2Dh61gXDJA8kcJNI";
constexpr const char* kSigEmpty = "K8280/U9SSy9IVtjBuVeLr+HpOB4BQFWbg+UZaADMtTdGYI7Geitb76LTrr5QV/7Xg4ahLwYGYZzuHGZKM5ZAQ";
constexpr const char* kSigOneTwo = "KqmLSbO39/Bzb0QIYE82zqLwsA+PDzYIpIRA2sRQ4sL53+sN6/fpNSoqE7BP7vBZhG6kYdD13EIMJpvhJI+6Bw";

TEST(Ed25519, SigningVectorOfTheAppendix) {
  auto key = Ed25519SecretKey::from_base64(kSeed);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->public_key(), kSeedPublic);
  // The published seed text has non-zero spare bits in its last digit (decoders ignore them),
  // so the re-encoded text differs in that digit but names the same key.
  EXPECT_EQ(Ed25519SecretKey::from_base64(key->seed_base64().view())->public_key(), kSeedPublic);

  // The canonical form of an empty object is "{}", so this has to give the same signature that
  // ed25519_verify() checks against that plain text below.
  auto signed_empty = sign_json(nlohmann::json::object(), "domain", "ed25519:1", *key);
  ASSERT_TRUE(signed_empty);
  // Comparing the whole object also shows that nothing but "signatures" was added.
  EXPECT_EQ(*signed_empty, nlohmann::json::parse(std::string(R"({"signatures":{"domain":{"ed25519:1":")") + kSigEmpty + "\"}}}"));

  auto signed_obj = sign_json(nlohmann::json{{"one", 1}, {"two", "Two"}}, "domain", "ed25519:1", *key);
  ASSERT_TRUE(signed_obj);
  EXPECT_EQ((*signed_obj)["signatures"]["domain"]["ed25519:1"], kSigOneTwo);
  EXPECT_TRUE(ed25519_verify(kSeedPublic, "{}", kSigEmpty));
  EXPECT_TRUE(ed25519_verify(kSeedPublic, R"({"one":1,"two":"Two"})", kSigOneTwo));
}

TEST(Ed25519, VerifyJsonIgnoresUnsignedAndDetectsChanges) {
  auto key = Ed25519SecretKey::from_base64(kSeed);
  ASSERT_TRUE(key);
  nlohmann::json obj = {{"one", 1}, {"two", "Two"}, {"unsigned", {{"age", 5}}}};
  // Without "unsigned" the text to sign is {"one":1,"two":"Two"}, the same as in the vector above,
  // so the known signature applies here too.
  auto s = sign_json(obj, "@u:x", "ed25519:DEV", *key);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["signatures"]["@u:x"]["ed25519:DEV"], kSigOneTwo);  // "unsigned" is not signed
  // What is left out of the signed text is still kept in the result.
  EXPECT_EQ((*s)["unsigned"]["age"], 5);

  // A second signature by another user keeps the first.
  auto other = Ed25519SecretKey::generate();
  ASSERT_TRUE(other);
  // The input already holds a signature. Both check out afterwards, so "signatures" has to stay
  // outside the signed text as well.
  auto s2 = sign_json(*s, "@v:x", "ed25519:OTHER", *other);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(verify_json(*s2, "@u:x", "ed25519:DEV", kSeedPublic));
  EXPECT_TRUE(verify_json(*s2, "@v:x", "ed25519:OTHER", other->public_key()));

  // Works on a copy, so that s2 stays intact for the checks further down. Changing "age" from 5 to
  // 99 does no harm, while changing "two" breaks the signature.
  auto changed = *s2;
  changed["unsigned"]["age"] = 99;
  EXPECT_TRUE(verify_json(changed, "@u:x", "ed25519:DEV", kSeedPublic));
  changed["two"] = "Three";
  EXPECT_FALSE(verify_json(changed, "@u:x", "ed25519:DEV", kSeedPublic));
  // Three ways to fail: another key, a key id that this user has not signed with, and a user who
  // has not signed at all.
  EXPECT_FALSE(verify_json(*s2, "@u:x", "ed25519:DEV", other->public_key()));
  EXPECT_FALSE(verify_json(*s2, "@u:x", "ed25519:MISSING", kSeedPublic));
  EXPECT_FALSE(verify_json(*s2, "@w:x", "ed25519:DEV", kSeedPublic));

  // A key that cannot be decoded gives an error that names the public key, so a caller can tell it
  // from a signature that does not match.
  auto bad_key = ed25519_verify("not base64!", "{}", kSigEmpty);
  ASSERT_FALSE(bad_key);
  EXPECT_NE(bad_key.error().message.find("public key"), std::string::npos);
  // "AAAA" decodes to three bytes, while an Ed25519 signature has 64.
  EXPECT_FALSE(ed25519_verify(kSeedPublic, "{}", "AAAA"));
  // A seed has to be exactly 32 bytes.
  EXPECT_FALSE(Ed25519SecretKey::from_seed(Bytes(31)));
}

}  // namespace
}  // namespace mvx::matrix::crypto
