#include "platform/matrix/oauth/qr/secure_channel.h"

#include <sodium.h>

#include <cstring>

#include "platform/matrix/oauth/encoding.h"

namespace mvx::matrix::oauth {

namespace {

constexpr std::string_view kInfo = "MATRIX_QR_CODE_LOGIN|";
constexpr std::string_view kCheckInfo = "MATRIX_QR_CODE_LOGIN_CHECKCODE|";
constexpr std::string_view kInitiate = "MATRIX_QR_CODE_LOGIN_INITIATE";
constexpr std::string_view kOk = "MATRIX_QR_CODE_LOGIN_OK";

Error channel_error(std::string text) { return Error(ErrorKind::Generic, std::move(text)); }

// HKDF-SHA512 (RFC 5869) with an all-zero salt.
void hkdf_sha512(const uint8_t* ikm, size_t ikm_len, std::string_view info, uint8_t* out, size_t out_len) {
  uint8_t salt[crypto_auth_hmacsha512_BYTES] = {};
  uint8_t prk[crypto_auth_hmacsha512_BYTES];
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, salt, sizeof salt);
  crypto_auth_hmacsha512_update(&st, ikm, ikm_len);
  crypto_auth_hmacsha512_final(&st, prk);
  uint8_t block[crypto_auth_hmacsha512_BYTES];
  size_t done = 0;
  for (uint8_t i = 1; done < out_len; ++i) {
    crypto_auth_hmacsha512_init(&st, prk, sizeof prk);
    if (i > 1) crypto_auth_hmacsha512_update(&st, block, sizeof block);
    crypto_auth_hmacsha512_update(&st, reinterpret_cast<const uint8_t*>(info.data()), info.size());
    crypto_auth_hmacsha512_update(&st, &i, 1);
    crypto_auth_hmacsha512_final(&st, block);
    size_t n = std::min(out_len - done, sizeof block);
    std::memcpy(out + done, block, n);
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(block, sizeof block);
  sodium_memzero(&st, sizeof st);
}

std::string info_for(std::string_view prefix, const PublicKey& initiator, const PublicKey& recipient) {
  std::string info(prefix);
  info += base64_encode(initiator.data(), initiator.size(), Base64::StandardUnpadded);
  info += '|';
  info += base64_encode(recipient.data(), recipient.size(), Base64::StandardUnpadded);
  return info;
}

void nonce_of(uint64_t counter, uint8_t (&nonce)[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  std::memset(nonce, 0, sizeof nonce);
  for (int i = 0; i < 8; ++i) nonce[sizeof nonce - 1 - i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

PublicKey public_key_of(const std::array<uint8_t, 32>& secret) {
  crypto_ready();
  PublicKey out{};
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

Result<ChannelCipher> ChannelCipher::derive(const std::array<uint8_t, 32>& own_secret, const PublicKey& own_public,
                                            const PublicKey& peer_public, bool initiator) {
  if (!crypto_ready()) return channel_error("the QR sign-in cannot use its cryptography");
  uint8_t shared[crypto_scalarmult_BYTES];
  if (crypto_scalarmult(shared, own_secret.data(), peer_public.data()) != 0)
    return channel_error("the other device sent an invalid key");
  const PublicKey& init_key = initiator ? own_public : peer_public;
  const PublicKey& recip_key = initiator ? peer_public : own_public;
  uint8_t keys[64];
  hkdf_sha512(shared, sizeof shared, info_for(kInfo, init_key, recip_key), keys, sizeof keys);
  uint8_t check[2];
  hkdf_sha512(shared, sizeof shared, info_for(kCheckInfo, init_key, recip_key), check, sizeof check);
  sodium_memzero(shared, sizeof shared);
  ChannelCipher c;
  // The first half seals what the initiator sends, the second what the recipient sends.
  std::memcpy((initiator ? c.m_send_key : c.m_recv_key).data(), keys, 32);
  std::memcpy((initiator ? c.m_recv_key : c.m_send_key).data(), keys + 32, 32);
  sodium_memzero(keys, sizeof keys);
  c.m_check_code = static_cast<uint8_t>((check[0] % 10) * 10 + check[1] % 10);
  return c;
}

ChannelCipher::~ChannelCipher() {
  sodium_memzero(m_send_key.data(), m_send_key.size());
  sodium_memzero(m_recv_key.data(), m_recv_key.size());
}
ChannelCipher::ChannelCipher(ChannelCipher&&) noexcept = default;
ChannelCipher& ChannelCipher::operator=(ChannelCipher&&) noexcept = default;

std::string ChannelCipher::seal(std::string_view plaintext) {
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  nonce_of(m_send_counter++, nonce);
  Bytes out(plaintext.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                                            plaintext.size(), nullptr, 0, nullptr, nonce, m_send_key.data());
  out.resize(static_cast<size_t>(len));
  return base64_encode(out, Base64::StandardUnpadded);
}

Result<std::string> ChannelCipher::open(std::string_view message) {
  auto bytes = base64_decode(message, Base64::Standard);
  if (!bytes || bytes->size() < crypto_aead_chacha20poly1305_IETF_ABYTES)
    return channel_error("the other device sent an unreadable message");
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  nonce_of(m_recv_counter, nonce);
  std::string out(bytes->size() - crypto_aead_chacha20poly1305_IETF_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(out.data()), &len, nullptr,
                                                bytes->data(), bytes->size(), nullptr, 0, nonce,
                                                m_recv_key.data()) != 0)
    return channel_error("the secure channel message could not be decrypted");
  ++m_recv_counter;
  out.resize(static_cast<size_t>(len));
  return out;
}

SecureChannel::SecureChannel(RendezvousChannel rv, bool initiator)
    : m_rendezvous(std::move(rv)), m_initiator(initiator) {
  crypto_ready();
  randombytes_buf(m_secret.data(), m_secret.size());
  m_public = public_key_of(m_secret);
}

Result<SecureChannel> SecureChannel::create(const Context& ctx, std::shared_ptr<const http::Client> http,
                                            const std::string& homeserver_url) {
  if (!crypto_ready()) return channel_error("the QR sign-in cannot use its cryptography");
  RendezvousChannel rv = MVX_TRY(RendezvousChannel::create(ctx, std::move(http), homeserver_url));
  return SecureChannel(std::move(rv), false);
}

Result<SecureChannel> SecureChannel::connect(const Context& ctx, std::shared_ptr<const http::Client> http,
                                             const QrCodeData& code) {
  if (!crypto_ready()) return channel_error("the QR sign-in cannot use its cryptography");
  RendezvousChannel rv = MVX_TRY(RendezvousChannel::join(ctx, std::move(http), code.rendezvous_url));
  SecureChannel ch(std::move(rv), true);
  ch.m_peer = code.public_key;
  ChannelCipher cipher = MVX_TRY(ChannelCipher::derive(ch.m_secret, ch.m_public, ch.m_peer, true));
  std::string sealed = cipher.seal(kInitiate);
  // base64(initiator key || sealed message): the recipient needs the key to open it.
  auto sealed_bytes = base64_decode(sealed, Base64::Standard);
  Bytes first(ch.m_public.begin(), ch.m_public.end());
  first.insert(first.end(), sealed_bytes->begin(), sealed_bytes->end());
  MVX_TRY(ch.m_rendezvous.send(ctx, base64_encode(first, Base64::StandardUnpadded)));
  sodium_memzero(ch.m_secret.data(), ch.m_secret.size());
  ch.m_cipher = std::make_unique<ChannelCipher>(std::move(cipher));
  return ch;
}

QrCodeData SecureChannel::qr_code_data() const {
  QrCodeData d;
  d.intent = QrIntent::Login;
  d.public_key = m_public;
  d.rendezvous_url = m_rendezvous.url();
  return d;
}

uint8_t SecureChannel::check_code() const { return m_cipher ? m_cipher->check_code() : 0; }

Status SecureChannel::establish(const Context& ctx) {
  if (m_initiator) {
    if (!m_cipher) return channel_error("the secure channel was not started");
    std::string answer = MVX_TRY(m_rendezvous.receive(ctx));
    std::string text = MVX_TRY(m_cipher->open(answer));
    if (text != kOk) return channel_error("the other device did not confirm the secure channel");
    return ok_status();
  }
  std::string first = MVX_TRY(m_rendezvous.receive(ctx));
  auto bytes = base64_decode(first, Base64::Standard);
  if (!bytes || bytes->size() < 32 + crypto_aead_chacha20poly1305_IETF_ABYTES)
    return channel_error("the other device sent an unreadable first message");
  std::memcpy(m_peer.data(), bytes->data(), 32);
  ChannelCipher cipher = MVX_TRY(ChannelCipher::derive(m_secret, m_public, m_peer, false));
  Bytes sealed(bytes->begin() + 32, bytes->end());
  std::string text = MVX_TRY(cipher.open(base64_encode(sealed, Base64::StandardUnpadded)));
  if (text != kInitiate) return channel_error("the other device sent an unexpected first message");
  MVX_TRY(m_rendezvous.send(ctx, cipher.seal(kOk)));
  m_cipher = std::make_unique<ChannelCipher>(std::move(cipher));
  sodium_memzero(m_secret.data(), m_secret.size());
  return ok_status();
}

Status SecureChannel::send_json(const Context& ctx, const Json& message) {
  if (!m_cipher) return channel_error("the secure channel is not established");
  return m_rendezvous.send(ctx, m_cipher->seal(dump_json(message)));
}

Result<Json> SecureChannel::receive_json(const Context& ctx) {
  if (!m_cipher) return channel_error("the secure channel is not established");
  std::string raw = MVX_TRY(m_rendezvous.receive(ctx));
  std::string text = MVX_TRY(m_cipher->open(raw));
  auto json = parse_json(text, "secure channel message");
  if (!json || !json->is_object()) return channel_error("the other device sent a message that is not JSON");
  return std::move(*json);
}

}  // namespace mvx::matrix::oauth
