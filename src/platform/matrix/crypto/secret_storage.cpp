/*
 * Encrypts and decrypts named secrets under one 32-byte key, and tests whether a key is the right
 * one. Both directions go through derive(), which makes a separate AES key and MAC key for each
 * name. Encryption applies AES-CTR and then takes the MAC over the ciphertext; decryption
 * recomputes that MAC and stops on a mismatch before it decrypts. The key check reuses the same
 * steps on a fixed plaintext, so only the iv and MAC need storing.
 */
#include "platform/matrix/crypto/secret_storage.h"

#include <array>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/primitives.h"

namespace mvx::matrix::crypto {
namespace {

struct DerivedKeys {
  SecretBytes aes;
  SecretBytes mac;
};

Result<DerivedKeys> derive(std::span<const uint8_t> key, std::string_view name) {
  if (key.size() != 32) return make_error("a secret storage key must be 32 bytes");
  static const std::array<uint8_t, 32> kZeroSalt{};
  // The name enters the derivation, so a ciphertext stored under another secret's name gets
  // different keys and fails its MAC check.
  auto okm = MVX_TRY(hkdf_sha256(key, kZeroSalt, as_bytes(name), 64));
  return DerivedKeys{SecretBytes(okm.begin(), okm.begin() + 32), SecretBytes(okm.begin() + 32, okm.end())};
}

Result<AesHmacSha2Encrypted> encrypt_with_iv(std::span<const uint8_t> key, std::string_view name,
                                             std::span<const uint8_t> plaintext, std::span<const uint8_t> iv) {
  auto keys = MVX_TRY(derive(key, name));
  auto ct = MVX_TRY(aes256_ctr(keys.aes, iv, plaintext));
  auto mac = MVX_TRY(hmac_sha256(keys.mac, ct));
  return AesHmacSha2Encrypted{base64_encode(iv), base64_encode(ct), base64_encode(mac)};
}

Result<std::array<uint8_t, 16>> fresh_iv() {
  std::array<uint8_t, 16> iv{};
  MVX_TRY(fill_random(iv));
  // Byte 8 starts the low half of the big-endian counter block. With its top bit clear, that half
  // starts below 2^63 and has at least 2^63 blocks to go before it overflows.
  iv[8] &= 0x7f;  // bit 63 cleared: the low 64-bit counter cannot wrap into the nonce half
  return iv;
}

}  // namespace

nlohmann::json AesHmacSha2Encrypted::to_json() const {
  return {{"iv", iv}, {"ciphertext", ciphertext}, {"mac", mac}};
}

Result<AesHmacSha2Encrypted> AesHmacSha2Encrypted::from_json(const nlohmann::json& j) {
  if (!j.is_object()) return make_error("encrypted secret: not an object");
  AesHmacSha2Encrypted out;
  // The first entry spells out std::pair to fix the element type of the list. Only presence and
  // string type are checked here; bad base64 surfaces in decrypt_secret().
  for (auto [field, name] : {std::pair{&out.iv, "iv"}, {&out.ciphertext, "ciphertext"}, {&out.mac, "mac"}}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return make_error(std::string("encrypted secret: missing \"") + name + "\"");
    *field = it->get<std::string>();
  }
  return out;
}

Result<AesHmacSha2Encrypted> encrypt_secret(std::span<const uint8_t> key, std::string_view name,
                                            std::string_view secret) {
  auto iv = MVX_TRY(fresh_iv());
  return encrypt_with_iv(key, name, as_bytes(secret), iv);
}

Result<SecretString> decrypt_secret(std::span<const uint8_t> key, std::string_view name,
                                    const AesHmacSha2Encrypted& encrypted) {
  auto iv = base64_decode(encrypted.iv);
  if (!iv || iv->size() != 16) return make_error("encrypted secret: invalid iv");
  auto ct = base64_decode(encrypted.ciphertext);
  if (!ct) return make_error("encrypted secret: invalid ciphertext");
  auto mac = base64_decode(encrypted.mac);
  if (!mac) return make_error("encrypted secret: invalid mac");
  auto keys = MVX_TRY(derive(key, name));
  auto expected = MVX_TRY(hmac_sha256(keys.mac, *ct));
  // No separate length check on the decoded MAC is needed, because a length other than 32 compares
  // as unequal.
  if (!constant_time_equal(expected, *mac))
    return make_error("the secret cannot be decrypted: wrong key or damaged data (MAC mismatch)");
  auto pt = MVX_TRY(aes256_ctr(keys.aes, *iv, *ct));
  // as_text() is only a view into pt, so the text is copied into the SecretString before pt is
  // wiped.
  return SecretString(as_text(pt));
}

Result<KeyCheck> make_key_check(std::span<const uint8_t> key) {
  auto iv = MVX_TRY(fresh_iv());
  static const std::array<uint8_t, 32> kZeros{};
  auto enc = MVX_TRY(encrypt_with_iv(key, "", kZeros, iv));
  // The ciphertext is dropped, since check_key() can rebuild it from the key and the iv.
  return KeyCheck{std::move(enc.iv), std::move(enc.mac)};
}

Status check_key(std::span<const uint8_t> key, const KeyCheck& description) {
  auto iv = base64_decode(description.iv);
  if (!iv || iv->size() != 16) return make_error("the key description has an invalid iv");
  auto mac = base64_decode(description.mac);
  if (!mac) return make_error("the key description has an invalid mac");
  static const std::array<uint8_t, 32> kZeros{};
  auto keys = MVX_TRY(derive(key, ""));
  auto ct = MVX_TRY(aes256_ctr(keys.aes, *iv, kZeros));
  auto expected = MVX_TRY(hmac_sha256(keys.mac, ct));
  if (!constant_time_equal(expected, *mac)) return make_error("the key does not match the secret storage key description");
  return ok_status();
}

Result<SecretBytes> derive_key_from_passphrase(std::string_view passphrase, std::string_view salt,
                                               uint32_t iterations, uint32_t bits) {
  if (iterations == 0 || iterations > kMaxPbkdf2Iterations)
    return make_error("the passphrase key description asks for an unreasonable iteration count");
  // Whole bytes only, up to 64: 256 bits give 32 bytes, while 260 is refused. Other sizes pass
  // here, but derive() accepts only 32-byte keys.
  if (bits == 0 || bits % 8 != 0 || bits > 512) return make_error("the passphrase key description asks for an invalid key size");
  return pbkdf2_sha512(passphrase, as_bytes(salt), iterations, bits / 8);
}

}  // namespace mvx::matrix::crypto
