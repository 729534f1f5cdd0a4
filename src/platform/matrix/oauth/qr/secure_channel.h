// The secure channel of the QR sign-in, set up over a rendezvous between the device that shows
// the QR code (the recipient: its public key is in the code) and the device that scans it
// (the initiator).
//
// Handshake: the initiator makes an ephemeral X25519 key, derives the channel keys from the
// shared secret with HKDF-SHA512 (info "MATRIX_QR_CODE_LOGIN|" + initiator key + "|" +
// recipient key, both base64) and sends base64(its public key || sealed
// "MATRIX_QR_CODE_LOGIN_INITIATE"); the recipient answers with sealed "MATRIX_QR_CODE_LOGIN_OK".
// Both sides then hold the same two-digit check code (HKDF with the info prefix
// "MATRIX_QR_CODE_LOGIN_CHECKCODE|"), which the user compares: the recipient asks for the code
// the initiator shows. Every message is sealed with ChaCha20-Poly1305 under the key of its
// direction and a per-direction message counter as nonce, so a replayed, reordered or forged
// message fails to open. Messages after the handshake are JSON objects.
//
// Nothing here logs; the channel keys never leave this object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// One direction-aware pair of channel keys, after a completed key agreement.
class ChannelCipher {
 public:
  // `initiator`: this side scanned the code.
  static Result<ChannelCipher> derive(const std::array<uint8_t, 32>& own_secret, const PublicKey& own_public,
                                      const PublicKey& peer_public, bool initiator);
  ~ChannelCipher();
  ChannelCipher(ChannelCipher&&) noexcept;
  ChannelCipher& operator=(ChannelCipher&&) noexcept;

  std::string seal(std::string_view plaintext);              // base64 text
  Result<std::string> open(std::string_view message);        // from base64 text
  uint8_t check_code() const { return m_check_code; }

 private:
  ChannelCipher() = default;
  std::array<uint8_t, 32> m_send_key{};
  std::array<uint8_t, 32> m_recv_key{};
  uint64_t m_send_counter = 0;
  uint64_t m_recv_counter = 0;
  uint8_t m_check_code = 0;
};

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

 private:
  SecureChannel(RendezvousChannel rv, bool initiator);
  RendezvousChannel m_rendezvous;
  bool m_initiator = false;
  std::array<uint8_t, 32> m_secret{};
  PublicKey m_public{};
  PublicKey m_peer{};
  std::unique_ptr<ChannelCipher> m_cipher;
};

}  // namespace mvx::matrix::oauth
