// Decoding of to-device events: Olm decryption of m.room.encrypted (m.olm.v1) events with
// this device's sessions, and the checks every decrypted payload must pass before anyone
// sees it.
//
// Decryption (decrypt_olm_event) needs the account and the sessions, under the owner's lock;
// the payload checks (check_olm_payload) may look the sender's device up, which can mean a
// /keys/query, so they run outside that lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/matrix/crypto/account.h"
#include "platform/matrix/e2ee/olm_sessions.h"
#include "platform/matrix/e2ee/types.h"
#include "platform/matrix/event.h"

namespace mvx::matrix::e2ee {

// This device as the checks see it.
struct OlmIdentity {
  std::string user_id;
  std::string device_id;
  std::string curve25519;
  std::string ed25519;
};

enum class ToDeviceDrop {
  None,
  Malformed,            // not an m.olm.v1 event with a ciphertext for our key
  NotForThisDevice,     // no ciphertext for our Curve25519 key
  Replay,               // a pre-key message of a session we already have that no longer decrypts
  Undecryptable,        // no session decrypts it and it cannot start one
  BadPayload,           // the plaintext is not a well-formed payload
  SenderMismatch,       // payload "sender" is not the event's sender
  RecipientMismatch,    // payload "recipient" is not our user
  RecipientKeyMismatch, // payload "recipient_keys.ed25519" is not our key
  DeviceKeyMismatch,    // the sender's known device has other keys than the payload claims
  ClearKeyEvent,        // a key-carrying event type that arrived unencrypted
};

// A short text for the "[e2ee]" line; never contains keys or content.
std::string_view drop_reason(ToDeviceDrop d);

struct OlmDecrypted {
  std::string sender;        // the event's sender
  std::string sender_key;    // the Curve25519 key of the sending device
  crypto::SecretBytes plaintext;
  bool new_session = false;  // a pre-key message made a new inbound session (account changed)
};

struct OlmDecryptOutcome {
  std::optional<OlmDecrypted> decrypted;
  ToDeviceDrop drop = ToDeviceDrop::None;
  std::string sender_key;  // when it could be read, also on failure (for wedged sessions)
  bool pre_key = false;
};

// Decrypts an m.room.encrypted to-device event. Sessions that decrypt are moved to the front
// of their peer's list; the caller persists the sessions of `sender_key` (and the account when
// `new_session`).
OlmDecryptOutcome decrypt_olm_event(const Context& ctx, const Event& event, const OlmIdentity& self,
                                    crypto::Account& account, OlmSessions& sessions);

// Finds the device of `user_id` with this Curve25519 key (or, when `device_id` is given and no
// device has the key, the device of that id), nullopt when unknown.
using DeviceLookup =
    std::function<std::optional<DeviceInfo>(const std::string& user_id, const std::string& curve25519,
                                            const std::optional<std::string>& device_id)>;

struct PayloadOutcome {
  std::optional<ToDeviceEvent> event;
  ToDeviceDrop drop = ToDeviceDrop::None;
};

// Parses and checks a decrypted payload; on success the routed event.
PayloadOutcome check_olm_payload(const OlmDecrypted& decrypted, const OlmIdentity& self, const DeviceLookup& lookup);

// Event types whose content must only ever arrive Olm-encrypted.
bool must_be_encrypted(std::string_view type);

}  // namespace mvx::matrix::e2ee
