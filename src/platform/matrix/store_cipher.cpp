/*
 * Encrypts store values with libsodium's XChaCha20-Poly1305 under two levels of keys. A random
 * data key seals the values, and the caller's store key seals only that data key, giving the row
 * that create() returns and unwrap() opens again. Both levels share seal_with and open_with and
 * differ in key and associated data.
 */
#include "platform/matrix/store_cipher.h"

#include <sodium.h>

#include <cstring>
#include <string>

namespace mvx::matrix {

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::string_view kWrapAd = "mvx.matrix.store.cipher.v1";

// The NUL bytes keep table and key apart: without them, "ab" with "c" and "a" with "bc" would give
// the same text.
std::string value_ad(std::string_view table, std::string_view row_key) {
  std::string ad = "mvx.matrix.store.v1";
  ad += '\0';
  ad += table;
  ad += '\0';
  ad += row_key;
  return ad;
}

Bytes seal_with(const uint8_t* key, std::string_view ad, std::span<const uint8_t> plain) {
  // Layout: version byte, 24-byte nonce, ciphertext, 16-byte tag. A 5-byte value takes 1 + 24 + 5
  // + 16 = 46 bytes.
  Bytes out(1 + kNonce + plain.size() + kTag);
  out[0] = kVersion;
  // One key seals many values, so each call needs a fresh nonce; the 24-byte size makes random
  // ones practical.
  randombytes_buf(out.data() + 1, kNonce);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonce, &written, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                             nullptr, out.data() + 1, key);
  out.resize(1 + kNonce + written);
  return out;
}

bool open_with(const uint8_t* key, std::string_view ad, std::span<const uint8_t> sealed, Bytes& plain) {
  // The length check also keeps the subtraction below from wrapping; exactly 41 bytes is a valid
  // empty value.
  if (sealed.size() < 1 + kNonce + kTag || sealed[0] != kVersion) return false;
  plain.resize(sealed.size() - 1 - kNonce - kTag);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &written, nullptr, sealed.data() + 1 + kNonce, sealed.size() - 1 - kNonce,
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), sealed.data() + 1, key);
  if (rc != 0) {
    plain.clear();
    return false;
  }
  plain.resize(written);
  return true;
}

}  // namespace

Status ensure_sodium() {
  // Runs once, even with several threads calling; a failure is remembered until the process ends.
  static const int rc = sodium_init();  // 0: initialised now, 1: already; -1: failed
  if (rc < 0) return Error(ErrorKind::Generic, "libsodium could not be initialised");
  return ok_status();
}

Result<std::pair<StoreCipher, Bytes>> StoreCipher::create(const StoreKey& store_key) {
  MVX_TRY(ensure_sodium());
  StoreCipher c;
  crypto_aead_xchacha20poly1305_ietf_keygen(c.m_key.data());
  Bytes row = seal_with(store_key.data(), kWrapAd, c.m_key);
  return std::pair<StoreCipher, Bytes>(std::move(c), std::move(row));
}

Result<StoreCipher> StoreCipher::unwrap(const StoreKey& store_key, std::span<const uint8_t> cipher_row) {
  MVX_TRY(ensure_sodium());
  Bytes key;
  // The length check guards the fixed 32-byte copy below.
  if (!open_with(store_key.data(), kWrapAd, cipher_row, key) || key.size() != 32) {
    sodium_memzero(key.data(), key.size());
    return Error(ErrorKind::Generic, "the store key does not match the matrix store (its cipher row does not open)");
  }
  StoreCipher c;
  std::memcpy(c.m_key.data(), key.data(), 32);
  sodium_memzero(key.data(), key.size());
  return c;
}

// Moving wipes the source, so the data key is not left behind in it.
StoreCipher::StoreCipher(StoreCipher&& o) noexcept : m_key(o.m_key) { sodium_memzero(o.m_key.data(), o.m_key.size()); }

StoreCipher& StoreCipher::operator=(StoreCipher&& o) noexcept {
  if (this != &o) {
    m_key = o.m_key;
    sodium_memzero(o.m_key.data(), o.m_key.size());
  }
  return *this;
}

StoreCipher::~StoreCipher() { sodium_memzero(m_key.data(), m_key.size()); }

Bytes StoreCipher::seal(std::string_view table, std::string_view row_key, std::span<const uint8_t> plain) const {
  return seal_with(m_key.data(), value_ad(table, row_key), plain);
}

Result<Bytes> StoreCipher::open(std::string_view table, std::string_view row_key,
                                std::span<const uint8_t> sealed) const {
  Bytes plain;
  if (!open_with(m_key.data(), value_ad(table, row_key), sealed, plain))
    return Error(ErrorKind::Generic, "a value of the matrix store does not decrypt (damaged or moved)");
  return plain;
}

}  // namespace mvx::matrix
