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

// Which device speaks for a second-hand Megolm session (backup, forward, key file) in an
// event of `sender`. Only the self-signature of device keys is checked, and that proves
// nothing about the curve25519 key: anyone can publish a device carrying another user's curve
// key (it is the sender_key of every event that user sends). So a session is bound by the
// pair it names, its curve25519 key and its claimed ed25519 key (which only the holder of
// that key can sign device keys with). A session that claims no ed25519 key is tied to no
// device (Unknown): the curve key alone would let anyone claim it, or block it.
struct SessionDevice {
  enum class Kind {
    Unknown,    // no known device holds the pair
    Sender,     // a device of the sender holds it (`device`; it may be deleted since)
    OtherUser,  // the devices holding it belong to one other user (`owner`)
    Ambiguous,  // devices of several users hold it: attributed to nobody
  };
  Kind kind = Kind::Unknown;
  std::optional<DeviceInfo> device;
  std::string owner;
};

// Decides among `candidates`, every known device (deleted ones included) whose curve25519 key
// is `curve25519`. `ed25519` empty (the session claims none): Unknown.
SessionDevice bind_session_device(const std::string& sender, const std::string& curve25519, const std::string& ed25519,
                                  const std::vector<DeviceInfo>& candidates);  // device_lists.cpp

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
