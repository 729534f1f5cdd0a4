// Short authentication string (SAS) verification, key agreement curve25519-hkdf-sha256 with
// the MAC method hkdf-hmac-sha256.v2.
//
// Sas holds the ephemeral key; set_their_key() uses it up and answers the EstablishedSas,
// which derives the bytes shown to the user (6 for emoji, 5 for decimals) and the MACs of
// the keys being verified.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

class EstablishedSas {
 public:
  EstablishedSas(EstablishedSas&& o) noexcept;
  EstablishedSas& operator=(EstablishedSas&& o) noexcept;
  EstablishedSas(const EstablishedSas&) = delete;
  EstablishedSas& operator=(const EstablishedSas&) = delete;
  ~EstablishedSas();

  Result<Bytes> generate_bytes(std::string_view info, std::size_t count) const;
  Result<Bytes> emoji_bytes(std::string_view info) const { return generate_bytes(info, 6); }
  Result<Bytes> decimal_bytes(std::string_view info) const { return generate_bytes(info, 5); }

  // hkdf-hmac-sha256.v2: HMAC-SHA256 with a key derived from the shared secret and `info`,
  // as unpadded base64.
  Result<std::string> calculate_mac(std::string_view input, std::string_view info) const;
  Status verify_mac(std::string_view input, std::string_view info, std::string_view mac) const;

 private:
  friend class Sas;
  struct Handle;
  explicit EstablishedSas(Handle* h) : m_h(h) {}
  Handle* m_h = nullptr;
};

class Sas {
 public:
  static Result<Sas> create();

  Sas(Sas&& o) noexcept;
  Sas& operator=(Sas&& o) noexcept;
  Sas(const Sas&) = delete;
  Sas& operator=(const Sas&) = delete;
  ~Sas();

  const std::string& public_key() const { return m_public_key; }  // unpadded base64
  // Key agreement with the other side's public key; works once.
  Result<EstablishedSas> set_their_key(std::string_view their_public_key);

 private:
  struct Handle;
  explicit Sas(Handle* h) : m_h(h) {}
  Handle* m_h = nullptr;
  std::string m_public_key;
};

struct SasEmoji {
  const char* emoji;  // UTF-8, with its variation selector where it has one
  const char* name;   // English name
};

// The seven emoji indices (0..63) of six SAS bytes, and the three four-digit numbers
// (1000..9191) of five SAS bytes. Shorter inputs give zeros.
std::array<uint8_t, 7> sas_emoji_indices(std::span<const uint8_t> bytes);
std::array<uint16_t, 3> sas_decimals(std::span<const uint8_t> bytes);
const SasEmoji& sas_emoji(uint8_t index);

// The info texts of the verification: for the SAS bytes (the starting device first) and for
// the MAC of one key (sender of the MAC first; `key_id` such as "ed25519:DEVICE", or
// "KEY_IDS" for the list of key ids).
struct SasParty {
  std::string_view user_id;
  std::string_view device_id;
  std::string_view public_key;  // the party's SAS public key (only used in the bytes info)
};
std::string sas_bytes_info(const SasParty& starting, const SasParty& accepting, std::string_view transaction_id);
std::string sas_mac_info(const SasParty& sender, const SasParty& receiver, std::string_view transaction_id,
                         std::string_view key_id);

}  // namespace mvx::matrix::crypto
