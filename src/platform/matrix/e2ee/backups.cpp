/*
 * Keeps megolm sessions backed up on the server, encrypted to a backup public key, and restores
 * them from there. Creating, enabling from a secret and resuming meet in enable_with(), which
 * checks the key against the server's version, stores it sealed, publishes it in m_active and
 * wakes the worker. The worker thread runs upload_pending(), which sends batches until the room
 * key store has none left. m_state steers both sides: uploads stop once it is neither Enabled nor
 * Downloading. Network and store calls work on copies of m_active, so m_mu is held only briefly.
 */
#include "platform/matrix/e2ee/backups.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/secret_storage.h"
#include "platform/matrix/crypto/signing.h"

namespace mvx::matrix::e2ee {

namespace {

// Serves both as the store key of the record and as the name under which the private key is
// sealed; resume() must pass the same name that persist() used.
constexpr std::string_view kActiveKey = "e2ee/backup/active";
constexpr size_t kUploadBatch = 100;
// Covers one whole upload_pending() run of the worker, not each batch. Batches marked before it
// expires stay marked, and the retry goes on from there.
constexpr auto kUploadTimeout = std::chrono::seconds(60);
constexpr auto kRetryDelay = std::chrono::seconds(10);

// The server's answer when the version written to is no longer its current one. Sending again
// cannot help, so upload_pending() looks up the new version and run() does not schedule a retry.
bool is_wrong_version(const Error& e) { return e.kind == ErrorKind::Http && e.errcode == kWrongRoomKeysVersion; }

// Keeps a BackupState for the length of an operation and puts back `after` at the end unless
// the operation set another one.
class Transition {
 public:
  // Callers pass state() as `after` to return to where they were; the argument is evaluated before
  // this constructor stores `during`.
  Transition(std::atomic<BackupState>& state, BackupState during, BackupState after)
      : m_state(state), m_during(during), m_after(after) {
    m_state.store(during);
  }
  // Without this call an early return, such as one from MVX_TRY, ends in the `after` given at
  // construction.
  void finish(BackupState final_state) { m_after = final_state; }
  ~Transition() {
    BackupState expected = m_during;
    // Swaps only while the state is still `during`. If on_version_changed() stores Unknown in the
    // middle of a download, the exchange fails and Unknown stays instead of being overwritten with
    // Enabled.
    m_state.compare_exchange_strong(expected, m_after);
  }

 private:
  std::atomic<BackupState>& m_state;
  BackupState m_during;
  BackupState m_after;
};

// Accepts exactly 32 decoded bytes. Bad base64, a wrong length and a refused key give the same
// error, which does not repeat any of the input.
Result<crypto::PkDecryption> key_from_base64(std::string_view b64) {
  auto bytes = crypto::base64_decode_secret(b64);
  if (!bytes || bytes->size() != 32) return Error(ErrorKind::Generic, "the backup key is malformed");
  auto key = crypto::PkDecryption::from_private_key(*bytes);
  if (!key) return Error(ErrorKind::Generic, "the backup key is malformed");
  return std::move(key).value();
}

// Empty when the device has no such key; auth_data_trusted() then skips the signature.
std::string device_ed25519(const DeviceInfo& device) {
  const Json* keys = object_member(device.keys, "keys");
  if (keys == nullptr) return {};
  return string_member(*keys, "ed25519:" + device.device_id).value_or("");
}

}  // namespace

std::string_view backup_state_name(BackupState state) {
  switch (state) {
    case BackupState::Unknown: return "Unknown";
    case BackupState::Creating: return "Creating";
    case BackupState::Enabling: return "Enabling";
    case BackupState::Resuming: return "Resuming";
    case BackupState::Enabled: return "Enabled";
    case BackupState::Downloading: return "Downloading";
    case BackupState::Disabling: return "Disabling";
  }
  // Reached only for a value outside the enum. With no default case above, a compiler can warn
  // when a new state is not handled.
  return "Unknown";
}

// Shared between Backups and the callback it registers with the room key store, which may outlive
// it. `self` is read and cleared under `mu`, so a callback either finishes before close() goes on
// or finds null.
struct BackupsAlive {
  std::mutex mu;
  Backups* self = nullptr;
};

Backups::Backups(CryptoStore& store, OwnDevice& device, DeviceDirectory& directory, CrossSigning& cross_signing,
                 TrustApi& api, RoomKeyStore& room_keys)
    : m_store(store),
      m_device(device),
      m_directory(directory),
      m_cross_signing(cross_signing),
      m_api(api),
      m_room_keys(room_keys) {
  m_alive = std::make_shared<BackupsAlive>();
  m_alive->self = this;
  m_room_keys.on_new_sessions([alive = m_alive] {
    std::lock_guard lock(alive->mu);
    if (alive->self != nullptr) alive->self->wake();
  });
  // Started last, because run() uses the members set up above from its first moment.
  m_worker = std::thread([this] { run(); });
}

Backups::~Backups() { close(); }

// May be called more than once, since the destructor calls it again: the later call finds no
// joinable thread. It must not run on the worker thread, which it joins.
void Backups::close() {
  {
    std::lock_guard lock(m_alive->mu);
    // Cleared first, so that no new session notification can call into this object while it shuts
    // down.
    m_alive->self = nullptr;
  }
  {
    std::lock_guard lock(m_worker_mu);
    m_closing = true;
  }
  // Cancels the context of an upload in progress; otherwise the join could wait until the upload
  // timeout.
  m_worker_ctx.cancel();
  m_worker_cv.notify_all();
  if (m_worker.joinable()) m_worker.join();
}

// Sets the flag under the mutex, so a wake between the worker's check of the predicate and its
// sleep is not lost. Several wakes before the worker runs collapse into one upload run.
void Backups::wake() {
  {
    std::lock_guard lock(m_worker_mu);
    m_pending = true;
  }
  m_worker_cv.notify_all();
}

void Backups::run() {
  std::unique_lock lock(m_worker_mu);
  while (!m_closing) {
    m_worker_cv.wait(lock, [this] { return m_closing || m_pending; });
    if (m_closing) break;
    // Cleared before the upload, not after: a session that arrives while the lock is released sets
    // it again and gets another round.
    m_pending = false;
    lock.unlock();
    Status st = ok_status();
    if (state() == BackupState::Enabled) st = upload_pending(m_worker_ctx.with_timeout(kUploadTimeout));
    lock.lock();
    // Only close() cuts the delay short; a wake during it just leaves m_pending set, which keeps a
    // failing server from being asked on each new session.
    if (!st && !m_closing && !is_wrong_version(st.error())) {
      // Try again later (the network may be back by then).
      m_worker_cv.wait_for(lock, kRetryDelay, [this] { return m_closing; });
      m_pending = true;
    }
  }
}

void Backups::set_key_created_listener(KeyCreatedListener listener) {
  std::lock_guard lock(m_mu);
  m_key_created = std::move(listener);
}

std::optional<BackupInfo> Backups::info() const {
  std::lock_guard lock(m_mu);
  if (!m_active) return std::nullopt;
  return m_active->info;
}

std::optional<crypto::SecretString> Backups::private_key() const {
  std::lock_guard lock(m_mu);
  if (!m_active) return std::nullopt;
  return crypto::base64_encode_secret(m_active->private_key);
}

// Returns a copy, so the caller can go to the network without m_mu. An operation keeps the version
// and key it started with, even if another thread replaces m_active meanwhile.
Result<Backups::Active> Backups::require_active() const {
  std::lock_guard lock(m_mu);
  if (!m_active) return Error(ErrorKind::Generic, "the key backup is not enabled");
  return *m_active;
}

Result<bool> Backups::exists_on_server(const Context& ctx) {
  auto version = MVX_TRY(m_api.get_backup_version(ctx));
  return version.has_value();
}

// Without an active backup the record is removed. Otherwise the private key is sealed under the
// store's pickle key, while version, public key and trust flag are stored as they are.
Status Backups::persist(const Context& ctx, const std::optional<Active>& active) {
  if (!active) return m_store.remove(ctx, kActiveKey);
  auto pickle_key = MVX_TRY(m_store.pickle_key(ctx));
  auto b64 = crypto::base64_encode_secret(active->private_key);
  auto sealed = MVX_TRY(crypto::encrypt_secret(pickle_key, kActiveKey, b64.view()));
  return m_store.put_json(ctx, kActiveKey,
                          Json{{"version", active->info.version},
                               {"public_key", active->info.public_key},
                               {"trusted", active->info.trusted},
                               {"key", sealed.to_json()}});
}

// True as soon as one signature of our own user verifies with a key we accept: this device's, the
// master key if our identity is trusted, or that of another device of ours that is verified
// locally or by cross-signing. Other signatures are passed over, not treated as errors.
Result<bool> Backups::auth_data_trusted(const Context& ctx, const Json& auth_data, const std::string& public_key) {
  const std::string& user = m_device.user_id();
  const Json* signatures = object_member(auth_data, "signatures");
  const Json* ours = signatures ? object_member(*signatures, user) : nullptr;
  if (ours == nullptr) return false;
  (void)public_key;
  auto own = MVX_TRY(m_directory.cross_signing_keys(ctx, user));
  std::string master;
  // Stays empty while our own identity is not trusted, so a signature by the master key then does
  // not count.
  if (own && MVX_TRY(m_cross_signing.is_own_identity_trusted(ctx))) master = CrossSigningKeys::public_key_of(own->master);
  for (const auto& [key_id, sig] : ours->items()) {
    if (key_id.rfind("ed25519:", 0) != 0 || !sig.is_string()) continue;
    // The prefix is 8 characters long: "ed25519:ABCD" gives "ABCD", which is a device id or the
    // public master key itself.
    std::string id = key_id.substr(8);
    std::string key;
    if (id == m_device.device_id()) {
      key = m_device.ed25519();
    } else if (!master.empty() && id == master) {
      key = master;
    } else {
      auto device = MVX_TRY(m_directory.device(ctx, user, id));
      if (!device) continue;
      bool verified = device->local_trust == LocalTrust::Verified || MVX_TRY(m_cross_signing.device_cross_signed(ctx, *device));
      if (!verified) continue;
      key = device_ed25519(*device);
    }
    if (!key.empty() && crypto::verify_json(auth_data, user, key_id, key)) return true;
  }
  return false;
}

// Whether `key` opens the backup that `version_info` describes (its algorithm and public key).
static Status check_key_fits(const crypto::PkDecryption& key, const Json& version_info) {
  if (string_member(version_info, "algorithm").value_or("") != kBackupAlgorithm)
    return Error(ErrorKind::Generic, "the server's key backup uses an unsupported algorithm");
  const Json* auth_data = object_member(version_info, "auth_data");
  std::string published = auth_data ? string_member(*auth_data, "public_key").value_or("") : "";
  // The empty check makes a version without a public key fail here. Callers may therefore rely on
  // auth_data being present after success.
  if (published.empty() || published != key.public_key())
    return Error(ErrorKind::Generic, "the backup key does not match the server's current key backup");
  return ok_status();
}

// Common end of create(), enable_from_secret(), resume() and on_version_changed(). Nothing is
// changed until the key is known to fit, and m_active changes only after the store has accepted
// the record.
Status Backups::enable_with(const Context& ctx, const crypto::PkDecryption& key, const Json& version_info) {
  std::string version = MVX_TRY(require_string(version_info, "version", "key backup"));
  MVX_TRY(check_key_fits(key, version_info));
  // Not null here: check_key_fits() has already found a public key in it.
  const Json* auth_data = object_member(version_info, "auth_data");
  std::string published = string_member(*auth_data, "public_key").value_or("");
  Active active;
  active.info = BackupInfo{version, published, false};
  auto trusted = auth_data_trusted(ctx, *auth_data, published);
  // A failed check counts as untrusted and does not stop the enabling; the flag is only recorded
  // in the info.
  active.info.trusted = trusted.ok() && *trusted;
  active.private_key = MVX_TRY(key.private_key());

  std::optional<std::string> previous;
  auto stored = MVX_TRY(m_store.get_json(ctx, kActiveKey));
  if (stored) previous = string_member(*stored, "version");
  // The backed-up marks belong to one version. With "3" stored and "4" on the server they are
  // reset, so the sessions go up again; with "3" on both sides they stay. No stored version also
  // differs. The reset comes before persist(), so after a failure in between the old version is
  // still stored and the next attempt resets again.
  if (previous != version) MVX_TRY(m_room_keys.reset_backed_up(ctx));
  MVX_TRY(persist(ctx, active));
  {
    std::lock_guard lock(m_mu);
    m_active = std::move(active);
  }
  m_state.store(BackupState::Enabled);
  wake();
  return ok_status();
}

// A failure before the new version is enabled restores the previous state. If only the listener
// fails, the error is returned although the backup exists and is enabled.
Result<std::string> Backups::create(const Context& ctx) {
  Transition t(m_state, BackupState::Creating, state());
  auto key = MVX_TRY(crypto::PkDecryption::generate());
  Json auth_data = {{"public_key", key.public_key()}};
  crypto::JsonSigner signer = [this](std::string_view canonical) { return m_device.sign(canonical); };
  auth_data = MVX_TRY(crypto::sign_json(auth_data, m_device.user_id(), "ed25519:" + m_device.device_id(), signer));
  auth_data = MVX_TRY(m_cross_signing.sign_with_master(ctx, auth_data));
  Json body = {{"algorithm", kBackupAlgorithm}, {"auth_data", auth_data}};
  std::string version = MVX_TRY(m_api.create_backup_version(ctx, body));
  // Adds the version the server assigned, which gives the body the shape enable_with() expects of
  // a server answer.
  body["version"] = version;
  MVX_TRY(enable_with(ctx, key, body));
  t.finish(BackupState::Enabled);
  KeyCreatedListener listener;
  {
    std::lock_guard lock(m_mu);
    // Copied so that it runs without m_mu; a listener that calls info() or private_key() would
    // otherwise block on the lock held here.
    listener = m_key_created;
  }
  if (listener) {
    auto b64 = crypto::base64_encode_secret(MVX_TRY(key.private_key()));
    MVX_TRY(listener(ctx, b64));
  }
  return version;
}

Status Backups::enable_from_secret(const Context& ctx, std::string_view private_key_b64) {
  BackupState before = state();
  // On failure a backup that was enabled stays so; any other earlier state, including a passing
  // one, ends as Unknown.
  Transition t(m_state, BackupState::Enabling, before == BackupState::Enabled ? before : BackupState::Unknown);
  auto key = MVX_TRY(key_from_base64(private_key_b64));
  auto version = MVX_TRY(m_api.get_backup_version(ctx));
  if (!version) return Error(ErrorKind::Generic, "there is no key backup on the server");
  MVX_TRY(enable_with(ctx, key, *version));
  t.finish(BackupState::Enabled);
  return ok_status();
}

// Restores the backup from the stored record at startup. No record is a success that leaves the
// state Unknown. The record is removed only after the server has answered and its backup is
// missing or does not fit the key.
Status Backups::resume(const Context& ctx) {
  Transition t(m_state, BackupState::Resuming, BackupState::Unknown);
  auto stored = MVX_TRY(m_store.get_json(ctx, kActiveKey));
  if (!stored) return ok_status();
  auto pickle_key = MVX_TRY(m_store.pickle_key(ctx));
  const Json* sealed = object_member(*stored, "key");
  auto encrypted = sealed ? crypto::AesHmacSha2Encrypted::from_json(*sealed)
                          : Result<crypto::AesHmacSha2Encrypted>(Error("missing"));
  if (!encrypted) return Error(ErrorKind::Parse, "key backup: the stored key is malformed");
  auto b64 = crypto::decrypt_secret(pickle_key, kActiveKey, *encrypted);
  if (!b64) return Error(ErrorKind::Generic, "key backup: the stored key does not open");
  auto key = MVX_TRY(key_from_base64(b64->view()));
  // A failed request returns here, before the removal below, so being offline does not cost the
  // stored key.
  auto version = MVX_TRY(m_api.get_backup_version(ctx));
  if (version && check_key_fits(key, *version)) {
    // Any other failure (the store, the network) leaves the key in place for the next start.
    MVX_TRY(enable_with(ctx, key, *version));
    t.finish(BackupState::Enabled);
    return ok_status();
  }
  // The server's backup is gone or was replaced by one with another key.
  MVX_TRY(persist(ctx, std::nullopt));
  std::lock_guard lock(m_mu);
  m_active.reset();
  return ok_status();
}

// Deletes on the server first: if that fails, the local key and the previous state remain and the
// call can be repeated. With no active backup only the local record is cleared.
Status Backups::disable(const Context& ctx) {
  Transition t(m_state, BackupState::Disabling, state());
  auto active = info();
  if (active) MVX_TRY(m_api.delete_backup_version(ctx, active->version));
  MVX_TRY(persist(ctx, std::nullopt));
  {
    std::lock_guard lock(m_mu);
    m_active.reset();
  }
  t.finish(BackupState::Unknown);
  return ok_status();
}

// Decides what becomes of our key once the server refuses its version. A fitting key adopts the
// new version, a definite answer without a fit drops the key, and a failed lookup keeps it with
// the state at Unknown.
void Backups::on_version_changed(const Context& ctx) {
  // Stops further uploads to the old version; only a successful enable_with() sets Enabled again.
  m_state.store(BackupState::Unknown);
  auto key = private_key();
  auto version = m_api.get_backup_version(ctx);
  // `version` tells whether the request succeeded, `*version` whether the server has a backup at
  // all.
  if (key && version && *version) {
    auto pk = key_from_base64(key->view());
    if (pk && check_key_fits(*pk, **version)) {
      // Our key opens the new version: any other failure (the store, say) keeps it for the
      // next try, as a resume does.
      if (auto enabled = enable_with(ctx, *pk, **version); !enabled)
        fmt::print(stderr, "[e2ee] key backup: the new version is not adopted yet: {}\n", enabled.error().message);
      return;
    }
  }
  if (version) {  // a definite answer: our key no longer fits the server's backup
    (void)persist(ctx, std::nullopt);
    std::lock_guard lock(m_mu);
    m_active.reset();
  }
}

// Sends batches until nothing is left. With 250 sessions waiting, the passes carry 100, 100 and
// 50, and a fourth finds none and returns.
Status Backups::upload_pending(const Context& ctx) {
  // Admits one uploader at a time, so two callers do not pick and send the same unmarked batch.
  std::lock_guard upload_lock(m_upload_mu);
  while (true) {
    MVX_TRY(ctx.check());
    BackupState s = state();
    // Checked again on each pass, so disabling or a version change ends the loop between batches.
    if (s != BackupState::Enabled && s != BackupState::Downloading) return ok_status();
    Active active = MVX_TRY(require_active());
    auto sessions = MVX_TRY(m_room_keys.sessions_to_back_up(ctx, kUploadBatch));
    if (sessions.empty()) return ok_status();
    auto encryption = MVX_TRY(crypto::PkEncryption::from_public_key(active.info.public_key));
    Json rooms = Json::object();
    std::vector<std::pair<std::string, std::string>> ids;
    for (const ExportedRoomKey& k : sessions) {
      Json data = {{"algorithm", k.algorithm},
                   {"sender_key", k.sender_key},
                   {"session_key", k.session_key},
                   {"sender_claimed_keys", k.sender_claimed_keys},
                   {"forwarding_curve25519_key_chain", k.forwarding_curve25519_key_chain}};
      std::string text = data.dump();
      auto message = encryption.encrypt(text);
      // The plaintext copies are wiped before the result is looked at, so a failed encryption
      // leaves neither behind.
      crypto::wipe(text.data(), text.size());
      crypto::wipe(data["session_key"].get_ref<std::string&>().data(), k.session_key.size());
      if (!message) return std::move(message).error();
      // Index, forward count and verified flag stay outside the encrypted part, because the server
      // compares them when it already holds a copy of the session.
      rooms[k.room_id]["sessions"][k.session_id] = {
          {"first_message_index", k.first_known_index},
          {"forwarded_count", k.forwarded_count()},
          {"is_verified", k.verified},
          {"session_data", {{"ephemeral", message->ephemeral}, {"ciphertext", message->ciphertext}, {"mac", message->mac}}}};
      ids.emplace_back(k.room_id, k.session_id);
    }
    auto put = m_api.put_room_keys(ctx, active.info.version, Json{{"rooms", std::move(rooms)}});
    if (!put) {
      // Runs with m_upload_mu held. Adopting the new version only wakes the worker, which starts
      // over after this call has returned its error.
      if (is_wrong_version(put.error())) on_version_changed(ctx);
      return put;
    }
    // Marked only after the server took the batch. If marking fails, the same sessions are sent
    // again, which is better than missing from the backup.
    MVX_TRY(m_room_keys.mark_backed_up(ctx, ids));
  }
}

// Decrypts one room's sessions and imports them in a single call. An entry that cannot be read is
// counted and skipped, so it does not hold back the others; the result is the count the import
// reports.
Result<size_t> Backups::import_sessions(const Context& ctx, const Active& active, const std::string& room_id,
                                        const Json& sessions) {
  auto decryption = MVX_TRY(crypto::PkDecryption::from_private_key(active.private_key));
  std::vector<ExportedRoomKey> keys;
  size_t malformed = 0;
  for (const auto& [session_id, entry] : sessions.items()) {
    const Json* data = object_member(entry, "session_data");
    auto ephemeral = data ? string_member(*data, "ephemeral") : std::nullopt;
    auto ciphertext = data ? string_member(*data, "ciphertext") : std::nullopt;
    auto mac = data ? string_member(*data, "mac") : std::nullopt;
    if (!ephemeral || !ciphertext || !mac) {
      ++malformed;
      continue;
    }
    // Positional: ciphertext, mac, ephemeral. All three are strings, so a swapped order would
    // still compile and merely fail to decrypt.
    auto plain = decryption.decrypt({*ciphertext, *mac, *ephemeral});
    if (!plain) {
      ++malformed;
      continue;
    }
    auto parsed = parse_json(crypto::as_text(*plain), "backed-up session");
    if (!parsed || !parsed->is_object()) {
      ++malformed;
      continue;
    }
    ExportedRoomKey key;
    key.algorithm = string_member(*parsed, "algorithm").value_or("");
    // Room and session id come from the keys of the server's answer; the encrypted data written by
    // upload_pending() does not contain them.
    key.room_id = room_id;
    key.session_id = session_id;
    key.sender_key = string_member(*parsed, "sender_key").value_or("");
    auto session_key = string_member(*parsed, "session_key");
    if (key.algorithm != kMegolmAlgorithm || key.sender_key.empty() || !session_key || session_id.empty()) {
      ++malformed;
      if (session_key) crypto::wipe(session_key->data(), session_key->size());
      // Wipes the JSON's own copy too, as the entry is dropped here without reaching the wipes
      // further down.
      if (auto it = parsed->find("session_key"); it != parsed->end() && it->is_string())
        crypto::wipe(it->get_ref<std::string&>().data(), it->get_ref<std::string&>().size());
      continue;
    }
    key.session_key = std::move(*session_key);
    if (const Json* claimed = object_member(*parsed, "sender_claimed_keys"))
      for (const auto& [alg, value] : claimed->items())
        if (value.is_string()) key.sender_claimed_keys[alg] = value.get<std::string>();
    if (const Json* chain = array_member(*parsed, "forwarding_curve25519_key_chain"))
      for (const Json& c : *chain)
        if (c.is_string()) key.forwarding_curve25519_key_chain.push_back(c.get<std::string>());
    // A missing or negative index becomes 0: both -5 and no value give 0.
    key.first_known_index = static_cast<uint32_t>(std::max<int64_t>(0, int_member(entry, "first_message_index").value_or(0)));
    // Encrypting to the backup takes only its public key, so a successful decryption does not
    // prove who wrote the entry. The server's is_verified is not consulted.
    key.verified = false;
    if (auto it = parsed->find("session_key"); it != parsed->end() && it->is_string())
      crypto::wipe(it->get_ref<std::string&>().data(), it->get_ref<std::string&>().size());
    keys.push_back(std::move(key));
  }
  if (malformed > 0) fmt::print(stderr, "[e2ee] key backup: {} backed-up sessions of a room could not be read\n", malformed);
  if (keys.empty()) return size_t{0};
  auto imported = m_room_keys.import_room_keys(ctx, keys, true);
  // The result is held until the keys are wiped, so a failed import clears them as well.
  for (auto& k : keys) crypto::wipe(k.session_key.data(), k.session_key.size());
  return imported;
}

Result<size_t> Backups::download_room_keys_for_room(const Context& ctx, const std::string& room_id) {
  // Comes before the transition, so a call without an active backup fails without touching the
  // state.
  Active active = MVX_TRY(require_active());
  Transition t(m_state, BackupState::Downloading, BackupState::Enabled);
  Json answer = MVX_TRY(m_api.get_room_keys(ctx, active.info.version, room_id));
  const Json* sessions = object_member(answer, "sessions");
  if (sessions == nullptr) return size_t{0};
  return import_sessions(ctx, active, room_id, *sessions);
}

Result<size_t> Backups::download_all(const Context& ctx) {
  Active active = MVX_TRY(require_active());
  Transition t(m_state, BackupState::Downloading, BackupState::Enabled);
  Json answer = MVX_TRY(m_api.get_room_keys(ctx, active.info.version, std::nullopt));
  const Json* rooms = object_member(answer, "rooms");
  if (rooms == nullptr) return size_t{0};
  size_t total = 0;
  for (const auto& [room_id, room] : rooms->items()) {
    const Json* sessions = object_member(room, "sessions");
    // A room without a sessions object is passed over, whereas a failed import ends the whole
    // download; rooms handled before it have already been imported.
    if (sessions == nullptr) continue;
    total += MVX_TRY(import_sessions(ctx, active, room_id, *sessions));
  }
  return total;
}

}  // namespace mvx::matrix::e2ee
