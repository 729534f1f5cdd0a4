/*
 * Turns one X25519 key agreement into two one-way encrypted streams and carries JSON messages over
 * them through the rendezvous. SecureChannel owns the ephemeral key and the mailbox; the handshake
 * uses the key once to derive a ChannelCipher, which from then on does the sealing and opening.
 * The showing side goes through create() and establish(), the scanning side through connect() and
 * establish(), and JSON can flow only when a cipher is in place. Both ends must process messages
 * in strict order, because the nonce is a counter that is not sent along.
 */
#include "platform/matrix/oauth/qr/secure_channel.h"

#include <sodium.h>

#include <cstring>

#include "platform/matrix/oauth/encoding.h"

namespace mvx::matrix::oauth {

namespace {

// These texts must match the other device byte for byte: the first enters the key derivation, the
// other two are compared after decryption.
constexpr std::string_view kAppInfo = "MATRIX_QR_CODE_LOGIN";
constexpr std::string_view kInitiate = "MATRIX_QR_CODE_LOGIN_INITIATE";
constexpr std::string_view kOk = "MATRIX_QR_CODE_LOGIN_OK";

Error channel_error(std::string text) { return Error(ErrorKind::Generic, std::move(text)); }

// HKDF-SHA512 (RFC 5869) with an all-zero salt.
void hkdf_sha512(const uint8_t* ikm, size_t ikm_len, std::string_view info, uint8_t* out, size_t out_len) {
  uint8_t salt[crypto_auth_hmacsha512_BYTES] = {};
  uint8_t prk[crypto_auth_hmacsha512_BYTES];
  crypto_auth_hmacsha512_state st;
  // Extract step: the salt is the HMAC key and the shared secret the message, which gives the
  // pseudorandom key for the blocks below.
  crypto_auth_hmacsha512_init(&st, salt, sizeof salt);
  crypto_auth_hmacsha512_update(&st, ikm, ikm_len);
  crypto_auth_hmacsha512_final(&st, prk);
  uint8_t block[crypto_auth_hmacsha512_BYTES];
  size_t done = 0;
  // Expand step: each 64-byte block is the HMAC of the previous block, the info text and the block
  // number, counted from 1. The callers here ask for 32 or 2 bytes and so need just the first
  // block. The one-byte number allows at most 255 blocks, 16320 bytes.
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
  // sodium_memzero is used because a plain memset of buffers about to go out of scope may be
  // optimised away.
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(block, sizeof block);
  sodium_memzero(&st, sizeof st);
}

// "|" + base64(Gp) + "|" + base64(Sp): G is the side that shows the code.
std::string info_suffix(const PublicKey& shower, const PublicKey& scanner) {
  // Both devices must build the same text, so the order follows the roles and not "own, peer".
  // With 32-byte keys each part takes 43 characters, 88 in all with the two bars.
  std::string info = "|";
  info += base64_encode(shower.data(), shower.size(), Base64::StandardUnpadded);
  info += '|';
  info += base64_encode(scanner.data(), scanner.size(), Base64::StandardUnpadded);
  return info;
}

// Little-endian in the first eight bytes, the last four stay zero: counter 258 gives 02 01
// followed by ten zero bytes.
void nonce_of(uint64_t counter, uint8_t (&nonce)[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  std::memset(nonce, 0, sizeof nonce);
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

PublicKey public_key_of(const std::array<uint8_t, 32>& secret) {
  crypto_ready();
  PublicKey out{};
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

EphemeralSecret EphemeralSecret::generate() {
  crypto_ready();
  EphemeralSecret s;
  randombytes_buf(s.m_bytes.data(), s.m_bytes.size());
  s.m_set = true;
  return s;
}

// Moving an array copies it, so the source has to be wiped explicitly to leave a single copy of
// the key.
EphemeralSecret::EphemeralSecret(EphemeralSecret&& other) noexcept : m_bytes(other.m_bytes), m_set(other.m_set) {
  other.wipe();
}

EphemeralSecret& EphemeralSecret::operator=(EphemeralSecret&& other) noexcept {
  // Without this test a self-assignment would wipe the key before copying it.
  if (this != &other) {
    wipe();
    m_bytes = other.m_bytes;
    m_set = other.m_set;
    other.wipe();
  }
  return *this;
}

void EphemeralSecret::wipe() {
  sodium_memzero(m_bytes.data(), m_bytes.size());
  // Makes empty() true, which is how establish() recognises a key that has been used up.
  m_set = false;
}

Result<ChannelCipher> ChannelCipher::derive(const std::array<uint8_t, 32>& own_secret, const PublicKey& own_public,
                                            const PublicKey& peer_public, bool initiator) {
  if (!crypto_ready()) return channel_error("the QR sign-in cannot use its cryptography");
  uint8_t shared[crypto_scalarmult_BYTES];
  // A non-contributory key (the all-zero result) is refused by libsodium.
  if (crypto_scalarmult(shared, own_secret.data(), peer_public.data()) != 0)
    return channel_error("the other device sent an invalid key");
  // Translates "own" and "peer" into the two roles. The scanning device is the initiator, so for
  // it the peer is the one showing the code.
  const PublicKey& shower = initiator ? peer_public : own_public;
  const PublicKey& scanner = initiator ? own_public : peer_public;
  const std::string suffix = info_suffix(shower, scanner);
  ChannelCipher c;
  // References into the new cipher, so each derivation writes straight into the right slot. The
  // initiator sends with the S key and the other side receives with it; swapping them on one side
  // only would make every open() fail.
  std::array<uint8_t, 32>& key_s = initiator ? c.m_send_key : c.m_recv_key;
  std::array<uint8_t, 32>& key_g = initiator ? c.m_recv_key : c.m_send_key;
  hkdf_sha512(shared, sizeof shared, std::string(kAppInfo) + "_ENCKEY_S" + suffix, key_s.data(), key_s.size());
  hkdf_sha512(shared, sizeof shared, std::string(kAppInfo) + "_ENCKEY_G" + suffix, key_g.data(), key_g.size());
  uint8_t check[2];
  hkdf_sha512(shared, sizeof shared, std::string(kAppInfo) + "_CHECKCODE" + suffix, check, sizeof check);
  // The last value has been derived, so the shared secret is no longer needed.
  sodium_memzero(shared, sizeof shared);
  // Each byte gives one decimal digit: bytes 137 and 42 give 7 and 2, hence 72. The result lies
  // between 0 and 99, and a leading zero is not kept, so "07" is the number 7.
  c.m_check_code = static_cast<uint8_t>((check[0] % 10) * 10 + check[1] % 10);
  return c;
}

// Clears the keys only; the counters and the check code are not secret and stay.
void ChannelCipher::wipe() {
  sodium_memzero(m_send_key.data(), m_send_key.size());
  sodium_memzero(m_recv_key.data(), m_recv_key.size());
}

bool ChannelCipher::wiped() const {
  return sodium_is_zero(m_send_key.data(), m_send_key.size()) && sodium_is_zero(m_recv_key.data(), m_recv_key.size());
}

ChannelCipher::~ChannelCipher() { wipe(); }

// The counters move along with the keys. Starting again from 0 under the same key would repeat
// nonces, which breaks ChaCha20-Poly1305.
ChannelCipher::ChannelCipher(ChannelCipher&& o) noexcept
    : m_send_key(o.m_send_key),
      m_recv_key(o.m_recv_key),
      m_send_counter(o.m_send_counter),
      m_recv_counter(o.m_recv_counter),
      m_check_code(o.m_check_code) {
  o.wipe();
}

ChannelCipher& ChannelCipher::operator=(ChannelCipher&& o) noexcept {
  // As with the ephemeral key, wiping first would destroy the keys on self-assignment.
  if (this != &o) {
    wipe();
    m_send_key = o.m_send_key;
    m_recv_key = o.m_recv_key;
    m_send_counter = o.m_send_counter;
    m_recv_counter = o.m_recv_counter;
    m_check_code = o.m_check_code;
    o.wipe();
  }
  return *this;
}

std::string ChannelCipher::seal(std::string_view plaintext) {
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  // The counter advances with each sealed text, whether or not it is delivered later. No nonce is
  // used twice, but a text that never reaches the peer leaves its receive counter behind, and
  // later ones will not open there.
  nonce_of(m_send_counter++, nonce);
  // Leaves room for the 16-byte tag: the 23 characters of the OK text become 39 bytes, or 52
  // characters of base64.
  Bytes out(plaintext.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                                            plaintext.size(), nullptr, 0, nullptr, nonce, m_send_key.data());
  out.resize(static_cast<size_t>(len));
  return base64_encode(out, Base64::StandardUnpadded);
}

Result<std::string> ChannelCipher::open(std::string_view message) {
  auto bytes = base64_decode(message, Base64::Standard);
  // Anything shorter than the tag cannot be a sealed message, and the size subtraction below would
  // wrap around.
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
  // Advanced only after the tag was verified, so a message that fails to open does not shift the
  // sequence.
  ++m_recv_counter;
  out.resize(static_cast<size_t>(len));
  return out;
}

SecureChannel::SecureChannel(RendezvousChannel rv, bool initiator)
    : m_rendezvous(std::move(rv)), m_initiator(initiator), m_secret(EphemeralSecret::generate()) {
  // Runs in the body, when m_secret has been generated. Each channel gets its own key pair.
  m_public = public_key_of(m_secret.bytes());
}

std::optional<FirstMessage> read_first_message(std::string_view message) {
  // Base64 does not use the bar, so the first one is the separator.
  const size_t bar = message.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto key = base64_decode(message.substr(bar + 1), Base64::Standard);
  FirstMessage out;
  // The length check keeps the copy below within the decoded bytes.
  if (!key || key->size() != out.public_key.size()) return std::nullopt;
  std::memcpy(out.public_key.data(), key->data(), out.public_key.size());
  out.sealed = std::string(message.substr(0, bar));
  return out;
}

Result<SecureChannel> SecureChannel::create(const Context& ctx, std::shared_ptr<const http::Client> http,
                                            const std::string& homeserver_url) {
  if (!crypto_ready()) return channel_error("the QR sign-in cannot use its cryptography");
  RendezvousChannel rv = MVX_TRY(RendezvousChannel::create(ctx, std::move(http), homeserver_url));
  // The side that creates the mailbox is the one showing the code, hence not the initiator.
  return SecureChannel(std::move(rv), false);
}

Result<SecureChannel> SecureChannel::connect(const Context& ctx, std::shared_ptr<const http::Client> http,
                                             const QrCodeData& code) {
  if (!crypto_ready()) return channel_error("the QR sign-in cannot use its cryptography");
  RendezvousChannel rv = MVX_TRY(RendezvousChannel::join(ctx, std::move(http), code.rendezvous_url));
  SecureChannel ch(std::move(rv), true);
  // The peer's key comes from the scanned code and not from the mailbox, so the homeserver cannot
  // substitute it.
  ch.m_peer = code.public_key;
  ChannelCipher cipher = MVX_TRY(ChannelCipher::derive(ch.m_secret.bytes(), ch.m_public, ch.m_peer, true));
  ch.m_secret.wipe();
  // Takes send counter 0. The public key travels unsealed because the recipient needs it before it
  // can derive any key.
  std::string first = cipher.seal(kInitiate) + "|" +
                      base64_encode(ch.m_public.data(), ch.m_public.size(), Base64::StandardUnpadded);
  MVX_TRY(ch.m_rendezvous.send(ctx, first));
  // Stored only after the message went out; establish() opens the answer with this same cipher,
  // whose send counter now stands at 1.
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

// The 0 given without a cipher is also a possible real code, so callers must establish the channel
// first.
uint8_t SecureChannel::check_code() const { return m_cipher ? m_cipher->check_code() : 0; }

Status SecureChannel::establish(const Context& ctx) {
  if (m_initiator) {
    if (!m_cipher) return channel_error("the secure channel was not started");
    std::string answer = MVX_TRY(m_rendezvous.receive(ctx));
    std::string text = MVX_TRY(m_cipher->open(answer));
    // Opening the answer already proves that the peer holds the same keys; the text confirms that
    // it is the handshake reply.
    if (text != kOk) return channel_error("the other device did not confirm the secure channel");
    return ok_status();
  }
  auto first = read_first_message(MVX_TRY(m_rendezvous.receive(ctx)));
  if (!first) return channel_error("the other device sent an unreadable first message");
  m_peer = first->public_key;
  // The secret is wiped below, so a second pass through the handshake is stopped here and cannot
  // derive from a zeroed key.
  if (m_secret.empty()) return channel_error("the secure channel was already set up");
  auto derived = ChannelCipher::derive(m_secret.bytes(), m_public, m_peer, false);
  m_secret.wipe();  // one attempt per code: a failed first message ends the sign-in
  if (!derived) return std::move(derived).error();
  // Opens only if the sender derived the same keys, which ties the public key in the message to
  // whoever sealed it.
  std::string text = MVX_TRY(derived->open(first->sealed));
  if (text != kInitiate) return channel_error("the other device sent an unexpected first message");
  MVX_TRY(m_rendezvous.send(ctx, derived->seal(kOk)));
  // Set as the last step, so a handshake that fails earlier leaves the channel unestablished and
  // the JSON calls refuse to run.
  m_cipher = std::make_unique<ChannelCipher>(std::move(*derived));
  return ok_status();
}

Status SecureChannel::send_json(const Context& ctx, const Json& message) {
  if (!m_cipher) return channel_error("the secure channel is not established");
  // Sealing uses up a counter value before the send is tried, so messages must go out in the order
  // they are sealed.
  return m_rendezvous.send(ctx, m_cipher->seal(dump_json(message)));
}

Result<Json> SecureChannel::receive_json(const Context& ctx) {
  if (!m_cipher) return channel_error("the secure channel is not established");
  std::string raw = MVX_TRY(m_rendezvous.receive(ctx));
  std::string text = MVX_TRY(m_cipher->open(raw));
  auto json = parse_json(text, "secure channel message");
  // Arrays, numbers and other non-object values are refused too, so callers can look up members
  // directly.
  if (!json || !json->is_object()) return channel_error("the other device sent a message that is not JSON");
  return std::move(*json);
}

}  // namespace mvx::matrix::oauth
