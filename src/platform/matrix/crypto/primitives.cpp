/*
 * Provides the hashing, key derivation, random and AES-CTR building blocks on top of OpenSSL. Free
 * functions do a whole job in one call, while Aes256Ctr and Sha256 keep an OpenSSL context so that
 * data can be fed in pieces. OpenSSL failures become errors in a Result or Status, and derived
 * keys and random bytes are returned in SecretBytes. The streaming classes are move-only owners of
 * a State; create() must succeed first, and a moved-from object answers with an error.
 */
#include "platform/matrix/crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace mvx::matrix::crypto {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

namespace {

// OSSL_PARAM wants non-const pointers even for inputs it only reads.
void* mut(const void* p) { return const_cast<void*>(p); }

// Frees both objects on every way out of hkdf_sha256(). OpenSSL's free functions accept null, so a
// half-filled KdfCtx is fine.
struct KdfCtx {
  EVP_KDF* kdf = nullptr;
  EVP_KDF_CTX* ctx = nullptr;
  ~KdfCtx() {
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
  }
};

}  // namespace

Result<Digest32> sha256(std::span<const uint8_t> data) {
  Digest32 out{};
  unsigned int len = 0;
  // The length check makes sure the whole array was written before it is handed out.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    return make_error("SHA-256 failed");
  return out;
}

Result<Digest32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return make_error("HMAC-SHA256 is not available");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so this one can go at once, before any
  // early return.
  EVP_MAC_free(mac);
  if (ctx == nullptr) return make_error("HMAC-SHA256 failed");
  // A writable array, because the parameter constructor takes a char*. The length 0 passed with it
  // means that OpenSSL measures the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  Digest32 out{};
  std::size_t len = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmpty = 0;
  // A null key would tell OpenSSL that no key is being set. The length passed stays 0, so the byte
  // at kEmpty is not used.
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  bool ok = EVP_MAC_init(ctx, k, key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  // Freed before ok is tested, so that success and failure both release it.
  EVP_MAC_CTX_free(ctx);
  if (!ok) return make_error("HMAC-SHA256 failed");
  return out;
}

Result<SecretBytes> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                std::span<const uint8_t> info, std::size_t length) {
  // HKDF numbers its output blocks with one byte, starting at 1, so SHA-256 can give at most 255 *
  // 32 = 8160 bytes.
  if (length == 0 || length > 255 * 32) return make_error("HKDF-SHA256: invalid output length");
  KdfCtx k;
  k.kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (k.kdf == nullptr) return make_error("HKDF-SHA256 is not available");
  k.ctx = EVP_KDF_CTX_new(k.kdf);
  if (k.ctx == nullptr) return make_error("HKDF-SHA256 failed");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker, which is the most this function adds;
  // another parameter needs a larger array. The entries only point at their data, which must stay
  // alive until EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  static const uint8_t kEmpty = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(ikm.empty() ? &kEmpty : ikm.data()), ikm.size());
  // An absent salt is the same as a salt of HashLen zero bytes; OpenSSL handles both.
  if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt.data()), salt.size());
  if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(k.ctx, out.data(), out.size(), params) != 1) return make_error("HKDF-SHA256 failed");
  return out;
}

Result<SecretBytes> pbkdf2_sha512(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                                  std::size_t length) {
  // OpenSSL takes the count and the lengths as int, so the limits here keep the casts below from
  // overflowing.
  if (iterations == 0 || iterations > static_cast<uint32_t>(INT_MAX)) return make_error("PBKDF2: invalid iteration count");
  if (length == 0 || length > 1024 || salt.size() > static_cast<std::size_t>(INT_MAX) ||
      password.size() > static_cast<std::size_t>(INT_MAX))
    return make_error("PBKDF2: invalid parameters");
  SecretBytes out(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha512(), static_cast<int>(length), out.data()) != 1)
    return make_error("PBKDF2-SHA512 failed");
  return out;
}

// The time taken does not depend on where the first difference lies, so it gives no hint of how
// much of a MAC was right. A difference in length does return early, so the length must not be a
// secret.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status fill_random(std::span<uint8_t> out) {
  if (out.empty()) return ok_status();
  // The size is tested first, so the cast to int only happens when it fits. On an error the buffer
  // must not be used as random data.
  if (out.size() > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return make_error("the system random generator failed");
  return ok_status();
}

Result<SecretBytes> random_bytes(std::size_t n) {
  SecretBytes out(n);
  MVX_TRY(fill_random(out));
  return out;
}

// ---------------------------------------------------------------------------------------------

struct Aes256Ctr::State {
  // Deleting the State releases the context, so the unique_ptr in create() cleans up when setup
  // fails. State has to be complete wherever m_state is deleted, hence its place above those
  // methods.
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }  // also wipes the key schedule
};

Result<Aes256Ctr> Aes256Ctr::create(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  // EVP reads 32 key bytes and 16 IV bytes through bare pointers, so wrong sizes have to be caught
  // here.
  if (key.size() != 32) return make_error("AES-256-CTR needs a 32-byte key");
  if (iv.size() != 16) return make_error("AES-256-CTR needs a 16-byte IV");
  auto s = std::make_unique<State>();
  s->ctx = EVP_CIPHER_CTX_new();
  // CTR mode XORs the data with a key stream, so the encrypt direction also decrypts. For the same
  // reason a key and IV pair must not be used for two different plaintexts.
  if (s->ctx == nullptr || EVP_EncryptInit_ex2(s->ctx, EVP_aes_256_ctr(), key.data(), iv.data(), nullptr) != 1)
    return make_error("AES-256-CTR setup failed");
  return Aes256Ctr(s.release());
}

Aes256Ctr::Aes256Ctr(Aes256Ctr&& o) noexcept : m_state(std::exchange(o.m_state, nullptr)) {}
Aes256Ctr& Aes256Ctr::operator=(Aes256Ctr&& o) noexcept {
  if (this != &o) {
    delete m_state;
    m_state = std::exchange(o.m_state, nullptr);
  }
  return *this;
}
Aes256Ctr::~Aes256Ctr() { delete m_state; }

// The key stream continues from call to call: 10 bytes and then 6 give the same result as 16 at
// once. A stream mode holds nothing back, so no final step is needed.
Status Aes256Ctr::update(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (m_state == nullptr) return make_error("AES-256-CTR: the cipher was moved from");
  if (out.size() != in.size()) return make_error("AES-256-CTR: output size must equal input size");
  // EVP takes int lengths: feed very large buffers in slices.
  constexpr std::size_t kSlice = 1u << 30;
  // A buffer of 2.5 GiB goes through as slices of 1, 1 and 0.5 GiB. Empty input skips the loop and
  // succeeds.
  for (std::size_t off = 0; off < in.size(); off += kSlice) {
    std::size_t n = std::min(kSlice, in.size() - off);
    int outl = 0;
    if (EVP_EncryptUpdate(m_state->ctx, out.data() + off, &outl, in.data() + off, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(outl) != n)
      return make_error("AES-256-CTR failed");
  }
  return ok_status();
}

Result<SecretBytes> aes256_ctr(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> data) {
  auto c = MVX_TRY(Aes256Ctr::create(key, iv));
  SecretBytes out(data.size());
  MVX_TRY(c.update(data, out));
  return out;
}

// ---------------------------------------------------------------------------------------------

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Result<Sha256> Sha256::create() {
  auto s = std::make_unique<State>();
  s->ctx = EVP_MD_CTX_new();
  if (s->ctx == nullptr || EVP_DigestInit_ex2(s->ctx, EVP_sha256(), nullptr) != 1) return make_error("SHA-256 setup failed");
  // Ownership passes from the unique_ptr to the new object, whose destructor deletes the State.
  return Sha256(s.release());
}

Sha256::Sha256(Sha256&& o) noexcept : m_state(std::exchange(o.m_state, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    // Drops the hash in progress here before taking over the other one.
    delete m_state;
    m_state = std::exchange(o.m_state, nullptr);
  }
  return *this;
}
Sha256::~Sha256() { delete m_state; }

Status Sha256::update(std::span<const uint8_t> data) {
  if (m_state == nullptr) return make_error("SHA-256: the hash was moved from");
  if (EVP_DigestUpdate(m_state->ctx, data.data(), data.size()) != 1) return make_error("SHA-256 failed");
  return ok_status();
}

// Call this once, after the last update(): it closes the context, which is not set up again for
// more data.
Result<Digest32> Sha256::finish() {
  if (m_state == nullptr) return make_error("SHA-256: the hash was moved from");
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(m_state->ctx, out.data(), &len) != 1 || len != out.size()) return make_error("SHA-256 failed");
  return out;
}

}  // namespace mvx::matrix::crypto
