/*
 * Encrypts and decrypts media with AES-256-CTR, tied to a SHA-256 over the ciphertext. On the way
 * out, each chunk is encrypted and its result hashed, and finish() hands over key, IV and digest
 * as an EncryptedFileInfo, which converts to and from JSON. On the way in, the streaming decryptor
 * keeps cipher and hash apart: hash() feeds only the digest, and update() stays closed until
 * finish() has found a match. The whole-buffer functions keep the same order in a single call.
 */
#include "platform/matrix/crypto/attachment.h"

#include <algorithm>
#include <array>

#include "platform/matrix/crypto/base64.h"

namespace mvx::matrix::crypto {

// The key is written as base64url, as JSON Web Keys require, but the IV and hash go through
// base64_encode; from_json() has to mirror that split.
nlohmann::json EncryptedFileInfo::to_json(std::string_view url) const {
  auto k = base64url_encode_secret(key);
  return {
      {"v", "v2"},
      {"url", url},
      {"key",
       {{"kty", "oct"}, {"key_ops", {"encrypt", "decrypt"}}, {"alg", "A256CTR"}, {"k", k.view()}, {"ext", true}}},
      {"iv", base64_encode(iv)},
      {"hashes", {{"sha256", base64_encode(sha256)}}},
  };
}

Result<EncryptedFileInfo> EncryptedFileInfo::from_json(const nlohmann::json& file) {
  // Gives null both for a missing member and for one that is not a string. The pointer refers into
  // the JSON, so it is good only while that object lives.
  auto str = [&](const nlohmann::json& obj, const char* name) -> const std::string* {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (!file.is_object()) return make_error("encrypted file: not an object");
  const std::string* v = str(file, "v");
  if (v == nullptr || *v != "v2") return make_error("encrypted file: unsupported version (only \"v2\" is accepted)");
  auto key_it = file.find("key");
  if (key_it == file.end() || !key_it->is_object()) return make_error("encrypted file: missing \"key\"");
  const auto& jwk = *key_it;
  const std::string* kty = str(jwk, "kty");
  const std::string* alg = str(jwk, "alg");
  const std::string* k = str(jwk, "k");
  if (kty == nullptr || *kty != "oct" || alg == nullptr || *alg != "A256CTR" || k == nullptr)
    return make_error("encrypted file: the key is not an A256CTR JSON Web Key");
  auto ops = jwk.find("key_ops");
  // "decrypt" must be among the listed operations: ["encrypt"] alone is refused, and other entries
  // beside it do no harm.
  if (ops == jwk.end() || !ops->is_array() ||
      std::find(ops->begin(), ops->end(), nlohmann::json("decrypt")) == ops->end())
    return make_error("encrypted file: the key may not be used for decryption");

  EncryptedFileInfo info;
  auto key = base64url_decode_secret(*k);
  if (!key || key->size() != 32) return make_error("encrypted file: invalid key");
  info.key = std::move(*key);
  const std::string* iv = str(file, "iv");
  // A missing iv is turned into a failed Result, so absent, undecodable and wrongly sized values
  // all meet the one check below, whose message replaces the placeholder error. The hash is
  // handled the same way.
  auto iv_bytes = iv != nullptr ? base64_decode(*iv) : Result<Bytes>(make_error(""));
  if (!iv_bytes || iv_bytes->size() != 16) return make_error("encrypted file: invalid iv");
  info.iv = std::move(*iv_bytes);
  auto hashes = file.find("hashes");
  const std::string* sha = hashes != file.end() && hashes->is_object() ? str(*hashes, "sha256") : nullptr;
  auto sha_bytes = sha != nullptr ? base64_decode(*sha) : Result<Bytes>(make_error(""));
  if (!sha_bytes || sha_bytes->size() != 32) return make_error("encrypted file: missing or invalid SHA-256 hash");
  // The length check above guarantees that the copy fits the fixed-size digest.
  std::copy(sha_bytes->begin(), sha_bytes->end(), info.sha256.begin());
  return info;
}

// ---------------------------------------------------------------------------------------------

Result<AttachmentEncryptor> AttachmentEncryptor::create() {
  auto key = MVX_TRY(random_bytes(32));
  Bytes iv(16, 0);
  // Each 16-byte block advances the counter by one, so byte 40 is encrypted with counter 2 (40 /
  // 16). Starting from zero leaves the full 64 bits before a carry could reach the random half.
  MVX_TRY(fill_random(std::span<uint8_t>(iv).first(8)));  // the counter half stays zero
  auto ctr = MVX_TRY(Aes256Ctr::create(key, iv));
  auto hash = MVX_TRY(Sha256::create());
  return AttachmentEncryptor(std::move(ctr), std::move(hash), std::move(key), std::move(iv));
}

Status AttachmentEncryptor::update(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (m_done) return make_error("the attachment encryptor is already finished");
  MVX_TRY(m_ctr.update(in, out));
  // Hashes the output, since the digest covers ciphertext. Encryption has to come first, also
  // because in and out may be the same buffer.
  return m_hash.update(out.first(in.size()));
}

Result<Bytes> AttachmentEncryptor::update(std::span<const uint8_t> in) {
  Bytes out(in.size());
  MVX_TRY(update(in, out));
  return out;
}

Result<EncryptedFileInfo> AttachmentEncryptor::finish() {
  if (m_done) return make_error("the attachment encryptor is already finished");
  // Set before the hash is finished, so even a failed finish() leaves the encryptor spent. The key
  // and IV are moved out below and could not be handed over twice.
  m_done = true;
  auto digest = MVX_TRY(m_hash.finish());
  return EncryptedFileInfo{std::move(m_key), std::move(m_iv), digest};
}

Result<AttachmentDecryptor> AttachmentDecryptor::create(const EncryptedFileInfo& info) {
  auto ctr = MVX_TRY(Aes256Ctr::create(info.key, info.iv));
  auto hash = MVX_TRY(Sha256::create());
  return AttachmentDecryptor(std::move(ctr), std::move(hash), info.sha256);
}

Status AttachmentDecryptor::hash(std::span<const uint8_t> ciphertext) {
  if (m_hashed) return make_error("the attachment decryptor is already finished");
  return m_hash.update(ciphertext);
}

Status AttachmentDecryptor::update(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // Tests m_verified rather than m_hashed: after a mismatch m_hashed is true too, yet decryption
  // must stay refused. The hashing pass never touches m_ctr, so the second pass starts at the
  // first block.
  if (!m_verified) return make_error("the attachment's hash has not been checked");
  if (out.size() != in.size()) return make_error("the attachment decryptor needs an output as long as its input");
  return m_ctr.update(in, out);
}

Result<SecretBytes> AttachmentDecryptor::update(std::span<const uint8_t> in) {
  SecretBytes out(in.size());
  MVX_TRY(update(in, out));
  return out;
}

Status AttachmentDecryptor::finish() {
  if (m_hashed) return make_error("the attachment decryptor is already finished");
  // Closes the hash whatever the outcome, so a failed check cannot be retried on this object; a
  // new decryptor is needed.
  m_hashed = true;
  auto digest = MVX_TRY(m_hash.finish());
  if (!constant_time_equal(digest, m_expected))
    return make_error("the attachment is damaged or was tampered with (SHA-256 mismatch)");
  m_verified = true;
  return ok_status();
}

// Runs the whole buffer as one chunk. CTR mode adds no padding, so 5 bytes of plaintext give 5
// bytes of ciphertext.
Result<std::pair<Bytes, EncryptedFileInfo>> encrypt_attachment(std::span<const uint8_t> plaintext) {
  auto enc = MVX_TRY(AttachmentEncryptor::create());
  auto ct = MVX_TRY(enc.update(plaintext));
  auto info = MVX_TRY(enc.finish());
  return std::pair{std::move(ct), std::move(info)};
}

// With all the ciphertext in memory, one call can hash it, compare, and only then decrypt, so the
// two-pass decryptor is not needed.
Result<SecretBytes> decrypt_attachment(std::span<const uint8_t> ciphertext, const EncryptedFileInfo& info) {
  auto digest = MVX_TRY(sha256(ciphertext));
  if (!constant_time_equal(digest, info.sha256))
    return make_error("the attachment is damaged or was tampered with (SHA-256 mismatch)");
  return aes256_ctr(info.key, info.iv, ciphertext);
}

}  // namespace mvx::matrix::crypto
