// The secure channel of the QR sign-in (MSC4108), set up over a rendezvous between the device
// that shows the QR code (the recipient, G: its public key is in the code) and the device that
// scans it (the initiator, S). It is the ECIES construction that current clients speak
// (vodozemac's, application info "MATRIX_QR_CODE_LOGIN"):
//
//   shared  = X25519(own secret, other public key)
//   suffix  = "|" + base64(Gp) + "|" + base64(Sp)            (unpadded standard base64)
//   key_S   = HKDF-SHA512(shared, info "MATRIX_QR_CODE_LOGIN_ENCKEY_S" + suffix), 32 bytes
//   key_G   = HKDF-SHA512(shared, info "MATRIX_QR_CODE_LOGIN_ENCKEY_G" + suffix), 32 bytes
//   check   = HKDF-SHA512(shared, info "MATRIX_QR_CODE_LOGIN_CHECKCODE" + suffix), 2 bytes
//
// S seals with key_S, G with key_G (ChaCha20-Poly1305, no associated data), each direction
// with its own message counter from 0 as nonce (little-endian in the 12 bytes). S opens with
// base64(sealed "MATRIX_QR_CODE_LOGIN_INITIATE") + "|" + base64(Sp); G answers with sealed
// "MATRIX_QR_CODE_LOGIN_OK". Later messages are base64 of the sealed JSON text. The check code
// shown and typed is the two digits (check[0] mod 10, check[1] mod 10), as one number 0 to 99.
// A replayed, reordered or forged message fails to open.
//
// Nothing here logs. The ephemeral private key is wiped once the channel keys are derived, and
// in any case when the channel is moved from or destroyed (a failed sign-in included); the
// channel keys are wiped the same way.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/oauth/qr/qr_code_data.h"
#include "platform/matrix/oauth/qr/rendezvous.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

// The X25519 public key of a private key.
PublicKey public_key_of(const std::array<uint8_t, 32>& secret);

// An ephemeral X25519 private key: random when generated, zeroed when wiped, moved from or
// destroyed.
class EphemeralSecret {
 public:
  EphemeralSecret() = default;
  static EphemeralSecret generate();
  ~EphemeralSecret() { wipe(); }
  EphemeralSecret(EphemeralSecret&& other) noexcept;
  EphemeralSecret& operator=(EphemeralSecret&& other) noexcept;
  EphemeralSecret(const EphemeralSecret&) = delete;
  EphemeralSecret& operator=(const EphemeralSecret&) = delete;

  bool empty() const { return !m_set; }
  const std::array<uint8_t, 32>& bytes() const { return m_bytes; }
  void wipe();

 private:
  std::array<uint8_t, 32> m_bytes{};
  bool m_set = false;
};

// One direction-aware pair of channel keys, after a completed key agreement.
class ChannelCipher {
 public:
  // `initiator`: this side scanned the code.
  static Result<ChannelCipher> derive(const std::array<uint8_t, 32>& own_secret, const PublicKey& own_public,
                                      const PublicKey& peer_public, bool initiator);
  ~ChannelCipher();
  ChannelCipher(ChannelCipher&&) noexcept;             // the source's keys are wiped
  ChannelCipher& operator=(ChannelCipher&&) noexcept;
  ChannelCipher(const ChannelCipher&) = delete;
  ChannelCipher& operator=(const ChannelCipher&) = delete;

  std::string seal(std::string_view plaintext);              // base64 text
  Result<std::string> open(std::string_view message);        // from base64 text
  uint8_t check_code() const { return m_check_code; }
  bool wiped() const;  // both keys zero (moved from)

 private:
  ChannelCipher() = default;
  void wipe();
  std::array<uint8_t, 32> m_send_key{};
  std::array<uint8_t, 32> m_recv_key{};
  uint64_t m_send_counter = 0;
  uint64_t m_recv_counter = 0;
  uint8_t m_check_code = 0;
};

// The initiator's first message as the recipient reads it: the sealed text before the first
// "|" and the initiator's public key (base64) after it; nothing when the key does not read.
struct FirstMessage {
  std::string sealed;
  PublicKey public_key{};
};
std::optional<FirstMessage> read_first_message(std::string_view message);

class SecureChannel {
 public:
  // The recipient side: creates the rendezvous on the homeserver and a fresh key.
  static Result<SecureChannel> create(const Context& ctx, std::shared_ptr<const http::Client> http,
                                      const std::string& homeserver_url);
  // The initiator side: joins the rendezvous of a scanned code and sends the first message.
  static Result<SecureChannel> connect(const Context& ctx, std::shared_ptr<const http::Client> http,
                                       const QrCodeData& code);

  // The QR code the recipient shows (intent Login).
  QrCodeData qr_code_data() const;

  // Recipient: waits for the initiator's first message and answers it. Initiator: waits for
  // that answer. Either way the channel is established afterwards.
  Status establish(const Context& ctx);
  bool established() const { return m_cipher != nullptr; }
  // The two-digit check code (0 to 99); only once established.
  uint8_t check_code() const;

  Status send_json(const Context& ctx, const Json& message);
  Result<Json> receive_json(const Context& ctx);

  RendezvousChannel& rendezvous() { return m_rendezvous; }
  // Whether the ephemeral private key is still held (until the channel keys are derived).
  bool holds_secret() const { return !m_secret.empty(); }

 private:
  SecureChannel(RendezvousChannel rv, bool initiator);
  RendezvousChannel m_rendezvous;
  bool m_initiator = false;
  EphemeralSecret m_secret;
  PublicKey m_public{};
  PublicKey m_peer{};
  std::unique_ptr<ChannelCipher> m_cipher;
};

}  // namespace mvx::matrix::oauth
