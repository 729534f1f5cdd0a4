/*
 * Encrypts room-key backups to a public key and decrypts them with the matching private key. The
 * decrypting side owns a library handle, made from a fresh or a given private key, and caches its
 * public key as text. The encrypting side holds no handle, only that text, and passes it to the
 * library with each message. The three parts of a message travel as separate strings from one side
 * to the other.
 */
#include "platform/matrix/crypto/pk_encryption.h"

#include <utility>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/vz_call.h"

namespace mvx::matrix::crypto {

using detail::u8;
using detail::VzOut;

namespace {
VzPkDecryption* pk_raw(auto* h) { return reinterpret_cast<VzPkDecryption*>(h); }
}  // namespace

Result<PkDecryption> PkDecryption::adopt(Handle* h) {
  // Own the handle first, so that a failure below frees it.
  PkDecryption p(h);
  VzOut pub, err;
  if (vz_pk_decryption_public_key(pk_raw(h), pub.out(), err.out()) != 0) return detail::vz_error(err);
  p.m_public_key = pub.str();
  return p;
}

Result<PkDecryption> PkDecryption::generate() {
  VzPkDecryption* p = nullptr;
  VzOut err;
  if (vz_pk_decryption_new(&p, err.out()) != 0) return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(p));
}

Result<PkDecryption> PkDecryption::from_private_key(std::span<const uint8_t> private_key) {
  // The library gets only a pointer and no length, so a shorter key would make it read past the
  // end.
  if (private_key.size() != 32) return make_error("a backup private key must be 32 bytes");
  VzPkDecryption* p = nullptr;
  VzOut err;
  if (vz_pk_decryption_from_private_key(private_key.data(), &p, err.out()) != 0) return detail::vz_error(err);
  return adopt(reinterpret_cast<Handle*>(p));
}

PkDecryption::PkDecryption(PkDecryption&& o) noexcept
    : m_h(std::exchange(o.m_h, nullptr)), m_public_key(std::move(o.m_public_key)) {}

PkDecryption& PkDecryption::operator=(PkDecryption&& o) noexcept {
  if (this != &o) {
    // The handle held so far must go before it is replaced; its private key goes with it.
    vz_pk_decryption_free(pk_raw(m_h));
    m_h = std::exchange(o.m_h, nullptr);
    m_public_key = std::move(o.m_public_key);
  }
  return *this;
}

PkDecryption::~PkDecryption() { vz_pk_decryption_free(pk_raw(m_h)); }

Result<SecretBytes> PkDecryption::private_key() const {
  if (m_h == nullptr) return make_error("the backup key was moved from");
  VzOut out, err;
  if (vz_pk_decryption_private_key(pk_raw(m_h), out.out(), err.out()) != 0) return detail::vz_error(err);
  return out.secret();
}

Result<SecretBytes> PkDecryption::decrypt(const PkMessage& m) const {
  if (m_h == nullptr) return make_error("the backup key was moved from");
  VzOut pt, err;
  // The order here is ephemeral key, MAC, ciphertext, unlike the fields of PkMessage; all are
  // strings, so the compiler would not notice a swap.
  if (vz_pk_decrypt(pk_raw(m_h), u8(m.ephemeral), m.ephemeral.size(), u8(m.mac), m.mac.size(), u8(m.ciphertext),
                    m.ciphertext.size(), pt.out(), err.out()) != 0)
    return detail::vz_error(err);
  return pt.secret();
}

Result<PkEncryption> PkEncryption::from_public_key(std::string_view public_key) {
  // Decoded only to check it: 43 unpadded digits give 10 * 3 + 2 = 32 bytes. The text is then
  // stored as it came, padded or not.
  auto raw_key = base64_decode(public_key);
  if (!raw_key || raw_key->size() != 32) return make_error("invalid backup public key");
  return PkEncryption(std::string(public_key));
}

Result<PkMessage> PkEncryption::encrypt(std::span<const uint8_t> plaintext) const {
  VzOut ct, mac, eph, err;
  if (vz_pk_encrypt(u8(m_public_key), m_public_key.size(), plaintext.data(), plaintext.size(), ct.out(), mac.out(),
                    eph.out(), err.out()) != 0)
    return detail::vz_error(err);
  // Positional initialisation: the order must follow the fields of PkMessage.
  return PkMessage{ct.str(), mac.str(), eph.str()};
}

}  // namespace mvx::matrix::crypto
