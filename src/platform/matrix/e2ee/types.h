// Plain types shared by the pieces of the end-to-end encryption engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/json_util.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr std::string_view kMegolmAlgorithm = "m.megolm.v1.aes-sha2";
inline constexpr std::string_view kBackupAlgorithm = "m.megolm_backup.v1.curve25519-aes-sha2";

// What this device decided about another device by hand (or by a verification).
enum class LocalTrust { Unset, Verified, Blacklisted, Ignored };

// One device of a user as published in its signed device keys (/keys/query), kept only
// after its self-signature verified.
struct DeviceInfo {
  std::string user_id;
  std::string device_id;
  std::string curve25519;                 // "curve25519:<device_id>"
  std::string ed25519;                    // "ed25519:<device_id>"
  std::vector<std::string> algorithms;
  std::optional<std::string> display_name;  // from unsigned.device_display_name
  Json keys;                              // the signed device_keys object as published
  LocalTrust local_trust = LocalTrust::Unset;
  bool deleted = false;                   // gone from the user's device list since we saw it
};

// A user's published cross-signing keys (as /keys/query answers them; each a CrossSigningKey
// object). `user_signing` is only ever known for our own user.
struct CrossSigningKeys {
  std::string user_id;
  Json master;                            // null when the user has none
  Json self_signing;                      // null when absent
  Json user_signing;                      // null when absent
  // The first (only) ed25519 public key of an object's "keys", or "" when it has none.
  static std::string public_key_of(const Json& key_object);
};

// A to-device event after Olm decryption (or as received when it came in clear).
struct ToDeviceEvent {
  std::string type;                       // the decrypted payload's "type"
  Json content;                           // the decrypted payload's "content"
  std::string sender;                     // the to-device event's sender (server-asserted)
  bool encrypted = false;                 // came as m.room.encrypted with m.olm.v1
  // For encrypted events: the Olm session's Curve25519 key, and the ed25519 key the payload's
  // "keys" claimed (already checked against the sender's device list when `sender_device` is
  // set).
  std::string sender_curve25519;
  std::string sender_ed25519;
  std::optional<DeviceInfo> sender_device;  // the sending device, when known and matching
};

// One addressee of a to-device message.
struct DeviceRecipient {
  std::string user_id;
  std::string device_id;
  bool operator<(const DeviceRecipient& o) const {
    return user_id < o.user_id || (user_id == o.user_id && device_id < o.device_id);
  }
  bool operator==(const DeviceRecipient&) const = default;
};

// Why an Olm message could not reach one device.
struct DeviceFailure {
  DeviceRecipient device;
  std::string code;                       // "m.no_olm" (no one-time key), "m.unverified", …
  std::string reason;
};

}  // namespace mvx::matrix::e2ee
