// Encryption: end-to-end encryption for one signed-in client, built and wired in one place.
//
//   auto e2ee = MVX_TRY(Encryption::install(ctx, client, room_store));
//   MVX_TRY(e2ee->start(ctx));            // keys uploaded, backup resumed, recovery state read
//   ... the client now decrypts room events (resolve_event) and encrypts what it sends into
//   encrypted rooms; the room store hands sync's to-device share to the engine ...
//   e2ee->close();                        // before the client goes
//
// install() opens the engine's state from the client's store and makes no request. It puts
// the room-event decryptor and the send-path encryptor on the client and the sync hook on the
// room store. The pieces stay reachable for the operations the app drives itself (recovery,
// backup, verification, cross-signing, the unable-to-decrypt hook).
//
// A background thread ticks the verifications (their time-outs) while the engine is open.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/backups.h"
#include "platform/matrix/e2ee/cross_signing.h"
#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/group_sessions.h"
#include "platform/matrix/e2ee/machine.h"
#include "platform/matrix/e2ee/recovery.h"
#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/e2ee/room_encryptor.h"
#include "platform/matrix/e2ee/room_keys.h"
#include "platform/matrix/e2ee/secret_gossip.h"
#include "platform/matrix/e2ee/secret_storage_service.h"
#include "platform/matrix/e2ee/utd_hook.h"
#include "platform/matrix/e2ee/verification.h"
#include "platform/matrix/sync/room_store.h"

namespace mvx::matrix::e2ee {

class Encryption {
 public:
  // `rooms` may be null (no sync yet): then room settings and members come from the server.
  static Result<std::shared_ptr<Encryption>> install(const Context& ctx, std::shared_ptr<Client> client,
                                                     std::shared_ptr<sync::RoomStore> rooms);
  ~Encryption();
  Encryption(const Encryption&) = delete;
  Encryption& operator=(const Encryption&) = delete;

  // Network start: device and one-time keys uploaded, the key backup resumed from a stored
  // key, the recovery state read. Safe to call again.
  Status start(const Context& ctx);

  // Waits until the to-device events sync handed over so far are routed.
  Status wait_idle(const Context& ctx);

  // Stops the background work and takes the sync hook off the room store (its collecting
  // hook keeps later answers for the next engine); the client keeps decrypting with what
  // was loaded.
  void close();

  Client& client() { return *m_client; }
  OlmMachine& machine() { return *m_machine; }
  GroupSessions& group_sessions() { return *m_sessions; }
  RoomDecryptor& decryptor() { return *m_decryptor; }
  RoomEncryptor& encryptor() { return *m_encryptor; }
  RoomKeyHandler& room_keys() { return *m_room_keys; }
  CrossSigning& cross_signing() { return *m_cross_signing; }
  SecretStorage& secret_storage() { return *m_secret_storage; }
  Backups& backups() { return *m_backups; }
  Recovery& recovery() { return *m_recovery; }
  SecretGossip& gossip() { return *m_gossip; }
  Verification& verification() { return *m_verification; }

  // The unable-to-decrypt hook the decryptor reports to (none until one is attached).
  void attach_utd_hook(std::shared_ptr<UtdHookManager> hook);

  // Whether one of our own devices is trusted: cross-signed by our trusted identity or
  // verified on this device.
  bool is_trusted_own_device(const Context& ctx, const DeviceInfo& device);

 private:
  Encryption() = default;
  void run_ticks();

  std::shared_ptr<Client> m_client;
  std::shared_ptr<sync::RoomStore> m_rooms;
  std::shared_ptr<OlmMachine> m_machine;
  std::shared_ptr<GroupSessions> m_sessions;
  std::shared_ptr<RoomDecryptor> m_decryptor;
  std::shared_ptr<RoomEncryptor> m_encryptor;
  std::shared_ptr<RoomKeyHandler> m_room_keys;
  std::unique_ptr<ClientTrustApi> m_trust_api;
  std::shared_ptr<CrossSigning> m_cross_signing;
  std::unique_ptr<SecretStorage> m_secret_storage;
  std::unique_ptr<Backups> m_backups;
  std::unique_ptr<Recovery> m_recovery;
  std::shared_ptr<SecretGossip> m_gossip;
  std::shared_ptr<Verification> m_verification;

  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_closed = false;
  Context m_ticks_ctx = Context::background().with_cancel();  // cancelled by close()
  std::thread m_ticker;
};

}  // namespace mvx::matrix::e2ee
