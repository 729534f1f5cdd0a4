// SasProtocol: the cryptographic side of one SAS verification (m.sas.v1 with
// curve25519-hkdf-sha256, sha256 and hkdf-hmac-sha256.v2), without I/O or threads.
//
//   starter                                   accepter
//   start_content()          ── start ──▶     from_their_start(...)
//                            ◀─ accept ──     accept_content()     (commitment over its key)
//   on_accept() → our key    ── key ────▶     on_key(); key_content()
//   on_key() (commitment)    ◀─ key ─────
//   emoji_indices()/decimals() on both sides, then mac_content() / check_mac() both ways.
//
// Failures carry, in Error::errcode, the cancel code to send ("m.unknown_method",
// "m.mismatched_commitment", "m.key_mismatch", "m.invalid_message"). Error texts never hold
// key material.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/crypto/sas.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::e2ee {

struct SasPartyIds {
  std::string user_id;
  std::string device_id;
};

class SasProtocol {
 public:
  // This side starts: a fresh ephemeral key and the start content offering our methods.
  static Result<SasProtocol> start(SasPartyIds us, SasPartyIds them, std::string transaction_id);
  // The other side started: negotiates from their start content.
  static Result<SasProtocol> from_their_start(SasPartyIds us, SasPartyIds them, std::string transaction_id,
                                              const Json& start_content);

  SasProtocol(SasProtocol&&) noexcept = default;
  SasProtocol& operator=(SasProtocol&&) noexcept = default;

  bool we_started() const { return m_we_started; }
  const Json& start_content() const { return m_start; }
  bool emoji_agreed() const { return m_emoji; }
  bool decimal_agreed() const { return m_decimal; }
  bool established() const { return m_established != nullptr; }

  // Accepter: the accept content with the commitment to our key.
  Result<Json> accept_content() const;
  // Starter: checks their accept (methods among ours, a commitment); answers our key content.
  Result<Json> on_accept(const Json& content);
  // Our key content.
  Json key_content() const;
  // Their key content; the starter checks it against the commitment of the accept.
  Status on_key(const Json& content);

  Result<std::array<uint8_t, 7>> emoji_indices() const;
  Result<std::array<uint16_t, 3>> decimals() const;

  // Our MAC content over `keys` (key id such as "ed25519:DEVICE" → unpadded base64 key).
  Result<Json> mac_content(const std::map<std::string, std::string>& keys) const;
  // Checks their MAC content: the MAC of the key id list and the MAC of each listed key
  // whose id is in `known`. Listed keys we do not know are skipped. Answers the key ids
  // verified.
  Result<std::vector<std::string>> check_mac(const Json& content,
                                             const std::map<std::string, std::string>& known) const;

 private:
  SasProtocol() = default;
  Result<std::string> sas_bytes_info() const;

  SasPartyIds m_us;
  SasPartyIds m_them;
  std::string m_txn;
  bool m_we_started = false;
  Json m_start;
  std::unique_ptr<crypto::Sas> m_sas;  // until their key arrives
  std::unique_ptr<crypto::EstablishedSas> m_established;
  std::string m_our_key;
  std::string m_their_key;
  std::string m_commitment;  // starter: from their accept
  std::vector<std::string> m_sas_methods;
  bool m_emoji = false;
  bool m_decimal = false;
};

}  // namespace mvx::matrix::e2ee
