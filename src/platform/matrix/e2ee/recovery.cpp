/*
 * Keeps the account's cross-signing private keys and backup key in secret storage, encrypted under
 * a key that a recovery key opens. enable() and reset_key() create such a key and store the held
 * secrets under it; recover() goes the other way and hands the stored secrets to cross-signing and
 * backups. The opened key stays in m_key, and with it store_secret() can add a backup key created
 * later. m_mu guards m_key and the state, and is not held while storage is called.
 */
#include "platform/matrix/e2ee/recovery.h"

#include <map>

#include <fmt/format.h>

#include "platform/matrix/crypto/recovery_key.h"

namespace mvx::matrix::e2ee {

namespace {

constexpr std::string_view kAllSecrets[] = {kSecretMasterKey, kSecretSelfSigningKey, kSecretUserSigningKey,
                                            kSecretBackupKey};
constexpr CrossSigningKeyKind kKinds[] = {CrossSigningKeyKind::Master, CrossSigningKeyKind::SelfSigning,
                                          CrossSigningKeyKind::UserSigning};

}  // namespace

std::string_view recovery_state_name(RecoveryState state) {
  switch (state) {
    case RecoveryState::Unknown: return "unknown";
    case RecoveryState::Enabled: return "enabled";
    case RecoveryState::Disabled: return "disabled";
    case RecoveryState::Incomplete: return "incomplete";
  }
  return "unknown";
}

// The listener captures `this`, which is why the destructor unregisters it. The three
// collaborators are held by reference and must outlive this object.
Recovery::Recovery(SecretStorage& storage, CrossSigning& cross_signing, Backups& backups)
    : m_storage(storage), m_cross_signing(cross_signing), m_backups(backups) {
  m_backups.set_key_created_listener([this](const Context& ctx, const crypto::SecretString& key) -> Status {
    return store_secret(ctx, kSecretBackupKey, key.view());
  });
}

Recovery::~Recovery() { m_backups.set_key_created_listener(nullptr); }

RecoveryState Recovery::state() const {
  std::lock_guard lock(m_mu);
  return m_state;
}

// No default key means Disabled. With a default key, four stored secrets give Enabled, and three
// of the four give Incomplete. If a lookup fails, the error is returned and the previous state is
// kept.
Result<RecoveryState> Recovery::refresh_state(const Context& ctx) {
  auto key_id = MVX_TRY(m_storage.default_key_id(ctx));
  RecoveryState state = RecoveryState::Disabled;
  if (key_id) {
    state = RecoveryState::Enabled;
    for (std::string_view name : kAllSecrets)
      if (!MVX_TRY(m_storage.is_stored(ctx, name, *key_id))) state = RecoveryState::Incomplete;
  }
  std::lock_guard lock(m_mu);
  m_state = state;
  return state;
}

// Success does not always mean the secret was stored: without an open key, or when the default key
// is a different one, the call returns ok and writes nothing. The key is copied out so that m_mu
// is free during the requests and when refresh_state() locks it.
Status Recovery::store_secret(const Context& ctx, std::string_view name, std::string_view secret) {
  std::optional<SecretStorageKey> key;
  {
    std::lock_guard lock(m_mu);
    key = m_key;
  }
  if (!key) return ok_status();  // secret storage is not open on this device
  auto default_id = MVX_TRY(m_storage.default_key_id(ctx));
  if (default_id != key->key_id) return ok_status();  // another device changed the key since
  MVX_TRY(m_storage.put_secret(ctx, name, secret, {&*key}));
  return refresh_state(ctx).ok() ? ok_status() : Status(Error("recovery: state not readable"));
}

// Reads every secret before importing one, and keeps the opened key only after the import
// succeeded, so a wrong recovery key or a failed import leaves m_key as it was.
Status Recovery::recover(const Context& ctx, std::string_view recovery_key_text) {
  auto bytes = crypto::decode_recovery_key(recovery_key_text);
  if (!bytes)
    return Error(ErrorKind::Generic, fmt::format("the recovery key is not valid: {}", bytes.error().message));
  auto key_id = MVX_TRY(m_storage.default_key_id(ctx));
  if (!key_id) return Error(ErrorKind::Generic, "secret storage is not set up for this account");
  SecretStorageKey key = MVX_TRY(m_storage.open_key(ctx, *key_id, *bytes));

  std::map<CrossSigningKeyKind, crypto::SecretString> cross_signing;
  for (CrossSigningKeyKind kind : kKinds) {
    auto secret = MVX_TRY(m_storage.get_secret(ctx, secret_name_of(kind), key));
    // A secret that is not stored is left out of the map and is no error.
    if (secret) cross_signing.emplace(kind, std::move(*secret));
  }
  auto backup_key = MVX_TRY(m_storage.get_secret(ctx, kSecretBackupKey, key));

  // All cross-signing keys are checked against the published identity before any is kept.
  MVX_TRY(m_cross_signing.import_private_keys(ctx, cross_signing));
  // With no cross-signing key recovered there is no basis for trusting the identity, so this step
  // is skipped.
  if (!cross_signing.empty()) MVX_TRY(m_cross_signing.trust_own_identity(ctx));
  {
    std::lock_guard lock(m_mu);
    m_key = std::move(key);
  }
  if (backup_key) {
    auto enabled = m_backups.enable_from_secret(ctx, backup_key->view());
    // The identity is recovered either way; the backup state tells the caller the rest.
    if (!enabled) fmt::print(stderr, "[e2ee] recovery: the key backup was not enabled: {}\n", enabled.error().message);
  }
  MVX_TRY(refresh_state(ctx));
  return ok_status();
}

// Stores what this device holds and passes over what it lacks; callers check beforehand which
// secrets are required.
Status Recovery::store_held_secrets(const Context& ctx, const SecretStorageKey& key) {
  for (CrossSigningKeyKind kind : kKinds)
    if (auto secret = m_cross_signing.private_key(kind))
      MVX_TRY(m_storage.put_secret(ctx, secret_name_of(kind), secret->view(), {&key}));
  if (auto backup = m_backups.private_key()) MVX_TRY(m_storage.put_secret(ctx, kSecretBackupKey, backup->view(), {&key}));
  return ok_status();
}

Result<crypto::SecretString> Recovery::enable(const Context& ctx) {
  if (!m_cross_signing.held_keys().all())
    return Error(ErrorKind::Generic, "this device does not hold the cross-signing keys");
  auto created = MVX_TRY(m_storage.create_key(ctx, true));
  MVX_TRY(store_held_secrets(ctx, created.key));
  {
    // Must come before the backup is created, because the listener's store_secret() drops the new
    // backup key while m_key is unset.
    std::lock_guard lock(m_mu);
    m_key = created.key;
  }
  // A backup already on the server whose key is not held here is left untouched, and no second one
  // is created.
  if (!m_backups.private_key() && !MVX_TRY(m_backups.exists_on_server(ctx)))
    MVX_TRY(m_backups.create(ctx));  // stores its key through the listener
  MVX_TRY(refresh_state(ctx));
  return std::move(created.recovery_key);
}

Result<crypto::SecretString> Recovery::reset_key(const Context& ctx) {
  if (!m_cross_signing.held_keys().all())
    return Error(ErrorKind::Generic, "this device does not hold the cross-signing keys");
  // Without the backup's key it could not be stored under the new recovery key, so the reset is
  // refused before anything changes.
  if (!m_backups.private_key() && MVX_TRY(m_backups.exists_on_server(ctx)))
    return Error(ErrorKind::Generic, "this device does not hold the key backup's key");
  auto created = MVX_TRY(m_storage.create_key(ctx, false));
  MVX_TRY(store_held_secrets(ctx, created.key));
  // The default moves only once the secrets are stored under the new key. A failure before this
  // point leaves the old default and m_key in place.
  MVX_TRY(m_storage.set_default_key(ctx, created.key.key_id));
  {
    std::lock_guard lock(m_mu);
    m_key = created.key;
  }
  MVX_TRY(refresh_state(ctx));
  return std::move(created.recovery_key);
}

}  // namespace mvx::matrix::e2ee
