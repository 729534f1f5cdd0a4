// CrossSigning: our user's cross-signing identity and the trust that follows from it.
//
//   master key          signs our self-signing and user-signing keys; trusted by this device
//                       once verified (SAS), recovered from secret storage, or held privately
//   self-signing key    signs our devices
//   user-signing key    signs other users' master keys
//
// The public keys come from the device directory (what the server publishes); the private
// keys this device holds are kept in the crypto store under "e2ee/xsign/", sealed with the
// pickle key. Private keys are accepted only when they match the published public keys.
//
// Threads: members may be called from any thread; the state is behind one mutex that is not
// held across network calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/matrix/crypto/signing.h"
#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/services.h"

namespace mvx::matrix::e2ee {

enum class CrossSigningKeyKind { Master, SelfSigning, UserSigning };

// The secret-storage name of a kind ("m.cross_signing.master", …) and back.
std::string_view secret_name_of(CrossSigningKeyKind kind);
std::optional<CrossSigningKeyKind> cross_signing_kind_of_secret(std::string_view name);


// This device's standing in its user's identity.
enum class OwnVerificationState { Unknown, Verified, Unverified };
std::string_view own_verification_state_name(OwnVerificationState state);  // "unknown", "verified", "unverified"

struct HeldKeys {
  bool master = false;
  bool self_signing = false;
  bool user_signing = false;
  bool all() const { return master && self_signing && user_signing; }
};

class CrossSigning final : public TrustSink {
 public:
  // Loads the held private keys and the trust records.
  static Result<std::unique_ptr<CrossSigning>> create(const Context& ctx, CryptoStore& store, OwnDevice& device,
                                                      DeviceDirectory& directory, TrustApi& api);

  // Asks a verified own device for the secrets (installed by whoever owns the gossip).
  using SecretRequester = std::function<Status(const Context& ctx, const DeviceRecipient& device)>;
  void set_secret_requester(SecretRequester requester);

  // Makes a new identity: three new keys, uploaded with user-interactive authentication,
  // this device signed with the self-signing key. The identity is trusted at once.
  Status bootstrap(const Context& ctx, const UiaCallback& auth);

  // Our published identity (nothing when the user has none).
  Result<std::optional<CrossSigningKeys>> own_identity(const Context& ctx);
  HeldKeys held_keys() const;
  Result<bool> is_own_identity_trusted(const Context& ctx);
  Result<OwnVerificationState> own_verification_state(const Context& ctx);

  // The held private key of a kind as unpadded base64 of its seed (the secret-storage form).
  std::optional<crypto::SecretString> private_key(CrossSigningKeyKind kind) const;

  // Imports private keys (unpadded or padded base64 seeds). Each one given must match the
  // published public key of its kind; when any does not, nothing is imported.
  Status import_private_keys(const Context& ctx, const std::map<CrossSigningKeyKind, crypto::SecretString>& keys);

  // Trusts the published master key as ours (after a recovery) and signs this device with the
  // self-signing key when held. Only when the held master private key matches it, or this
  // device or one we verified signed it; otherwise an error and nothing changes.
  Status trust_own_identity(const Context& ctx);
  // Signs this device's keys with the held self-signing key and uploads the signature.
  Status sign_own_device(const Context& ctx);

  // Whether `user_id`'s published master key is trusted by us.
  Result<bool> master_trusted(const Context& ctx, const std::string& user_id);
  // Whether we verified (or, for ourselves, trusted) `user_id`'s master key and the published
  // one is another now (or gone).
  Result<bool> verified_identity_changed(const Context& ctx, const std::string& user_id);
  // Signs `object` (e.g. backup auth data) with the held master key, when it is held and
  // matches the published one; otherwise answers the object unchanged.
  Result<Json> sign_with_master(const Context& ctx, const Json& object);

  // --- TrustSink ---
  Status device_verified(const Context& ctx, const DeviceInfo& device) override;
  Status master_key_verified(const Context& ctx, const std::string& user_id, const std::string& master_key,
                             const std::optional<DeviceRecipient>& via) override;
  Result<bool> device_cross_signed(const Context& ctx, const DeviceInfo& device) override;

 private:
  CrossSigning(CryptoStore& store, OwnDevice& device, DeviceDirectory& directory, TrustApi& api)
      : m_store(store), m_device(device), m_directory(directory), m_api(api) {}

  Status load(const Context& ctx);
  Status persist_private_keys(const Context& ctx);
  Result<CrossSigningKeys> require_identity(const Context& ctx, const std::string& user_id);
  // Whether `user_id`'s master (published object) is trusted, given the published keys.
  Result<bool> master_trusted_with(const Context& ctx, const CrossSigningKeys& keys);
  Result<bool> own_master_trusted_with(const CrossSigningKeys& keys);
  Status sign_device_keys(const Context& ctx, const Json& device_keys, const std::string& device_id);

  CryptoStore& m_store;
  OwnDevice& m_device;
  DeviceDirectory& m_directory;
  TrustApi& m_api;

  mutable std::mutex m_mu;
  std::optional<crypto::Ed25519SecretKey> m_master;
  std::optional<crypto::Ed25519SecretKey> m_self_signing;
  std::optional<crypto::Ed25519SecretKey> m_user_signing;
  std::string m_trusted_own_master;                     // public key; "" when none
  std::map<std::string, std::string> m_verified_masters;  // other users: user id → master key
  SecretRequester m_requester;
};

}  // namespace mvx::matrix::e2ee
