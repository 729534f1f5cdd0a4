// OlmMachine: this device's end-to-end identity and the Olm layer under everything else.
//
//   auto machine = MVX_TRY(OlmMachine::open(ctx, client));   // loads or creates the account
//   room_store.set_encryption_hook(machine);                 // to-device, device lists, OTKs
//   machine->add_handler("m.room_key", megolm_handler);
//   MVX_TRY(machine->ensure_keys_uploaded(ctx));
//
// It owns:
//   - the Olm account (pickled in the crypto store): device keys uploaded once, one-time keys
//     topped up to half the account's capacity from sync's counts, a fallback key renewed
//     when sync says it was used;
//   - the device lists: tracked users, outdated marks from sync's device_lists.changed,
//     /keys/query (device self-signatures checked, a device whose keys changed under the
//     same id is refused), users whose devices left;
//   - Olm sessions per peer Curve25519 key (newest first), /keys/claim, to-device
//     encryption and decryption (recipient, recipient_keys and the sender's claimed ed25519
//     key checked against its device list), wedged-session recovery with m.dummy;
//   - routing of to-device events (decrypted or clear) to the handlers registered per type.
//
// Sync's share (EncryptionSyncHook) is kept in the store with the sync answer that brought it
// (prepare/settle: queued only when that answer's write was made, so an answer sent again
// after a failed write is not handled twice), or, handed over on its own, written before the
// hook returns (when that write fails the hook answers the error); a worker thread
// decrypts and routes it, then runs the network work it asks for (key upload, queries). An
// event whose handler could not keep what it brought stays queued, in its decrypted form,
// and is routed again with the next batch and after a restart.
// close() stops the worker; the destructor calls it.
#pragma once

#include <memory>
#include <string>

#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/services.h"
#include "platform/matrix/sync/encryption_hook.h"

namespace mvx::matrix::e2ee {

class OlmMachine final : public sync::EncryptionSyncHook,
                         public OwnDevice,
                         public DeviceDirectory,
                         public ToDeviceSender,
                         public std::enable_shared_from_this<OlmMachine> {
 public:
  // The client must be signed in (user id and device id known).
  static Result<std::shared_ptr<OlmMachine>> open(const Context& ctx, std::shared_ptr<Client> client);
  ~OlmMachine() override;

  Client& client();
  CryptoStore& store();

  // Uploads the device keys (once) and tops up one-time and fallback keys.
  Status ensure_keys_uploaded(const Context& ctx);

  // Handlers by exact event type ("m.room_key", "m.key.verification.start", …) or by prefix
  // when `type` ends with '*' ("m.key.verification.*").
  void add_handler(std::string type, std::shared_ptr<ToDeviceHandler> handler);

  // Waits until every to-device event handed over by sync so far has been routed (tests,
  // and callers that must see the keys a sync brought before they decrypt).
  Status wait_idle(const Context& ctx);

  void close();

  // --- sync::EncryptionSyncHook ---
  Status on_encryption_sync(const Context& ctx, sync::EncryptionSyncData data) override;
  // The share's writes go in the answer's own transaction; its to-device events are queued
  // only when that transaction was made.
  Result<std::vector<Store::KvWrite>> prepare_encryption_sync(const Context& ctx, sync::EncryptionSyncData data) override;
  void settle_encryption_sync(bool written) override;

  // --- OwnDevice ---
  const std::string& user_id() const override;
  const std::string& device_id() const override;
  const std::string& curve25519() const override;
  const std::string& ed25519() const override;
  Result<Json> device_keys(const Context& ctx) override;
  Result<std::string> sign(std::string_view message) override;

  // --- DeviceDirectory ---
  Result<std::vector<DeviceInfo>> devices(const Context& ctx, const std::string& user_id) override;
  Result<std::optional<DeviceInfo>> device(const Context& ctx, const std::string& user_id,
                                           const std::string& device_id) override;
  Result<std::optional<DeviceInfo>> device_by_curve25519(const Context& ctx, const std::string& user_id,
                                                         const std::string& curve25519) override;
  Result<SessionDevice> session_device(const Context& ctx, const std::string& sender, const std::string& curve25519,
                                       const std::string& ed25519) override;
  Result<std::optional<CrossSigningKeys>> cross_signing_keys(const Context& ctx, const std::string& user_id) override;
  Result<bool> list_current(const Context& ctx, const std::string& user_id) override;
  Status ensure_fresh(const Context& ctx, const std::vector<std::string>& user_ids) override;
  Status refresh(const Context& ctx, const std::vector<std::string>& user_ids) override;
  Status set_local_trust(const Context& ctx, const std::string& user_id, const std::string& device_id,
                         LocalTrust trust) override;
  void on_keys_changed(std::function<void(const std::string& user_id)> listener) override;

  // --- ToDeviceSender ---
  Result<std::vector<DeviceFailure>> send_encrypted(const Context& ctx, const std::vector<DeviceInfo>& devices,
                                                   std::string_view type, const Json& content) override;
  Status send_plain(const Context& ctx, std::string_view type,
                    const std::map<std::string, std::map<std::string, Json>>& messages) override;

  struct Impl;

 private:
  explicit OlmMachine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace mvx::matrix::e2ee
