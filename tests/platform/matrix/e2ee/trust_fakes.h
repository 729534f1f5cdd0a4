// Fakes of the engine's interfaces for the trust tests: our own devices, a device directory,
// the trust calls (account data, key uploads, backup versions) kept in memory, a room-key
// store and a to-device sender that records.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/matrix/crypto/signing.h"
#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/services.h"
#include "platform/matrix/store.h"
#include "support/temp_dir.h"

namespace mvx::matrix::e2ee::trust_test {

// Each call starts its own 20-second deadline, so a test that passes a fresh ctx() per operation
// does not spend one budget across all of them.
inline Context ctx() { return Context::background().with_timeout(std::chrono::seconds(20)); }

// The published state that the fakes share (what the server would keep).
struct Published {
  // Guards both maps below. The directory and the trust API lock this same mutex through their
  // shared pointer, so what one uploads the other reads at once.
  std::mutex mu;
  std::map<std::string, CrossSigningKeys> identities;
  std::map<std::pair<std::string, std::string>, DeviceInfo> devices;  // (user, device)
};

// Adds the signatures of `from` beside those already in `into`; its other fields are ignored. With
// {"@a": {"ed25519:D": s1}} in `into` and {"@a": {"ed25519:M": s2}} in `from`, both entries end up
// under "@a". The same user and key id is overwritten, and a `from` without signatures changes
// nothing.
inline void merge_signatures(Json& into, const Json& from) {
  if (const Json* sigs = object_member(from, "signatures"))
    for (const auto& [user, keys] : sigs->items())
      for (const auto& [id, sig] : keys.items()) into["signatures"][user][id] = sig;
}

// Only the Ed25519 key is real, so signatures made here can be verified. The Curve25519 key is a
// plain label, so this device cannot take part in an actual Olm exchange.
class FakeDevice final : public OwnDevice {
 public:
  FakeDevice(std::string user, std::string device)
      : m_user(std::move(user)), m_device(std::move(device)), m_key(*crypto::Ed25519SecretKey::generate()) {
    // Derived from the device id alone: "DEV1" gets "curve-DEV1". Two users with the same device
    // id would share this key, which matters for lookups by curve key.
    m_curve = "curve-" + m_device;
  }
  const std::string& user_id() const override { return m_user; }
  const std::string& device_id() const override { return m_device; }
  const std::string& curve25519() const override { return m_curve; }
  const std::string& ed25519() const override { return m_key.public_key(); }
  Result<Json> device_keys(const Context&) override {
    Json keys = {{"user_id", m_user},
                 {"device_id", m_device},
                 {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                 {"keys", {{"curve25519:" + m_device, m_curve}, {"ed25519:" + m_device, m_key.public_key()}}}};
    // The object is signed with the very key it lists, under the device's own user and key id. It
    // is built anew on each call, so it carries no signatures that were added to a published copy.
    return crypto::sign_json(keys, m_user, "ed25519:" + m_device, m_key);
  }
  Result<std::string> sign(std::string_view message) override { return m_key.sign(message); }

  // Snapshot to hand to FakeDirectory::publish. Because the keys come fresh from device_keys,
  // publishing it a second time replaces the stored entry and drops signatures merged in by
  // upload_signatures.
  DeviceInfo info() {
    DeviceInfo d;
    d.user_id = m_user;
    d.device_id = m_device;
    d.curve25519 = m_curve;
    d.ed25519 = m_key.public_key();
    d.keys = *device_keys(ctx());
    return d;
  }

 private:
  std::string m_user, m_device, m_curve;
  crypto::Ed25519SecretKey m_key;
};

// Devices and identities come from the shared state, while local trust belongs to each instance.
// Two directories over one Published therefore see the same devices but can hold different trust
// decisions. Lock order is the shared mutex first, then m_mu inside with_trust.
class FakeDirectory final : public DeviceDirectory {
 public:
  explicit FakeDirectory(std::shared_ptr<Published> p) : m_p(std::move(p)) {}

  void publish(const DeviceInfo& d) {
    std::lock_guard lock(m_p->mu);
    m_p->devices[{d.user_id, d.device_id}] = d;
  }
  // A user without devices yields an empty list, not an error. The results are copies, so changing
  // them leaves the published entries alone.
  Result<std::vector<DeviceInfo>> devices(const Context&, const std::string& user_id) override {
    std::lock_guard lock(m_p->mu);
    std::vector<DeviceInfo> out;
    for (auto& [k, d] : m_p->devices)
      if (k.first == user_id) out.push_back(with_trust(d));
    return out;
  }
  Result<std::optional<DeviceInfo>> device(const Context&, const std::string& user_id,
                                           const std::string& device_id) override {
    std::lock_guard lock(m_p->mu);
    auto it = m_p->devices.find({user_id, device_id});
    if (it == m_p->devices.end()) return std::optional<DeviceInfo>();
    return std::optional<DeviceInfo>(with_trust(it->second));
  }
  Result<std::optional<DeviceInfo>> device_by_curve25519(const Context&, const std::string& user_id,
                                                         const std::string& curve) override {
    std::lock_guard lock(m_p->mu);
    for (auto& [k, d] : m_p->devices)
      if (k.first == user_id && d.curve25519 == curve) return std::optional<DeviceInfo>(with_trust(d));
    return std::optional<DeviceInfo>();
  }
  // Candidates are matched by curve key across all users, not just the sender's. A key published
  // by somebody else thus still reaches bind_session_device, which makes the decision.
  Result<SessionDevice> session_device(const Context&, const std::string& sender, const std::string& curve,
                                       const std::string& ed25519) override {
    std::lock_guard lock(m_p->mu);
    std::vector<DeviceInfo> candidates;
    for (auto& [k, d] : m_p->devices)
      if (d.curve25519 == curve) candidates.push_back(with_trust(d));
    return bind_session_device(sender, curve, ed25519, candidates);
  }
  Result<std::optional<CrossSigningKeys>> cross_signing_keys(const Context&, const std::string& user_id) override {
    std::lock_guard lock(m_p->mu);
    auto it = m_p->identities.find(user_id);
    if (it == m_p->identities.end()) return std::optional<CrossSigningKeys>();
    return std::optional<CrossSigningKeys>(it->second);
  }
  // Reads go straight to the shared state, so there is no cached copy to bring up to date. Unlike
  // refresh, this is not counted.
  Status ensure_fresh(const Context&, const std::vector<std::string>&) override { return ok_status(); }
  // The next `failing_refreshes` forced reads fail as a transport failure would.
  Status refresh(const Context&, const std::vector<std::string>&) override {
    // Failed calls count too: with failing_refreshes at 2, three calls give error, error, ok and
    // leave refreshes at 3.
    ++refreshes;
    if (failing_refreshes > 0) {
      --failing_refreshes;
      return Error(ErrorKind::Transport, "connection reset");
    }
    return ok_status();
  }
  std::atomic<int> failing_refreshes{0};
  std::atomic<int> refreshes{0};
  Status set_local_trust(const Context&, const std::string& user_id, const std::string& device_id,
                         LocalTrust trust) override {
    std::lock_guard lock(m_mu);
    m_trust[{user_id, device_id}] = trust;
    return ok_status();
  }
  // The callback is dropped, so neither publish nor an identity upload notifies anyone.
  void on_keys_changed(std::function<void(const std::string&)>) override {}

 private:
  // Takes the device by value so that the decision lands on the copy, never in the shared entry.
  // Any local_trust the published record carried is replaced, with Unset when this instance has no
  // decision. Callers already hold the shared mutex.
  DeviceInfo with_trust(DeviceInfo d) {
    std::lock_guard lock(m_mu);
    auto it = m_trust.find({d.user_id, d.device_id});
    d.local_trust = it == m_trust.end() ? LocalTrust::Unset : it->second;
    return d;
  }
  std::shared_ptr<Published> m_p;
  std::mutex m_mu;
  std::map<std::pair<std::string, std::string>, LocalTrust> m_trust;  // this device's own decisions
};

// The trust calls over the shared published state.
class FakeTrustApi final : public TrustApi {
 public:
  FakeTrustApi(std::shared_ptr<Published> p, std::string user) : m_p(std::move(p)), m_user(std::move(user)) {}

  std::map<std::string, Json> account_data;
  // Recursive so that a test holding it can still call the backup methods from the same thread.
  std::recursive_mutex mu;      // tests that change the backup under a running uploader take it
  std::optional<Json> backup;  // the current version, with "version"
  std::map<std::string, std::map<std::string, Json>> room_keys;  // room → session → data
  std::optional<Error> next_error;  // answered by the next backup call
  int signature_uploads = 0;
  // Not reset on deletion: create gives "1", and after a delete the next create gives "2". A
  // caller still using "1" is then refused.
  int version_counter = 0;

  Result<std::optional<Json>> get_account_data(const Context&, std::string_view type) override {
    auto it = account_data.find(std::string(type));
    if (it == account_data.end()) return std::optional<Json>();
    return std::optional<Json>(it->second);
  }
  Status put_account_data(const Context&, std::string_view type, const Json& content) override {
    account_data[std::string(type)] = content;
    return ok_status();
  }
  // Plays one round of interactive authentication with a password stage. An error from the
  // callback is returned and nothing is stored; on success the content of the answer is not
  // examined.
  Status upload_cross_signing_keys(const Context&, const Json& body, const UiaCallback& auth) override {
    UiaChallenge challenge;
    challenge.session = "s1";
    challenge.flows = {{std::string(kPasswordStage)}};
    // Runs before the shared mutex is taken. That mutex is not recursive, so a callback that reads
    // the directory would deadlock if the lock were already held.
    auto answer = auth(challenge);
    if (!answer) return std::move(answer).error();
    std::lock_guard lock(m_p->mu);
    CrossSigningKeys keys;
    keys.user_id = m_user;
    keys.master = body["master_key"];
    keys.self_signing = body["self_signing_key"];
    keys.user_signing = body["user_signing_key"];
    // Replaces the whole identity, including signatures merged into the earlier master key.
    m_p->identities[m_user] = keys;
    return ok_status();
  }
  // The body maps user to id to signed object, where the id is either a device id or the public
  // master key. Devices are tried first; an id that matches neither is skipped and the call still
  // succeeds.
  Status upload_signatures(const Context&, const Json& body) override {
    ++signature_uploads;
    std::lock_guard lock(m_p->mu);
    for (const auto& [user, objects] : body.items())
      for (const auto& [id, object] : objects.items()) {
        auto dev = m_p->devices.find({user, id});
        if (dev != m_p->devices.end()) {
          merge_signatures(dev->second.keys, object);
          continue;
        }
        auto ident = m_p->identities.find(user);
        // A master key is addressed by its public key value, not by a key id, hence the comparison
        // with the value inside "keys".
        if (ident != m_p->identities.end() && cross_signing_key(ident->second.master) == id)
          merge_signatures(ident->second.master, object);
      }
    return ok_status();
  }
  Result<std::optional<Json>> get_backup_version(const Context&) override {
    std::lock_guard guard(mu);
    if (auto e = take_error()) return *e;
    return backup;
  }
  Result<std::string> create_backup_version(const Context&, const Json& body) override {
    std::lock_guard guard(mu);
    if (auto e = take_error()) return *e;
    backup = body;
    (*backup)["version"] = std::to_string(++version_counter);
    // Keys belong to one version, so a new backup starts empty.
    room_keys.clear();
    return (*backup)["version"].get<std::string>();
  }
  // Removes the current backup whichever version is named, and leaves next_error for a later call.
  // The room keys stay in memory, but reads and writes answer with the wrong-version error until a
  // create, which clears them.
  Status delete_backup_version(const Context&, const std::string&) override {
    std::lock_guard guard(mu);
    backup.reset();
    return ok_status();
  }
  // An injected error comes first, then the version check, and only then are sessions written, so
  // a refused upload leaves room_keys untouched. Data already held for a session is overwritten.
  Status put_room_keys(const Context&, const std::string& version, const Json& body) override {
    std::lock_guard guard(mu);
    if (auto e = take_error()) return *e;
    if (!backup || (*backup)["version"] != version) return wrong_version();
    for (const auto& [room, r] : body["rooms"].items())
      for (const auto& [session, data] : r["sessions"].items()) room_keys[room][session] = data;
    return ok_status();
  }
  Result<Json> get_room_keys(const Context&, const std::string& version,
                             const std::optional<std::string>& room_id) override {
    std::lock_guard guard(mu);
    if (auto e = take_error()) return *e;
    if (!backup || (*backup)["version"] != version) return wrong_version();
    // Indexing creates an empty entry for an unknown room, so asking for one returns an empty
    // "sessions" object and not an error. The loop over all rooms passes only existing names, so
    // it inserts nothing while iterating.
    auto sessions_of = [&](const std::string& room) {
      Json s = Json::object();
      for (auto& [id, d] : room_keys[room]) s[id] = d;
      return s;
    };
    if (room_id) return Json{{"sessions", sessions_of(*room_id)}};
    Json rooms = Json::object();
    for (auto& [room, _] : room_keys) rooms[room]["sessions"] = sessions_of(room);
    return Json{{"rooms", rooms}};
  }

  // Returns the first value under "keys", or an empty string when there is none. A cross-signing
  // key object holds a single key there.
  static std::string cross_signing_key(const Json& object) {
    for (const auto& [id, v] : object["keys"].items()) return v.get<std::string>();
    return {};
  }

 private:
  std::optional<Error> take_error() {
    auto e = std::move(next_error);
    // Moving out of an optional leaves it engaged, so without this reset the same error would be
    // answered again by later calls.
    next_error.reset();
    return e;
  }
  static Error wrong_version() {
    Error e(ErrorKind::Http, "M_WRONG_ROOM_KEYS_VERSION: wrong version (HTTP 403)");
    e.http_status = 403;
    e.errcode = std::string(kWrongRoomKeysVersion);
    return e;
  }
  std::shared_ptr<Published> m_p;
  std::string m_user;
};

class FakeRoomKeys final : public RoomKeyStore {
 public:
  std::mutex mu;
  std::vector<ExportedRoomKey> sessions;
  std::set<std::pair<std::string, std::string>> backed_up;
  std::vector<ExportedRoomKey> imported;
  bool imported_from_backup = false;
  std::function<void()> listener;

  // The lock ends with the inner block, before the listener runs. A listener that calls
  // sessions_to_back_up takes the same non-recursive mutex and would otherwise deadlock.
  void add(ExportedRoomKey k) {
    {
      std::lock_guard lock(mu);
      sessions.push_back(std::move(k));
    }
    if (listener) listener();
  }
  // Imports are only recorded: they do not join `sessions`, so they are never offered for backup.
  // The flag reflects the latest call, and the count includes duplicates.
  Result<size_t> import_room_keys(const Context&, const std::vector<ExportedRoomKey>& keys, bool from_backup) override {
    std::lock_guard lock(mu);
    imported.insert(imported.end(), keys.begin(), keys.end());
    imported_from_backup = from_backup;
    return keys.size();
  }
  // Goes in the order of adding and skips marked sessions. With five sessions, the first two
  // marked and a limit of 2, it returns the third and fourth. They are offered again until
  // mark_backed_up names them.
  Result<std::vector<ExportedRoomKey>> sessions_to_back_up(const Context&, size_t limit) override {
    std::lock_guard lock(mu);
    std::vector<ExportedRoomKey> out;
    for (auto& s : sessions)
      if (!backed_up.count({s.room_id, s.session_id}) && out.size() < limit) out.push_back(s);
    return out;
  }
  Status mark_backed_up(const Context&, const std::vector<std::pair<std::string, std::string>>& ids) override {
    std::lock_guard lock(mu);
    backed_up.insert(ids.begin(), ids.end());
    return ok_status();
  }
  std::optional<Error> fail_reset;  // answered by reset_backed_up (a store that cannot write)
  Status reset_backed_up(const Context&) override {
    std::lock_guard lock(mu);
    // The marks survive a failed reset. The error is not consumed, so every reset fails until the
    // test clears it.
    if (fail_reset) return *fail_reset;
    backed_up.clear();
    return ok_status();
  }
  // Holds one listener; registering another replaces it.
  void on_new_sessions(std::function<void()> l) override { listener = std::move(l); }
  size_t backed_up_count() {
    std::lock_guard lock(mu);
    return backed_up.size();
  }
};

class FakeSender final : public ToDeviceSender {
 public:
  struct Sent {
    std::vector<DeviceInfo> devices;
    std::string type;
    Json content;
  };
  std::vector<Sent> encrypted;
  std::vector<std::pair<std::string, std::map<std::string, std::map<std::string, Json>>>> plain;

  // Records the request without encrypting anything. The empty failure list tells the caller that
  // every device was reached.
  Result<std::vector<DeviceFailure>> send_encrypted(const Context&, const std::vector<DeviceInfo>& devices,
                                                   std::string_view type, const Json& content) override {
    encrypted.push_back({devices, std::string(type), content});
    return std::vector<DeviceFailure>{};
  }
  Status send_plain(const Context&, std::string_view type,
                    const std::map<std::string, std::map<std::string, Json>>& messages) override {
    plain.emplace_back(std::string(type), messages);
    return ok_status();
  }
};

// A store directory opened as a crypto store.
struct TestStore {
  // Members are destroyed in reverse order, so the crypto store goes before the store it was built
  // on, and the directory goes last.
  testutil::TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<CryptoStore> crypto;
  TestStore() {
    auto s = Store::open(ctx(), dir.path(), std::nullopt);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    store = std::move(s).value();
    crypto = std::make_unique<CryptoStore>(*store);
  }
};

}  // namespace mvx::matrix::e2ee::trust_test
