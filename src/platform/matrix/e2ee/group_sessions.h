// GroupSessions: the inbound Megolm sessions of every room, keyed by (room id, session id).
//
// Each session keeps where it came from: the Curve25519 key of the device that made it, the
// ed25519 key that device claimed, the chain of devices that forwarded it, and whether it came
// Olm-encrypted straight from a known device ("verified" in key exports). Sessions are pickled
// under "e2ee/igs/s/…" with the pickle key; the backed-up flag lives in the same record.
//
// Beside the sessions it keeps the withheld notices of senders ("e2ee/withheld/…": code and
// reason per session and sender key) and our own outgoing key requests ("e2ee/igs/req/…"),
// since a forwarded key is accepted only for a session we asked for. A new notice is announced
// (on_withheld_received), so that events already waiting learn why their key stays away.
//
// Of two copies of one session the one with the lower first known index stays, except that a
// copy straight from the sending device (verified) is never replaced by a second-hand one: a
// second-hand copy with a lower index lends only its ratchet, and only when it leads to the
// verified one's. A verified copy upgrades a second-hand session it matches (and replaces one
// it does not). A session that is new or better is announced to the listeners
// (on_session_received), so that timelines and the decryptor retry what failed.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/matrix/crypto/megolm.h"
#include "platform/matrix/encryption_info.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/services.h"

namespace mvx::matrix::e2ee {

// Where a session came from (everything of it but the ratchet).
struct SessionOrigin {
  std::string room_id;
  std::string sender_key;                  // Curve25519 of the device that made the session
  std::string claimed_ed25519;             // ed25519 that device claimed (Olm-checked when verified)
  std::vector<std::string> forwarding_chain;
  bool verified = false;                   // authenticated: came Olm-encrypted directly from the device
  // The device that sent the m.room_key (set with `verified`; empty for second-hand keys and
  // for sessions stored before the device was kept).
  std::string sender_user_id;
  std::string sender_device_id;
  RoomKeyOrigin source = RoomKeyOrigin::Direct;
};

struct WithheldNotice {
  std::string code;                        // "m.unverified", "m.blacklisted", "m.no_olm", …
  std::string reason;                      // the sender's human text (may be empty)
};

// Why a decryption with the stored sessions failed.
enum class GroupDecryptFailure { MissingSession, UnknownIndex, BadMessage, WrongSender };

struct GroupDecrypted {
  crypto::SecretBytes plaintext;
  uint32_t message_index = 0;
  SessionOrigin origin;
};

// The key-export JSON form of one session (a member of the exported array).
Json exported_key_to_json(const ExportedRoomKey& key);
Result<ExportedRoomKey> exported_key_from_json(const Json& json);

class GroupSessions final : public RoomKeyStore {
 public:
  // Loads every stored session.
  static Result<std::shared_ptr<GroupSessions>> open(const Context& ctx, CryptoStore& store);

  // Adds a session (from m.room_key: the signed session key, or from a forward/import: an
  // exported key). Answers true when it was new or better than the copy held; the worse copy
  // is dropped and nothing is written.
  Result<bool> add_session(const Context& ctx, crypto::MegolmInbound session, const SessionOrigin& origin,
                           bool backed_up = false);
  Result<bool> add_room_key(const Context& ctx, std::string_view session_key, const SessionOrigin& origin);

  bool has_session(const std::string& room_id, const std::string& session_id) const;
  std::optional<SessionOrigin> origin(const std::string& room_id, const std::string& session_id) const;
  std::optional<uint32_t> first_known_index(const std::string& room_id, const std::string& session_id) const;

  // Decrypts one m.megolm.v1 ciphertext with the session held for (room, session id).
  using DecryptOutcome = std::variant<GroupDecrypted, GroupDecryptFailure>;
  DecryptOutcome decrypt(const std::string& room_id, const std::string& session_id, std::string_view ciphertext);

  // Every session in the key-export shape (each at its first known index).
  Result<std::vector<ExportedRoomKey>> export_room_keys(const Context& ctx,
                                                        const std::optional<std::string>& room_id = std::nullopt);

  // Withheld notices.
  Status set_withheld(const Context& ctx, const std::string& room_id, const std::string& session_id,
                      const std::string& sender_key, const WithheldNotice& notice);
  std::optional<WithheldNotice> withheld(const std::string& room_id, const std::string& session_id) const;

  // Outgoing key requests, by (room, session id).
  struct KeyRequest {
    std::string request_id;
    std::string room_id;
    std::string session_id;
    std::string sender_key;
  };
  Status add_key_request(const Context& ctx, const KeyRequest& request);
  std::optional<KeyRequest> key_request(const std::string& room_id, const std::string& session_id) const;
  Status remove_key_request(const Context& ctx, const std::string& room_id, const std::string& session_id);

  // The store the sessions live in (the decryptor keeps its replay records beside them).
  CryptoStore& store() const { return m_store; }

  // Called (on the adding thread, without locks held) with (room id, session id) whenever a
  // session is new or better. Listeners live as long as this object.
  void on_session_received(std::function<void(const std::string& room_id, const std::string& session_id)> listener);
  // The same for each withheld notice stored (set_withheld).
  void on_withheld_received(std::function<void(const std::string& room_id, const std::string& session_id)> listener);

  // --- RoomKeyStore ---
  Result<size_t> import_room_keys(const Context& ctx, const std::vector<ExportedRoomKey>& keys,
                                  bool from_backup) override;
  Result<std::vector<ExportedRoomKey>> sessions_to_back_up(const Context& ctx, size_t limit) override;
  Status mark_backed_up(const Context& ctx,
                        const std::vector<std::pair<std::string, std::string>>& room_and_session_ids) override;
  Status reset_backed_up(const Context& ctx) override;
  void on_new_sessions(std::function<void()> listener) override;

  explicit GroupSessions(CryptoStore& store, crypto::PickleKey pickle_key)
      : m_store(store), m_pickle_key(pickle_key) {}

 private:
  struct Entry {
    crypto::MegolmInbound session;
    SessionOrigin origin;
    bool backed_up = false;
  };
  using Key = std::pair<std::string, std::string>;  // room id, session id

  Status load(const Context& ctx);
  Result<Json> record_of(const Entry& e) const;
  static std::string session_store_key(const Key& k);
  void announce(const std::vector<Key>& added);
  // Adds under m_mu; answers whether it was kept, and the record to write.
  Result<std::optional<Json>> insert_locked(crypto::MegolmInbound session, const SessionOrigin& origin, bool backed_up);

  CryptoStore& m_store;
  crypto::PickleKey m_pickle_key;
  mutable std::mutex m_mu;
  std::map<Key, Entry> m_sessions;
  std::map<Key, WithheldNotice> m_withheld;
  std::map<Key, KeyRequest> m_requests;

  std::mutex m_listeners_mu;
  std::vector<std::function<void(const std::string&, const std::string&)>> m_session_listeners;
  std::vector<std::function<void(const std::string&, const std::string&)>> m_withheld_listeners;
  std::vector<std::function<void()>> m_new_listeners;
};

// The message index of an m.megolm.v1 ciphertext (unpadded base64), read from its header.
std::optional<uint32_t> megolm_message_index(std::string_view ciphertext);

}  // namespace mvx::matrix::e2ee
