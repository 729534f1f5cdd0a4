/*
 * Manages our user's cross-signing identity: makes or imports the master, self-signing and
 * user-signing keys, stores them sealed, and answers whether a master key or device is trusted.
 * Published keys come from the device directory and are checked for user and usage before being
 * compared with what is held or recorded. Trust starts from our trusted master and the masters
 * verified for other users, and signatures extend it from there. Held keys and trust records share
 * one mutex; methods that change them do so in memory first, then write them with
 * persist_private_keys(), then upload signatures.
 */
#include "platform/matrix/e2ee/cross_signing.h"

#include <iostream>

#include <fmt/format.h>

#include "platform/matrix/crypto/secret_storage.h"
#include "platform/matrix/e2ee/secret_storage_service.h"

namespace mvx::matrix::e2ee {

namespace {

// The same string is the store key and the name passed to encrypt_secret and decrypt_secret, so
// load() and persist_private_keys() must agree on it.
constexpr std::string_view kPrivateKey = "e2ee/xsign/private";
// Reading our own device list back after signing this device: tries, and the growing pause
// between them.
constexpr int kOwnListReadAttempts = 3;
// Multiplied by the attempt number: no pause before the first read, 500 ms before the second, 1000
// ms before the third, so at most 1.5 s of waiting.
constexpr std::chrono::milliseconds kOwnListReadRetryDelay{500};
// Holds public keys only, as {"own_master": key, "users": {user id: key}}.
constexpr std::string_view kTrustKey = "e2ee/xsign/trust";

// One matching entry is enough; without a usage list the answer is no, and entries that are not
// strings are skipped.
bool has_usage(const Json& object, std::string_view usage) {
  const Json* usages = array_member(object, "usage");
  if (usages == nullptr) return false;
  for (const Json& u : *usages)
    if (u.is_string() && u.get<std::string>() == usage) return true;
  return false;
}

// A published key object checked for its user and usage: its public key, "" when it fails.
std::string checked_key(const Json& object, const std::string& user_id, std::string_view usage) {
  // The user and usage are read from the object itself, so a key published for another user or
  // another role cannot stand in for the one asked for.
  if (!object.is_object() || string_member(object, "user_id").value_or("") != user_id) return {};
  if (!has_usage(object, usage)) return {};
  return CrossSigningKeys::public_key_of(object);
}

// A cross-signing key is named by its own public key: key ABC signs under the id "ed25519:ABC". A
// missing signature and a wrong one both give false.
bool signed_by(const Json& object, const std::string& user_id, const std::string& public_key) {
  if (public_key.empty()) return false;
  return crypto::verify_json(object, user_id, "ed25519:" + public_key, public_key).ok();
}

// The object as it is signed: without its signatures and unsigned members.
Json bare(const Json& object) {
  // Works on a copy. Callers sign and upload the result, so signatures already published are not
  // sent again.
  Json out = object;
  if (out.is_object()) {
    out.erase("signatures");
    out.erase("unsigned");
  }
  return out;
}

// For public key ABC the "keys" member is {"ed25519:ABC": "ABC"}, the same id signed_by() looks
// for.
Json key_object(const std::string& user_id, std::string_view usage, const std::string& public_key) {
  return Json{{"user_id", user_id},
              {"usage", Json::array({usage})},
              {"keys", {{"ed25519:" + public_key, public_key}}}};
}

std::string_view kind_usage(CrossSigningKeyKind kind) {
  switch (kind) {
    case CrossSigningKeyKind::Master: return "master";
    case CrossSigningKeyKind::SelfSigning: return "self_signing";
    case CrossSigningKeyKind::UserSigning: return "user_signing";
  }
  return "";
}

const Json& published_of(const CrossSigningKeys& keys, CrossSigningKeyKind kind) {
  switch (kind) {
    case CrossSigningKeyKind::Master: return keys.master;
    case CrossSigningKeyKind::SelfSigning: return keys.self_signing;
    case CrossSigningKeyKind::UserSigning: return keys.user_signing;
  }
  // Reached only by a value that is none of the three kinds; the function must still return a
  // reference to something.
  return keys.master;
}

}  // namespace


std::string_view secret_name_of(CrossSigningKeyKind kind) {
  switch (kind) {
    case CrossSigningKeyKind::Master: return kSecretMasterKey;
    case CrossSigningKeyKind::SelfSigning: return kSecretSelfSigningKey;
    case CrossSigningKeyKind::UserSigning: return kSecretUserSigningKey;
  }
  return "";
}

// Other secret names give nothing, which lets a caller tell cross-signing secrets from the rest.
std::optional<CrossSigningKeyKind> cross_signing_kind_of_secret(std::string_view name) {
  if (name == kSecretMasterKey) return CrossSigningKeyKind::Master;
  if (name == kSecretSelfSigningKey) return CrossSigningKeyKind::SelfSigning;
  if (name == kSecretUserSigningKey) return CrossSigningKeyKind::UserSigning;
  return std::nullopt;
}

std::string_view own_verification_state_name(OwnVerificationState state) {
  switch (state) {
    case OwnVerificationState::Unknown: return "unknown";
    case OwnVerificationState::Verified: return "verified";
    case OwnVerificationState::Unverified: return "unverified";
  }
  return "unknown";
}

Result<std::unique_ptr<CrossSigning>> CrossSigning::create(const Context& ctx, CryptoStore& store,
                                                           OwnDevice& device, DeviceDirectory& directory,
                                                           TrustApi& api) {
  std::unique_ptr<CrossSigning> out(new CrossSigning(store, device, directory, api));
  // A failed load drops the new object and returns the error, so damaged stored keys are not
  // mistaken for holding none.
  MVX_TRY(out->load(ctx));
  return out;
}

void CrossSigning::set_secret_requester(SecretRequester requester) {
  std::lock_guard lock(m_mu);
  m_requester = std::move(requester);
}

// Fills the held keys and trust records from the store. A record that is absent is normal and
// leaves its members empty; private keys that are present but unreadable are an error. Going on
// without them would let the next persist_private_keys() overwrite the stored ones.
Status CrossSigning::load(const Context& ctx) {
  auto sealed = MVX_TRY(m_store.get_json(ctx, kPrivateKey));
  if (sealed) {
    auto pickle_key = MVX_TRY(m_store.pickle_key(ctx));
    auto encrypted = crypto::AesHmacSha2Encrypted::from_json(*sealed);
    if (!encrypted) return Error(ErrorKind::Parse, "cross-signing: the stored private keys are malformed");
    auto text = crypto::decrypt_secret(pickle_key, kPrivateKey, *encrypted);
    if (!text) return Error(ErrorKind::Generic, "cross-signing: the stored private keys do not open");
    auto parsed = parse_json(text->view(), "cross-signing keys");
    if (!parsed) return Error(ErrorKind::Parse, "cross-signing: the stored private keys are malformed");
    auto read = [&](const char* name, std::optional<crypto::Ed25519SecretKey>& into) -> Status {
      auto seed = string_member(*parsed, name);
      // A device may hold only some of the three keys, so a missing one is skipped.
      if (!seed) return ok_status();
      auto key = crypto::Ed25519SecretKey::from_base64(*seed);
      // Wiped before the key is checked, so the error path does not leave the seed text behind
      // either.
      crypto::wipe(seed->data(), seed->size());
      if (!key) return Error(ErrorKind::Parse, "cross-signing: a stored private key is malformed");
      into = std::move(key).value();
      return ok_status();
    };
    std::lock_guard lock(m_mu);
    MVX_TRY(read("master", m_master));
    MVX_TRY(read("self_signing", m_self_signing));
    MVX_TRY(read("user_signing", m_user_signing));
    parsed->clear();
  }
  auto trust = MVX_TRY(m_store.get_json(ctx, kTrustKey));
  if (trust) {
    std::lock_guard lock(m_mu);
    // "" stands for no trusted master, which is why a published key must be tested for being empty
    // before it is compared with this.
    m_trusted_own_master = string_member(*trust, "own_master").value_or("");
    if (const Json* users = object_member(*trust, "users"))
      for (const auto& [user, key] : users->items())
        if (key.is_string()) m_verified_masters[user] = key.get<std::string>();
  }
  return ok_status();
}

// Writes both records whole from memory, so callers must update the members first, and a key not
// held is absent from the new record. The lock is taken twice for short copies and is free during
// the store calls; callers must not hold it, since the mutex is not recursive.
Status CrossSigning::persist_private_keys(const Context& ctx) {
  crypto::SecretString text;
  {
    std::lock_guard lock(m_mu);
    Json keys = Json::object();
    if (m_master) keys["master"] = std::string(m_master->seed_base64().view());
    if (m_self_signing) keys["self_signing"] = std::string(m_self_signing->seed_base64().view());
    if (m_user_signing) keys["user_signing"] = std::string(m_user_signing->seed_base64().view());
    std::string dumped = keys.dump();
    text = crypto::SecretString(dumped);
    // The plain seeds sit in this text and in the values of `keys`; both are overwritten once
    // `text` has been built.
    crypto::wipe(dumped.data(), dumped.size());
    for (auto& [name, value] : keys.items()) {
      // Needs the reference: get<std::string>() would return a copy, and wiping that would leave
      // the seed in place.
      auto& s = value.get_ref<std::string&>();
      crypto::wipe(s.data(), s.size());
    }
  }
  auto pickle_key = MVX_TRY(m_store.pickle_key(ctx));
  auto sealed = MVX_TRY(crypto::encrypt_secret(pickle_key, kPrivateKey, text.view()));
  Json trust;
  {
    std::lock_guard lock(m_mu);
    trust = Json{{"own_master", m_trusted_own_master}, {"users", m_verified_masters}};
  }
  return m_store.write(ctx, {{std::string(kPrivateKey), sealed.to_json()}, {std::string(kTrustKey), trust}});
}

// Freshens the directory's list first and turns a missing identity into an error. Only the master
// is required here; a sub-key may be absent, so callers still run checked_key() on the one they
// need.
Result<CrossSigningKeys> CrossSigning::require_identity(const Context& ctx, const std::string& user_id) {
  MVX_TRY(m_directory.ensure_fresh(ctx, {user_id}));
  auto keys = MVX_TRY(m_directory.cross_signing_keys(ctx, user_id));
  if (!keys || !keys->master.is_object())
    return Error(ErrorKind::Generic, fmt::format("{} has no cross-signing identity", user_id));
  return std::move(*keys);
}

// Creates the identity in a fixed order: sub-keys are signed by the new master, all three are
// uploaded, and only then do they replace the held ones. A refused upload therefore leaves the
// held keys and trust as they were.
Status CrossSigning::bootstrap(const Context& ctx, const UiaCallback& auth) {
  const std::string& user = m_device.user_id();
  auto master = MVX_TRY(crypto::Ed25519SecretKey::generate());
  auto self_signing = MVX_TRY(crypto::Ed25519SecretKey::generate());
  auto user_signing = MVX_TRY(crypto::Ed25519SecretKey::generate());
  const std::string master_id = "ed25519:" + master.public_key();

  Json master_obj = key_object(user, "master", master.public_key());
  Json ssk_obj = MVX_TRY(crypto::sign_json(key_object(user, "self_signing", self_signing.public_key()), user,
                                           master_id, master));
  Json usk_obj = MVX_TRY(crypto::sign_json(key_object(user, "user_signing", user_signing.public_key()), user,
                                           master_id, master));
  Json body = {{"master_key", master_obj}, {"self_signing_key", ssk_obj}, {"user_signing_key", usk_obj}};
  MVX_TRY(m_api.upload_cross_signing_keys(ctx, body, auth));

  {
    // Trusted without further proof because the private master key was made here.
    std::lock_guard lock(m_mu);
    m_master = master;
    m_self_signing = self_signing;
    m_user_signing = user_signing;
    m_trusted_own_master = master.public_key();
  }
  MVX_TRY(persist_private_keys(ctx));

  // This device vouches for the master key, and the self-signing key for this device.
  Json own_keys = MVX_TRY(m_device.device_keys(ctx));
  // This signature is the last link device_cross_signed() checks for this device.
  Json device_signed = MVX_TRY(crypto::sign_json(bare(own_keys), user, "ed25519:" + self_signing.public_key(),
                                                 self_signing));
  // The device's own key is used through m_device.sign(), so sign_json gets a callback instead of
  // a key.
  crypto::JsonSigner device_signer = [this](std::string_view canonical) { return m_device.sign(canonical); };
  Json master_signed = MVX_TRY(crypto::sign_json(master_obj, user, "ed25519:" + m_device.device_id(), device_signer));
  // Both entries sit under our user id: the device keys by device id, the master by its bare
  // public key without the "ed25519:" prefix.
  MVX_TRY(m_api.upload_signatures(
      ctx, Json{{user, {{m_device.device_id(), device_signed}, {master.public_key(), master_signed}}}}));
  // Our copy of our own list must show the signatures before anyone reads this device's state.
  return m_directory.refresh(ctx, {user});
}

Result<std::optional<CrossSigningKeys>> CrossSigning::own_identity(const Context& ctx) {
  return m_directory.cross_signing_keys(ctx, m_device.user_id());
}

// A snapshot: the keys can change once the lock is released, so sign_device_keys() checks again
// for itself.
HeldKeys CrossSigning::held_keys() const {
  std::lock_guard lock(m_mu);
  return HeldKeys{m_master.has_value(), m_self_signing.has_value(), m_user_signing.has_value()};
}

std::optional<crypto::SecretString> CrossSigning::private_key(CrossSigningKeyKind kind) const {
  std::lock_guard lock(m_mu);
  const auto& key = kind == CrossSigningKeyKind::Master        ? m_master
                    : kind == CrossSigningKeyKind::SelfSigning ? m_self_signing
                                                               : m_user_signing;
  if (!key) return std::nullopt;
  return key->seed_base64();
}

// Either proof is enough: the published key equals the recorded one, or we hold its private half.
// A held master counts even before any trust has been recorded.
Result<bool> CrossSigning::own_master_trusted_with(const CrossSigningKeys& keys) {
  std::string published = checked_key(keys.master, m_device.user_id(), "master");
  // Must come before the comparison: with no trusted master recorded, a failed check would compare
  // "" with "" and count as trusted.
  if (published.empty()) return false;
  std::lock_guard lock(m_mu);
  return published == m_trusted_own_master || (m_master && m_master->public_key() == published);
}

// For another user there are two ways to trust: a recorded verification of exactly this key, or
// the chain from our trusted master to our user-signing key to their master. A recorded key that
// differs does not end the search; the chain is still tried.
Result<bool> CrossSigning::master_trusted_with(const Context& ctx, const CrossSigningKeys& keys) {
  const std::string& own_user = m_device.user_id();
  if (keys.user_id == own_user) return own_master_trusted_with(keys);
  std::string published = checked_key(keys.master, keys.user_id, "master");
  if (published.empty()) return false;
  {
    std::lock_guard lock(m_mu);
    auto it = m_verified_masters.find(keys.user_id);
    if (it != m_verified_masters.end() && it->second == published) return true;
  }
  // Signed by our user-signing key, which our trusted master signed.
  auto own = MVX_TRY(m_directory.cross_signing_keys(ctx, own_user));
  if (!own || !MVX_TRY(own_master_trusted_with(*own))) return false;
  std::string own_master = CrossSigningKeys::public_key_of(own->master);
  std::string usk = checked_key(own->user_signing, own_user, "user_signing");
  // Our user-signing key is itself taken from the published list, so it counts only once our
  // trusted master is shown to have signed it.
  if (usk.empty() || !signed_by(own->user_signing, own_user, own_master)) return false;
  return signed_by(keys.master, own_user, usk);
}

Result<bool> CrossSigning::is_own_identity_trusted(const Context& ctx) {
  auto keys = MVX_TRY(own_identity(ctx));
  if (!keys) return false;
  return own_master_trusted_with(*keys);
}

Result<bool> CrossSigning::master_trusted(const Context& ctx, const std::string& user_id) {
  auto keys = MVX_TRY(m_directory.cross_signing_keys(ctx, user_id));
  if (!keys) return false;
  return master_trusted_with(ctx, *keys);
}

Result<bool> CrossSigning::verified_identity_changed(const Context& ctx, const std::string& user_id) {
  std::string verified;
  {
    std::lock_guard lock(m_mu);
    if (user_id == m_device.user_id()) {
      verified = m_trusted_own_master;
    } else if (auto it = m_verified_masters.find(user_id); it != m_verified_masters.end()) {
      verified = it->second;
    }
  }
  // Nothing verified means nothing can have changed, so an unverified user gives false even with
  // no published key.
  if (verified.empty()) return false;
  auto keys = MVX_TRY(m_directory.cross_signing_keys(ctx, user_id));
  // With K1 verified, a published K1 gives false; K2, a malformed key or no identity gives true.
  return !keys || checked_key(keys->master, user_id, "master") != verified;
}

// Follows the chain from a trusted master to its self-signing key to the device keys, and every
// link must hold. The ids inside the signed keys are compared first, since the signature covers
// those and not the record around them; otherwise one device's signed keys could vouch for
// another's record.
Result<bool> CrossSigning::device_cross_signed(const Context& ctx, const DeviceInfo& device) {
  if (string_member(device.keys, "user_id").value_or("") != device.user_id ||
      string_member(device.keys, "device_id").value_or("") != device.device_id)
    return false;
  auto keys = MVX_TRY(m_directory.cross_signing_keys(ctx, device.user_id));
  if (!keys || keys->user_id != device.user_id) return false;
  if (!MVX_TRY(master_trusted_with(ctx, *keys))) return false;
  std::string master = CrossSigningKeys::public_key_of(keys->master);
  std::string ssk = checked_key(keys->self_signing, device.user_id, "self_signing");
  if (ssk.empty() || !signed_by(keys->self_signing, device.user_id, master)) return false;
  return signed_by(device.keys, device.user_id, ssk);
}

// Unknown means the freshened list does not contain this device. Local trust plays no part: only
// the cross-signing chain makes it Verified.
Result<OwnVerificationState> CrossSigning::own_verification_state(const Context& ctx) {
  MVX_TRY(m_directory.ensure_fresh(ctx, {m_device.user_id()}));
  auto own = MVX_TRY(m_directory.device(ctx, m_device.user_id(), m_device.device_id()));
  if (!own) return OwnVerificationState::Unknown;
  return MVX_TRY(device_cross_signed(ctx, *own)) ? OwnVerificationState::Verified : OwnVerificationState::Unverified;
}

// Checks every key before storing one, so a single bad key leaves the held set unchanged. The
// trusted master is not recorded here, but a matching imported master is what trust_own_identity()
// accepts as proof.
Status CrossSigning::import_private_keys(const Context& ctx,
                                         const std::map<CrossSigningKeyKind, crypto::SecretString>& keys) {
  if (keys.empty()) return ok_status();
  auto published = MVX_TRY(require_identity(ctx, m_device.user_id()));
  std::map<CrossSigningKeyKind, crypto::Ed25519SecretKey> parsed;
  for (const auto& [kind, seed] : keys) {
    auto key = crypto::Ed25519SecretKey::from_base64(seed.view());
    if (!key)
      return Error(ErrorKind::Generic, fmt::format("the {} cross-signing key is malformed", kind_usage(kind)));
    std::string expected = checked_key(published_of(published, kind), m_device.user_id(), kind_usage(kind));
    // An empty value means this kind is not published in valid form, so there is nothing to match
    // the private key against.
    if (expected.empty() || expected != key->public_key())
      return Error(ErrorKind::Generic,
                   fmt::format("the private {} key does not match the published cross-signing identity",
                               kind_usage(kind)));
    parsed.emplace(kind, std::move(key).value());
  }
  {
    std::lock_guard lock(m_mu);
    for (auto& [kind, key] : parsed) {
      if (kind == CrossSigningKeyKind::Master) m_master = std::move(key);
      if (kind == CrossSigningKeyKind::SelfSigning) m_self_signing = std::move(key);
      if (kind == CrossSigningKeyKind::UserSigning) m_user_signing = std::move(key);
    }
  }
  return persist_private_keys(ctx);
}

Status CrossSigning::trust_own_identity(const Context& ctx) {
  const std::string& user = m_device.user_id();
  auto published = MVX_TRY(require_identity(ctx, user));
  std::string master = checked_key(published.master, user, "master");
  if (master.empty()) return Error(ErrorKind::Generic, "the published master key is malformed");
  // What the server publishes proves nothing by itself: it could publish a master key of its
  // own that signs the real sub-keys. It is ours when we hold its private key, or when this
  // device or another one we verified signed it.
  bool vouched;
  {
    std::lock_guard lock(m_mu);
    vouched = m_master && m_master->public_key() == master;
  }
  if (!vouched) {
    for (const auto& d : MVX_TRY(m_directory.devices(ctx, user))) {
      // The id alone is not enough, because the list comes from the server: the listed key must
      // also be the one this device really has.
      bool ours = d.device_id == m_device.device_id() && d.ed25519 == m_device.ed25519();
      // Another device counts only if it was verified locally. Being cross-signed would not do, as
      // that rests on the master key still in question.
      if ((ours || d.local_trust == LocalTrust::Verified) &&
          crypto::verify_json(published.master, user, "ed25519:" + d.device_id, d.ed25519).ok()) {
        vouched = true;
        break;
      }
    }
  }
  if (!vouched)
    return Error(ErrorKind::Generic,
                 "the published master key is not vouched for: secret storage holds no matching master key and "
                 "no verified device of ours signed it");
  {
    std::lock_guard lock(m_mu);
    m_trusted_own_master = master;
  }
  MVX_TRY(persist_private_keys(ctx));
  // The lock has to be free by now, because held_keys() and sign_device_keys() take it themselves.
  if (held_keys().self_signing) MVX_TRY(sign_own_device(ctx));
  return ok_status();
}

Status CrossSigning::sign_device_keys(const Context& ctx, const Json& device_keys, const std::string& device_id) {
  const std::string& user = m_device.user_id();
  auto published = MVX_TRY(require_identity(ctx, user));
  std::optional<crypto::Ed25519SecretKey> ssk;
  {
    std::lock_guard lock(m_mu);
    // Copied so that signing and uploading run without the lock.
    ssk = m_self_signing;
  }
  if (!ssk) return Error(ErrorKind::Generic, "this device does not hold the self-signing key");
  // A signature by a replaced key would be useless: device_cross_signed() checks against the
  // published self-signing key.
  if (checked_key(published.self_signing, user, "self_signing") != ssk->public_key())
    return Error(ErrorKind::Generic, "the held self-signing key is not the published one");
  Json signed_keys = MVX_TRY(crypto::sign_json(bare(device_keys), user, "ed25519:" + ssk->public_key(), *ssk));
  return m_api.upload_signatures(ctx, Json{{user, {{device_id, signed_keys}}}});
}

Status CrossSigning::sign_own_device(const Context& ctx) {
  Json own_keys = MVX_TRY(m_device.device_keys(ctx));
  MVX_TRY(sign_device_keys(ctx, own_keys, m_device.device_id()));
  // Read back at once: until then our copy of our own list shows this device unsigned. The
  // device is signed whatever this read does: a failed one is tried again a few times, and
  // one that keeps failing leaves the copy to the next change sync announces.
  Status read = ok_status();
  for (int attempt = 0; attempt < kOwnListReadAttempts; ++attempt) {
    // A cancelled or failed wait ends the retries early, but the method still reports success
    // because the signature is already uploaded.
    if (attempt > 0 && !ctx.sleep_for(kOwnListReadRetryDelay * attempt).ok()) break;
    read = m_directory.refresh(ctx, {m_device.user_id()});
    if (read.ok()) return ok_status();
  }
  // Reached only after a failed read, since a good one returns from the loop; that is why `read`
  // holds an error here.
  std::cerr << "[e2ee] own device signed; reading our device list back failed: " << read.error().message << "\n";
  return ok_status();
}

// Success does not mean signed: with no master held, or one that is not the published key, the
// object comes back as given. A caller that needs the signature must look for it.
Result<Json> CrossSigning::sign_with_master(const Context& ctx, const Json& object) {
  std::optional<crypto::Ed25519SecretKey> master;
  {
    std::lock_guard lock(m_mu);
    master = m_master;
  }
  if (!master) return object;
  auto published = MVX_TRY(m_directory.cross_signing_keys(ctx, m_device.user_id()));
  if (!published || checked_key(published->master, m_device.user_id(), "master") != master->public_key())
    return object;
  return crypto::sign_json(object, m_device.user_id(), "ed25519:" + master->public_key(), *master);
}

Status CrossSigning::device_verified(const Context& ctx, const DeviceInfo& device) {
  // Recorded first, so the verification stands even when no self-signing key is held or the upload
  // fails.
  MVX_TRY(m_directory.set_local_trust(ctx, device.user_id, device.device_id, LocalTrust::Verified));
  // The self-signing key vouches for our own devices only; another user's device gets local trust
  // and nothing more.
  if (device.user_id != m_device.user_id() || !held_keys().self_signing) return ok_status();
  // Takes the path that also reads our list back, so our own state shows the new signature.
  if (device.device_id == m_device.device_id()) return sign_own_device(ctx);
  return sign_device_keys(ctx, device.keys, device.device_id);
}

Status CrossSigning::master_key_verified(const Context& ctx, const std::string& user_id,
                                         const std::string& master_key, const std::optional<DeviceRecipient>& via) {
  auto published = MVX_TRY(require_identity(ctx, user_id));
  // The key that was verified may no longer be the published one; recording it then would trust an
  // identity the server does not show.
  if (checked_key(published.master, user_id, "master") != master_key)
    return Error(ErrorKind::Generic, "the verified master key is not the published one");
  const std::string& own_user = m_device.user_id();
  if (user_id == own_user) {
    SecretRequester requester;
    {
      std::lock_guard lock(m_mu);
      m_trusted_own_master = master_key;
      // Copied under the lock and called after it is released, so the requester may use this
      // object without deadlock.
      requester = m_requester;
    }
    MVX_TRY(persist_private_keys(ctx));
    if (held_keys().self_signing) MVX_TRY(sign_own_device(ctx));
    // Comes last, when the trust is already stored. `via` names the device to ask for the secrets;
    // without it or a requester this step is skipped.
    if (via && requester) MVX_TRY(requester(ctx, *via));
    return ok_status();
  }
  std::optional<crypto::Ed25519SecretKey> usk;
  {
    std::lock_guard lock(m_mu);
    m_verified_masters[user_id] = master_key;
    usk = m_user_signing;
  }
  MVX_TRY(persist_private_keys(ctx));
  // Without the user-signing key the verification stays a local record, which
  // master_trusted_with() accepts by itself.
  if (!usk) return ok_status();
  auto own = MVX_TRY(require_identity(ctx, own_user));
  // A signature by a key that is not published would not be accepted, so the local record is left
  // to stand alone and this is no error.
  if (checked_key(own.user_signing, own_user, "user_signing") != usk->public_key()) return ok_status();
  Json signed_master = MVX_TRY(crypto::sign_json(bare(published.master), own_user, "ed25519:" + usk->public_key(), *usk));
  // Filed under the other user's id and master key, while the signature inside is under ours; this
  // is the one master_trusted_with() checks last.
  return m_api.upload_signatures(ctx, Json{{user_id, {{master_key, signed_master}}}});
}

}  // namespace mvx::matrix::e2ee
