// Backups: the server-side key backup (m.megolm_backup.v1.curve25519-aes-sha2).
//
// States: Unknown (no backup in use), Creating, Enabling, Resuming, Enabled, Downloading,
// Disabling. state() answers at once, without waiting for anything in progress.
//
// The backup is enabled only with its private key: the server's current version must use our
// algorithm and publish the public key derived from it. Whether the version's auth data is
// signed by our trusted master key or one of our verified devices is recorded
// (BackupInfo::trusted) but does not decide. The key and version are kept in the crypto store
// under "e2ee/backup/" (the key sealed with the pickle key) and resumed at start.
//
// While Enabled, a background uploader sends the sessions the room-key store has not backed
// up yet (woken by new sessions). When the server says the version changed, the state goes
// back to Unknown and the server's current version is checked again. close() stops it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/matrix/crypto/pk_encryption.h"
#include "platform/matrix/e2ee/cross_signing.h"
#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/services.h"

namespace mvx::matrix::e2ee {

struct BackupsAlive;

enum class BackupState { Unknown, Creating, Enabling, Resuming, Enabled, Downloading, Disabling };
std::string_view backup_state_name(BackupState state);

struct BackupInfo {
  std::string version;
  std::string public_key;
  bool trusted = false;  // auth data signed by our trusted master key or a verified own device
};

class Backups {
 public:
  Backups(CryptoStore& store, OwnDevice& device, DeviceDirectory& directory, CrossSigning& cross_signing,
          TrustApi& api, RoomKeyStore& room_keys);
  ~Backups();
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  BackupState state() const { return m_state.load(); }
  std::optional<BackupInfo> info() const;

  // Whether the server has a backup version (404 M_NOT_FOUND: no). A failure is an error.
  Result<bool> exists_on_server(const Context& ctx);

  // Called with the new backup key (unpadded base64) after create(), so that whoever holds
  // the secret-storage key can store it as "m.megolm_backup.v1".
  using KeyCreatedListener = std::function<Status(const Context& ctx, const crypto::SecretString& private_key_b64)>;
  void set_key_created_listener(KeyCreatedListener listener);

  // Makes a new backup version with a new key and enables it. Answers the version.
  Result<std::string> create(const Context& ctx);
  // Enables the server's current version with this private key (unpadded or padded base64).
  Status enable_from_secret(const Context& ctx, std::string_view private_key_b64);
  // At start: enables the stored key again when the server's version still fits it.
  Status resume(const Context& ctx);
  // Deletes the current version on the server and forgets the key.
  Status disable(const Context& ctx);

  // The held backup key (unpadded base64), when enabled.
  std::optional<crypto::SecretString> private_key() const;

  // Uploads what is pending now (the uploader does the same in the background).
  Status upload_pending(const Context& ctx);

  // Downloads and imports the backed-up keys; answers how many were new or better.
  Result<size_t> download_room_keys_for_room(const Context& ctx, const std::string& room_id);
  Result<size_t> download_all(const Context& ctx);

  // Stops the uploader.
  void close();

 private:
  struct Active {
    BackupInfo info;
    crypto::SecretBytes private_key;
  };

  Status enable_with(const Context& ctx, const crypto::PkDecryption& key, const Json& version_info);
  Result<bool> auth_data_trusted(const Context& ctx, const Json& auth_data, const std::string& public_key);
  Status persist(const Context& ctx, const std::optional<Active>& active);
  Result<size_t> import_sessions(const Context& ctx, const Active& active, const std::string& room_id,
                                 const Json& sessions);
  Result<Active> require_active() const;
  void on_version_changed(const Context& ctx);
  void wake();
  void run();

  CryptoStore& m_store;
  OwnDevice& m_device;
  DeviceDirectory& m_directory;
  CrossSigning& m_cross_signing;
  TrustApi& m_api;
  RoomKeyStore& m_room_keys;

  std::atomic<BackupState> m_state{BackupState::Unknown};
  mutable std::mutex m_mu;
  std::optional<Active> m_active;
  KeyCreatedListener m_key_created;

  std::mutex m_upload_mu;  // one upload at a time

  std::mutex m_worker_mu;
  std::condition_variable m_worker_cv;
  bool m_pending = false;
  bool m_closing = false;
  Context m_worker_ctx = Context::background().with_cancel();
  std::shared_ptr<BackupsAlive> m_alive;  // lets the room-key listener outlive us
  std::thread m_worker;
};

}  // namespace mvx::matrix::e2ee
