// OlmSession: one end of a 1:1 Olm (double ratchet) channel between two devices, used for
// to-device messages (m.olm.v1.curve25519-aes-sha2). Sessions are made by an Account.
//
// Not safe for concurrent use; callers serialise access per session.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::crypto {

enum class OlmMessageType : uint32_t { PreKey = 0, Normal = 1 };

// What goes into the "ciphertext" map of an encrypted to-device event: "type" and "body"
// (unpadded base64).
struct OlmMessage {
  OlmMessageType type = OlmMessageType::Normal;
  std::string body;
};

class OlmSession {
 public:
  static Result<OlmSession> unpickle(std::string_view pickle, const PickleKey& key);

  OlmSession(OlmSession&& o) noexcept;
  OlmSession& operator=(OlmSession&& o) noexcept;
  OlmSession(const OlmSession&) = delete;
  OlmSession& operator=(const OlmSession&) = delete;
  ~OlmSession();

  const std::string& session_id() const { return m_session_id; }

  Result<OlmMessage> encrypt(std::span<const uint8_t> plaintext);
  Result<OlmMessage> encrypt(std::string_view plaintext) { return encrypt(as_bytes(plaintext)); }
  Result<SecretBytes> decrypt(const OlmMessage& message);

  // Whether the pre-key message `body` was sent on this session (by `their_identity_key`,
  // when one is given): lets a receiver route a repeated pre-key message to the session it
  // already has instead of making a new one.
  Result<bool> matches_inbound(std::string_view pre_key_body, std::string_view their_identity_key = {}) const;

  Result<std::string> pickle(const PickleKey& key) const;

 private:
  friend class Account;
  struct Handle;
  static Result<OlmSession> adopt(Handle* h);
  explicit OlmSession(Handle* h) : m_h(h) {}
  Handle* m_h = nullptr;
  std::string m_session_id;
};

}  // namespace mvx::matrix::crypto
