// RoomEncryptor: encrypts room events for encrypted rooms (m.megolm.v1.aes-sha2).
//
// One outbound session per room ("e2ee/ogs/…"), replaced after the room's
// rotation_period_msgs messages (default 100) or rotation_period_ms (default 7 days), and as
// soon as a device that had the key is no longer among the recipients (its user left, or the
// device was deleted). Before each encryption the session key goes ("m.room_key", Olm) to
// every device that should read the room and has not got it yet: every device of every joined
// member, of invited members too unless the history visibility is "joined", and our own other
// devices; blacklisted devices are skipped. A device that cannot be reached for want of an Olm
// session is told once, with "m.room_key.withheld" and the code "m.no_olm".
//
// Our own copy of each session goes into GroupSessions, so we read our own messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/matrix/crypto/megolm.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/group_sessions.h"
#include "platform/matrix/e2ee/services.h"
#include "platform/matrix/encryptor.h"
#include "platform/matrix/ids.h"

namespace mvx::matrix::e2ee {

struct RoomMember {
  std::string user_id;
  std::string membership;  // "join", "invite", …
};

struct RoomEncryptionSettings {
  std::string algorithm{kMegolmAlgorithm};
  int64_t rotation_period_ms = 7LL * 24 * 3600 * 1000;
  uint64_t rotation_period_msgs = 100;
  std::string history_visibility = "shared";
  // From the content of the room's "m.room.encryption" state event.
  static RoomEncryptionSettings from_event_content(const Json& content, std::string history_visibility = "shared");
};

class RoomEncryptor final : public Encryptor {
 public:
  using MembersFn = std::function<Result<std::vector<RoomMember>>(const Context&, const RoomId&)>;
  // Nothing: the room is not encrypted.
  using SettingsFn = std::function<Result<std::optional<RoomEncryptionSettings>>(const Context&, const RoomId&)>;
  using Clock = std::function<int64_t()>;  // Unix milliseconds

  RoomEncryptor(std::shared_ptr<GroupSessions> sessions, CryptoStore& store, std::shared_ptr<OwnDevice> own,
                std::shared_ptr<DeviceDirectory> directory, std::shared_ptr<ToDeviceSender> sender,
                MembersFn members, SettingsFn settings, Clock clock = {});

  // The content of "m.room.encrypted": {algorithm, sender_key, ciphertext, session_id,
  // device_id}. Fails when the room is not encrypted.
  Result<Json> encrypt_room_event(const Context& ctx, const RoomId& room, std::string_view type, const Json& content);

  // Shares the room's current session with whoever lacks it (a new session when needed)
  // without encrypting anything: lets a sender prepare while the user types.
  Status share_room_key(const Context& ctx, const RoomId& room);

  // Makes the next message of the room start a new session.
  Status discard_session(const Context& ctx, const RoomId& room);

  // The outbound session id in use for the room, if any (tests and diagnostics).
  std::optional<std::string> current_session_id(const RoomId& room);

  // --- Encryptor ---
  Result<std::optional<std::pair<std::string, Json>>> encrypt_if_needed(const Context& ctx, const RoomId& room,
                                                                       std::string_view type,
                                                                       const Json& content) override;
  Result<bool> encrypts_room(const Context& ctx, const RoomId& room) override;

 private:
  struct Outbound {
    crypto::MegolmOutbound session;
    int64_t created_ms = 0;
    uint64_t message_count = 0;
    // user → device → Curve25519 key it had when it got the key.
    std::map<std::string, std::map<std::string, std::string>> shared_with;
  };
  Result<Outbound*> load_locked(const Context& ctx, const RoomId& room);
  Result<Outbound*> prepare_locked(const Context& ctx, const RoomId& room, const RoomEncryptionSettings& settings);
  Status save_locked(const Context& ctx, const RoomId& room, const Outbound& out);
  Result<std::vector<DeviceInfo>> recipients(const Context& ctx, const RoomId& room,
                                             const RoomEncryptionSettings& settings);
  Status send_no_olm_notices(const Context& ctx, const std::vector<DeviceFailure>& failures);
  Result<Json> encrypt_with(const Context& ctx, const RoomId& room, const RoomEncryptionSettings& settings,
                            std::string_view type, const Json& content);
  int64_t now() const;

  std::shared_ptr<GroupSessions> m_sessions;
  CryptoStore& m_store;
  std::shared_ptr<OwnDevice> m_own;
  std::shared_ptr<DeviceDirectory> m_directory;
  std::shared_ptr<ToDeviceSender> m_sender;
  MembersFn m_members;
  SettingsFn m_settings;
  Clock m_clock;
  std::optional<crypto::PickleKey> m_pickle_key;

  std::mutex m_mu;  // one room's share and encryption at a time
  std::map<std::string, Outbound> m_rooms;
  std::set<std::string> m_loaded;
  std::optional<std::set<DeviceRecipient>> m_no_olm_told;
};

}  // namespace mvx::matrix::e2ee
