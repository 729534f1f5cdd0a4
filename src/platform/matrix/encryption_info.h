// EncryptionInfo: what the decryptor can say about who sent a decrypted room event and how
// far that is proven. Every event a decryptor answers carries one (Event::encryption_info()).
//
//   const Event& shown = timeline_event.effective();
//   if (const EncryptionInfo* info = shown.encryption_info()) {
//     info->sender_device_id;        // "ABCDEF", or "" when the device is not known
//     info->key_origin;              // Direct, Forwarded, Backup or Import
//     info->trust;                   // Authenticated only for a key straight from that device
//   }
//
// A room key proves who sent a message only when it came Olm-encrypted straight from the
// device that made the session (Direct): that device's curve25519 and ed25519 keys are then
// bound to the session, and the decryptor refuses events whose `sender` is not the owner of
// that device. A key from a forward, the key backup or a key file names a device but proves
// nothing (anyone who knows the backup's public key can write one); such events decrypt with
// trust Unauthenticated until a copy straight from the device upgrades the session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mvx::matrix {

// How the room key of a decrypted event reached this device.
enum class RoomKeyOrigin {
  Direct,     // m.room_key, Olm-encrypted by the device that made the session
  Forwarded,  // m.forwarded_room_key from another device of ours
  Backup,     // restored from the server-side key backup
  Import,     // read from a key export file
};

enum class SenderTrust {
  Authenticated,    // the key came straight from `sender_device_id`, a device of `sender`
  Unauthenticated,  // the key names a device of `sender` but came second hand
  UnknownDevice,    // the device that made the session is not among the sender's known devices
};

struct EncryptionInfo {
  std::string sender;             // the event's sender (user id)
  std::string sender_device_id;   // the device that made the session; "" when not known
  std::string sender_curve25519;  // that device's identity key as the session names it
  std::string sender_ed25519;     // the signing key the session claims (proven when Authenticated)
  std::string session_id;
  uint32_t message_index = 0;
  RoomKeyOrigin key_origin = RoomKeyOrigin::Direct;
  SenderTrust trust = SenderTrust::UnknownDevice;

  bool authenticated() const { return trust == SenderTrust::Authenticated; }
};

// "direct", "forwarded", "backup", "import".
std::string_view to_string(RoomKeyOrigin origin);
// "authenticated", "unauthenticated", "unknown_device".
std::string_view to_string(SenderTrust trust);

}  // namespace mvx::matrix
