// Megolm group sessions (m.megolm.v1.aes-sha2): the outbound side that encrypts room events
// and the inbound side that decrypts them.
//
// The inbound side answers the message index with every plaintext. It does not remember
// which indices it has seen: detecting a replay (the same index of the same session for two
// different events) is the caller's job, as it knows the event ids.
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

class MegolmOutbound {
 public:
  static Result<MegolmOutbound> create();
  static Result<MegolmOutbound> unpickle(std::string_view pickle, const PickleKey& key);

  MegolmOutbound(MegolmOutbound&& o) noexcept;
  MegolmOutbound& operator=(MegolmOutbound&& o) noexcept;
  MegolmOutbound(const MegolmOutbound&) = delete;
  MegolmOutbound& operator=(const MegolmOutbound&) = delete;
  ~MegolmOutbound();

  const std::string& session_id() const { return m_session_id; }
  // The index the next encrypted message will carry.
  uint32_t message_index() const;
  // The signed session key at the current index, as shared in m.room_key (unpadded base64).
  Result<SecretString> session_key() const;
  // The "ciphertext" of an m.room.encrypted event (unpadded base64).
  Result<std::string> encrypt(std::span<const uint8_t> plaintext);
  Result<std::string> encrypt(std::string_view plaintext) { return encrypt(as_bytes(plaintext)); }

  Result<std::string> pickle(const PickleKey& key) const;

 private:
  struct Handle;
  static Result<MegolmOutbound> adopt(Handle* h);
  explicit MegolmOutbound(Handle* h) : m_h(h) {}
  Handle* m_h = nullptr;
  std::string m_session_id;
};

struct MegolmDecrypted {
  SecretBytes plaintext;
  uint32_t message_index = 0;
};

class MegolmInbound {
 public:
  // From the signed session key of an m.room_key event.
  static Result<MegolmInbound> from_session_key(std::string_view session_key);
  // From an exported key (m.forwarded_room_key, key backup, key export files).
  static Result<MegolmInbound> from_exported_key(std::string_view exported_key);
  static Result<MegolmInbound> unpickle(std::string_view pickle, const PickleKey& key);

  MegolmInbound(MegolmInbound&& o) noexcept;
  MegolmInbound& operator=(MegolmInbound&& o) noexcept;
  MegolmInbound(const MegolmInbound&) = delete;
  MegolmInbound& operator=(const MegolmInbound&) = delete;
  ~MegolmInbound();

  const std::string& session_id() const { return m_session_id; }
  uint32_t first_known_index() const;
  Result<MegolmDecrypted> decrypt(std::string_view ciphertext);
  // The session as an exported key from `index` on; fails below the first known index.
  Result<SecretString> export_at(uint32_t index);

  Result<std::string> pickle(const PickleKey& key) const;

 private:
  struct Handle;
  static Result<MegolmInbound> adopt(Handle* h);
  explicit MegolmInbound(Handle* h) : m_h(h) {}
  Handle* m_h = nullptr;
  std::string m_session_id;
};

}  // namespace mvx::matrix::crypto
