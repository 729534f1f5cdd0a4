// RoomDecryptor: decrypts "m.room.encrypted" room events (m.megolm.v1.aes-sha2) with the
// sessions of GroupSessions.
//
// The payload must name the event's room; a (session, message index) already used by another
// event (another event id or timestamp) is a replay and refused. Which event used an index is
// kept in the crypto store (ReplayGuard, replay_guard.h), so a replay is refused after a
// restart too, in records that do not grow with every message (prune_replay_records). The
// cleartext event keeps the outer event_id, sender, origin_server_ts, room_id and unsigned,
// and carries an EncryptionInfo (encryption_info.h): the device that made the session and how
// far that is proven.
//
// Sender binding: a session received straight from a device (m.room_key over Olm) is bound to
// that device and its user; an event of that session whose `sender` is another user is
// refused. For second-hand sessions (forward, backup, key file) and for sessions stored before
// the device was kept, the device is the one that holds both the session's Curve25519 key and
// its claimed ed25519 key (DeviceDirectory::session_device): the sender's (deleted ones too)
// gives Unauthenticated; another user's or several users' devices refuse the event. When no
// known device holds the pair, the event sender's device list is made current first
// (ensure_fresh, once per sender at a time, within kSenderListWait; on a thread that may not
// wait, NoNetworkWaitScope, in the background, the event waiting meanwhile with
// kReasonSenderDevicesPending and decrypted again afterwards): a pair that is then not one of
// the sender's devices is refused. Only when the list cannot be had (or the session claims no
// ed25519 key, so that nothing but a curve key anyone may publish would tie it to a device)
// does the event decrypt as UnknownDevice, and it then holds its message index only loosely:
// a later event of the same index that is tied to a device of its own sender takes the index,
// and the earlier one is refused as a replay from then on. A refused event takes no replay
// slot (the sender is checked before the message index).
//
// What stays encrypted gets a reason that starts with one of the texts below, so that the
// unable-to-decrypt hook (and any other classifier) can tell the causes apart; key material
// never appears in it. The failed events of each session are kept (a few per session): when
// the session arrives later they are decrypted again so that the hook learns about the late
// key, and the session listeners (on_session_received) tell timelines to re-decrypt; when a
// withheld notice for the session arrives later, the hook learns that cause for them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/matrix/decryptor.h"
#include "platform/matrix/e2ee/group_sessions.h"
#include "platform/matrix/e2ee/replay_guard.h"
#include "platform/matrix/e2ee/utd_hook.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kReasonMissingSession = "the room key of this message has not arrived";
inline constexpr std::string_view kReasonWithheldPrefix = "the sender withheld the room key";
inline constexpr std::string_view kReasonUnknownIndex = "the room key held starts after this message";
inline constexpr std::string_view kReasonReplay = "refused: another event already used this message index";
inline constexpr std::string_view kReasonWrongRoom = "refused: the message was encrypted for another room";
inline constexpr std::string_view kReasonBadPayload = "the encrypted message is malformed";
inline constexpr std::string_view kReasonUnsupported = "the message uses an unsupported encryption algorithm";
inline constexpr std::string_view kReasonWrongSender = "refused: the room key belongs to a device of another user";
// Devices of several users hold the keys a second-hand room key names: it speaks for none.
inline constexpr std::string_view kReasonAmbiguousSender = "refused: devices of several users claim the room key";
// The record of used message indexes could not be read: refused for now (a replay must not
// pass as a first use), tried again later.
inline constexpr std::string_view kReasonIndexUnread = "the message index could not be checked yet";
// The pair of keys a second-hand room key names is no device of the event's sender.
inline constexpr std::string_view kReasonNotSendersDevice = "refused: the room key is not one of the sender's devices";
// The sender's device list is being fetched to tell whose the room key is; decrypted again
// once it is there.
inline constexpr std::string_view kReasonSenderDevicesPending = "the sender's devices are being looked up";
// A redacted event has no ciphertext left: deleted, not undecryptable (never reported as such).
inline constexpr std::string_view kReasonRedacted = "the message was deleted";

class RoomDecryptor final : public Decryptor {
 public:
  // `utd_hook` may be null. Registers itself as a session listener of `sessions`. `devices`
  // (held weakly; may be null) names the devices of second-hand sessions.
  static std::shared_ptr<RoomDecryptor> create(std::shared_ptr<GroupSessions> sessions,
                                               std::shared_ptr<UtdHookManager> utd_hook = nullptr,
                                               std::shared_ptr<DeviceDirectory> devices = nullptr,
                                               ReplayLimits replay_limits = {});

  DecryptOutcome decrypt_room_event(const Context& ctx, const RoomId& room, const Event& encrypted) override;

  // Called after a late session let earlier failures decrypt (room, session id, event ids
  // that now decrypt).
  void on_late_decryptions(
      std::function<void(const std::string& room_id, const std::string& session_id,
                         const std::vector<std::string>& event_ids)> listener);

  // The unable-to-decrypt hook failures and late decryptions go to (null: none).
  void set_utd_hook(std::shared_ptr<UtdHookManager> hook);
  std::shared_ptr<UtdHookManager> utd_hook() const;

  // Bounds the replay records (ReplayGuard::prune); the engine calls it now and then.
  Status prune_replay_records(const Context& ctx);

  // How long a fetch of a sender's device list may take; after a failed one the sender's
  // sessions decrypt unbound for kSenderListRetry before it is tried again.
  static constexpr std::chrono::seconds kSenderListWait{5};
  static constexpr std::chrono::minutes kSenderListRetry{10};

  // Called when a later event took a message index from an event decrypted earlier, which is
  // refused from then on (room id, the earlier event's id): whoever shows it decrypts it again.
  void on_displaced(std::function<void(const std::string& room_id, const std::string& event_id)> listener);

  static constexpr size_t kFailuresPerSession = 32;
  static constexpr size_t kFailedSessions = 256;

  RoomDecryptor(std::shared_ptr<GroupSessions> sessions, std::shared_ptr<UtdHookManager> utd_hook,
                ReplayLimits replay_limits = {})
      : m_sessions(std::move(sessions)),
        m_utd(std::move(utd_hook)),
        m_replays(m_sessions->store(), std::move(replay_limits)) {}

 private:
  using Key = std::pair<std::string, std::string>;  // room id, session id
  DecryptOutcome decrypt(const Context& ctx, const RoomId& room, const Event& encrypted, std::string* session_id_out);
  // Who sent it, or why the session cannot speak for `sender`. `bound` is set when the
  // session is tied to a device of `sender`.
  std::variant<EncryptionInfo, StillEncrypted> sender_info(const Context& ctx, const std::string& sender,
                                                           const std::string& session_id,
                                                           const GroupDecrypted& clear, bool& bound);
  // The sender's device list, made current when it is not (see above). True when it is
  // current; false when it cannot be had; nullopt while a background fetch runs.
  std::optional<bool> sender_list(const Context& ctx, DeviceDirectory& devices, const std::string& sender);
  void fetched_sender_list(const std::string& sender, bool current);
  void remember_failure(const std::string& room, const std::string& session_id, const Event& event);
  void retry_failed(const std::string& room, const std::string& session_id);

  std::shared_ptr<GroupSessions> m_sessions;
  std::weak_ptr<DeviceDirectory> m_devices;
  mutable std::mutex m_utd_mu;
  std::shared_ptr<UtdHookManager> m_utd;
  ReplayGuard m_replays;
  std::mutex m_mu;
  std::map<Key, std::vector<Event>> m_failed;
  std::deque<Key> m_failed_order;
  std::vector<std::function<void(const std::string&, const std::string&, const std::vector<std::string>&)>>
      m_late_listeners;
  std::vector<std::function<void(const std::string&, const std::string&)>> m_displaced_listeners;
  // Fetches of senders' device lists: running, or failed at (steady clock).
  struct ListFetch {
    bool running = false;
    std::optional<std::chrono::steady_clock::time_point> failed_at;
  };
  std::map<std::string, ListFetch> m_list_fetches;  // under m_mu
  std::weak_ptr<RoomDecryptor> m_self;
};

}  // namespace mvx::matrix::e2ee
