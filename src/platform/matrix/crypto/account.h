// Account: the long-term Olm identity of this device (Curve25519 and Ed25519 identity keys),
// its one-time and fallback keys, and the factory of Olm sessions.
//
// Not safe for concurrent use; callers serialise access.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/crypto/olm_session.h"
#include "platform/matrix/crypto/secret.h"
#include "platform/matrix/crypto/signing.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

struct IdentityKeys {
  std::string curve25519;  // unpadded base64
  std::string ed25519;     // unpadded base64
};

struct OneTimeKey {
  std::string key_id;      // e.g. "AAAAAAAAAAE"
  std::string public_key;  // Curve25519, unpadded base64
};

struct InboundSession {
  OlmSession session;
  SecretBytes plaintext;  // of the pre-key message that made the session
};

inline constexpr std::string_view kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr std::string_view kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

class Account {
 public:
  static Result<Account> create();
  static Result<Account> unpickle(std::string_view pickle, const PickleKey& key);

  Account(Account&& o) noexcept;
  Account& operator=(Account&& o) noexcept;
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

  const IdentityKeys& identity_keys() const { return m_identity; }

  // Ed25519 signature (unpadded base64) by the identity key.
  Result<std::string> sign(std::span<const uint8_t> message) const;
  Result<std::string> sign(std::string_view message) const { return sign(as_bytes(message)); }

  // How many one-time keys the account keeps at most; publish no more than that.
  std::size_t max_number_of_one_time_keys() const;
  Status generate_one_time_keys(std::size_t count);
  // The one-time keys not yet marked as published, ordered by key id.
  Result<std::vector<OneTimeKey>> one_time_keys() const;
  Status generate_fallback_key();
  // Drops the previous fallback key, the one the current fallback key replaced; answers whether
  // there was one. Pre-key messages made with it no longer open a session afterwards.
  Result<bool> forget_fallback_key();
  // The fallback key not yet marked as published (none or one).
  Result<std::vector<OneTimeKey>> fallback_key() const;
  Status mark_keys_as_published();

  // Upload-ready JSON of /keys/upload: "signed_curve25519:<id>" objects (with "fallback": true
  // for the fallback key), each signed by this device; and the signed "device_keys" object.
  Result<nlohmann::json> signed_one_time_keys(std::string_view user_id, std::string_view device_id) const;
  Result<nlohmann::json> signed_fallback_keys(std::string_view user_id, std::string_view device_id) const;
  Result<nlohmann::json> device_keys(std::string_view user_id, std::string_view device_id) const;

  // A session towards a device whose identity key and claimed one-time key are given.
  Result<OlmSession> create_outbound_session(std::string_view their_identity_key,
                                             std::string_view their_one_time_key);
  // A session from a received pre-key message (its "body"), sent by `their_identity_key`.
  // Uses up the one-time key the message was made with.
  Result<InboundSession> create_inbound_session(std::string_view their_identity_key,
                                                std::string_view pre_key_body);

  Result<std::string> pickle(const PickleKey& key) const;

 private:
  struct Handle;
  static Result<Account> adopt(Handle* h);
  explicit Account(Handle* h) : m_h(h) {}
  Result<nlohmann::json> signed_keys(const std::vector<OneTimeKey>& keys, bool fallback, std::string_view user_id,
                                     std::string_view device_id) const;
  Handle* m_h = nullptr;
  IdentityKeys m_identity;
};

// sign_json with the account's Ed25519 identity key.
Result<nlohmann::json> sign_json(const nlohmann::json& object, std::string_view user_id, std::string_view key_id,
                                 const Account& account);

}  // namespace mvx::matrix::crypto
