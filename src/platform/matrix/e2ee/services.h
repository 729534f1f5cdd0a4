// The services the pieces of the encryption engine offer one another.
//
//   OlmMachine (machine.h)   own device and account, device lists, Olm, to-device routing:
//                            OwnDevice, DeviceDirectory, ToDeviceSender
//   GroupSessions (megolm)   room keys in and out, the room-event decryptor and encryptor:
//                            RoomKeyStore
//   CrossSigning / backup    identities, secret storage, recovery, key backup: TrustSink
//   Verification             SAS: a ToDeviceHandler that reports into TrustSink
//
// Each is an interface so that a piece can be tested with fakes of the others.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/matrix/e2ee/types.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::e2ee {

// This device: its ids and long-term keys.
class OwnDevice {
 public:
  virtual ~OwnDevice() = default;
  virtual const std::string& user_id() const = 0;
  virtual const std::string& device_id() const = 0;
  virtual const std::string& curve25519() const = 0;
  virtual const std::string& ed25519() const = 0;
  // The signed "device_keys" object as uploaded (with any cross-signing signature we added).
  virtual Result<Json> device_keys(const Context& ctx) = 0;
  // Ed25519 signature (unpadded base64) of `message` by this device's identity key.
  virtual Result<std::string> sign(std::string_view message) = 0;
};

// The local copy of other users' (and our own) device lists and cross-signing keys.
class DeviceDirectory {
 public:
  virtual ~DeviceDirectory() = default;
  // Devices not marked deleted.
  virtual Result<std::vector<DeviceInfo>> devices(const Context& ctx, const std::string& user_id) = 0;
  virtual Result<std::optional<DeviceInfo>> device(const Context& ctx, const std::string& user_id,
                                                   const std::string& device_id) = 0;
  virtual Result<std::optional<DeviceInfo>> device_by_curve25519(const Context& ctx, const std::string& user_id,
                                                                 const std::string& curve25519) = 0;
  // Which known device (deleted ones included) speaks for a second-hand session of this
  // curve25519 key and claimed ed25519 key in an event of `sender` (bind_session_device,
  // types.h).
  virtual Result<SessionDevice> session_device(const Context& ctx, const std::string& sender,
                                               const std::string& curve25519, const std::string& ed25519) = 0;
  virtual Result<std::optional<CrossSigningKeys>> cross_signing_keys(const Context& ctx,
                                                                     const std::string& user_id) = 0;
  // Whether the local copy of the user's device list is current: answered at least once by
  // the server and not marked outdated since. Local only, no request.
  virtual Result<bool> list_current(const Context& ctx, const std::string& user_id) {
    (void)ctx;
    (void)user_id;
    return false;
  }
  // Tracks these users from now on (sync's device_lists.changed then marks them outdated) and
  // returns once each has a device list no older than the last change sync reported: a
  // /keys/query for those that need one.
  virtual Status ensure_fresh(const Context& ctx, const std::vector<std::string>& user_ids) = 0;
  // Asks the server again for these users' lists even when the copy is fresh: after this device
  // uploaded signatures of its own, which sync announces only later.
  virtual Status refresh(const Context& ctx, const std::vector<std::string>& user_ids) {
    return ensure_fresh(ctx, user_ids);
  }
  virtual Status set_local_trust(const Context& ctx, const std::string& user_id, const std::string& device_id,
                                 LocalTrust trust) = 0;
  // Called after a user's devices or cross-signing keys changed in the local copy.
  virtual void on_keys_changed(std::function<void(const std::string& user_id)> listener) = 0;
};

// Sending to devices.
class ToDeviceSender {
 public:
  virtual ~ToDeviceSender() = default;
  // Olm-encrypts {"type": type, "content": content, …} for each device (claiming one-time keys
  // for devices without a session) and sends with /sendToDevice. Answers the devices that
  // could not be reached (no one-time key, no session) without failing the whole send.
  virtual Result<std::vector<DeviceFailure>> send_encrypted(const Context& ctx, const std::vector<DeviceInfo>& devices,
                                                           std::string_view type, const Json& content) = 0;
  // Sends in clear: messages[user][device or "*"] = content.
  virtual Status send_plain(const Context& ctx, std::string_view type,
                            const std::map<std::string, std::map<std::string, Json>>& messages) = 0;
};

// Receives to-device events of the types it was registered for (OlmMachine::add_handler).
// Called on the engine's worker thread, one event at a time, in the order sync delivered them.
class ToDeviceHandler {
 public:
  virtual ~ToDeviceHandler() = default;
  virtual void on_to_device(const Context& ctx, const ToDeviceEvent& event) = 0;
  // What the engine calls: on_to_device, with an error when the handler could not keep what
  // the event brought (a store write failed). The event then stays queued and comes again.
  virtual Status handle_to_device(const Context& ctx, const ToDeviceEvent& event) {
    on_to_device(ctx, event);
    return ok_status();
  }
};

// One Megolm session as key exports and the key backup carry it.
struct ExportedRoomKey {
  std::string algorithm{kMegolmAlgorithm};
  std::string room_id;
  std::string sender_key;                                  // Curve25519 of the sending device
  std::string session_id;
  std::string session_key;                                 // exported at first_known_index
  std::map<std::string, std::string> sender_claimed_keys;  // {"ed25519": …}
  std::vector<std::string> forwarding_curve25519_key_chain;
  uint32_t first_known_index = 0;
  bool verified = false;                                   // came directly from a verified device
  uint32_t forwarded_count() const { return static_cast<uint32_t>(forwarding_curve25519_key_chain.size()); }
};

// The inbound Megolm sessions, as the key backup sees them.
class RoomKeyStore {
 public:
  virtual ~RoomKeyStore() = default;
  // Imports sessions from the backup or a key file; of two copies of one session the one with
  // the lower first known index stays. Answers how many were new or better. Events of the
  // rooms concerned are re-offered for decryption.
  virtual Result<size_t> import_room_keys(const Context& ctx, const std::vector<ExportedRoomKey>& keys,
                                          bool from_backup) = 0;
  // Sessions not yet uploaded to the current backup, at most `limit`.
  virtual Result<std::vector<ExportedRoomKey>> sessions_to_back_up(const Context& ctx, size_t limit) = 0;
  virtual Status mark_backed_up(const Context& ctx,
                                const std::vector<std::pair<std::string, std::string>>& room_and_session_ids) = 0;
  // A new backup version: every session goes up again.
  virtual Status reset_backed_up(const Context& ctx) = 0;
  // Called (on any thread, briefly) when sessions were added.
  virtual void on_new_sessions(std::function<void()> listener) = 0;
};

// Trust decisions that follow a verification.
class TrustSink {
 public:
  virtual ~TrustSink() = default;
  // A verification proved this device is its user's: marks it verified and, for one of our
  // own devices while we hold the self-signing key, signs it and uploads the signature.
  virtual Status device_verified(const Context& ctx, const DeviceInfo& device) = 0;
  // A verification proved `master_key` (unpadded base64) is `user_id`'s master key. For our
  // own user this trusts our identity; `via` is the verified device that can now be asked for
  // the secrets.
  virtual Status master_key_verified(const Context& ctx, const std::string& user_id, const std::string& master_key,
                                     const std::optional<DeviceRecipient>& via) = 0;
  // Whether the device is signed by its owner's self-signing key, the owner's identity being
  // trusted by us (our own identity: verified or recovered).
  virtual Result<bool> device_cross_signed(const Context& ctx, const DeviceInfo& device) = 0;
};

}  // namespace mvx::matrix::e2ee
