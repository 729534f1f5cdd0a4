// Fuzz target: what other devices and the homeserver send the encryption engine besides
// ciphertext. The first byte picks the reader, the rest is its JSON:
//   0  a /keys/query answer ("device_keys", "master_keys", "self_signing_keys",
//      "user_signing_keys"), applied user by user to the device lists, and a /keys/claim share;
//   1  a decrypted to-device event for the room-key handler ({"type", "content", "from",
//      "encrypted"}: m.room_key, m.forwarded_room_key, m.room_key.withheld, key requests);
//   2  the SAS messages of one verification ({"start", "accept", "key", "mac"}), on both sides;
//      and a verification whose other side runs in the process, with edits of its MAC message
//      ({"we_start", "their_keys", "mac_edits", "keys_mac"}, see sas_with_the_other_side);
//   3  the QR sign-in channel: the code's bytes (the text, base64-decoded when it decodes) and
//      a message of the secure channel;
//   4  secret gossip between two devices of ours, A (holding every secret) and B (asking A):
//      {"to": 0 A | 1 B, "type", "content", "from": 0 A, 1 B, 2 an unverified device of ours,
//      3 another user's device, "encrypted"};
//   5  a key-backup answer, read as the restore of one room ({"sessions": …}) and of all rooms
//      ({"rooms": …}) reads it.
// In the input, "$SESSION_KEY" stands for a Megolm session key and "$SESSION_ID" for its id,
// "$EXPORTED_KEY" for the same session exported, "$BOB_CURVE"/"$BOB_ED" for the peer's keys and
// "$BOB_DEVICE_KEYS" (with its quotes) for the peer's device keys, signed as published;
// "$REQUEST_ID" for a request id B is waiting on, "$MASTER_KEY" and "$BACKUP_KEY" for A's
// secrets, "$BACKUP_SESSION" (with its quotes) for a session entry as the backup holds it.
// Checks: nothing crashes or throws; the same /keys/query share applied again changes nothing,
// and every device kept is the one its entry names, and reads back as itself; a room key
// reaches the sessions only Olm-encrypted from a device in the directory, a forwarded key only
// from our own trusted device; a SAS MAC check never answers a key we did not know, verifies a
// key only by the MAC the other side made over that same key, and accepts an honest MAC; a QR code
// that parses writes back to the same code; a secret goes out only to B, the verified device
// of ours that asked, and is the secret it names; B gives up a request only for A's encrypted
// answer and keeps no secret but A's; a backup answer imports as many keys as the restore
// counts, each of the room it came under, none verified.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_reached.h"
#include "megolm_fakes.h"
#include "trust_rig.h"
#include "platform/matrix/crypto/megolm.h"
#include "platform/matrix/e2ee/device_lists.h"
#include "platform/matrix/e2ee/sas_flow_protocol.h"
#include "platform/matrix/oauth/qr/qr_code_data.h"
#include "platform/matrix/oauth/qr/secure_channel.h"
#include "platform/matrix/oauth/encoding.h"

namespace {

using namespace mvx;
using namespace mvx::matrix;
using namespace mvx::matrix::e2ee;
using namespace mvx::matrix::e2ee::testing;

constexpr const char* kMe = "@me:hs";
constexpr const char* kBob = "@bob:hs";

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "e2ee input fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Our device with its sessions and room-key handler, a peer (bob), and two more devices of our
// own: one we trust, one we do not.
struct World {
  std::filesystem::path dir;
  FakeNetwork net;
  RoomSetup rooms;
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  std::unique_ptr<Engine> me;
  FakeOwnDevice bob{kBob, "BOBDEV"};
  FakeOwnDevice mine_trusted{kMe, "TRUSTED"};
  FakeOwnDevice mine_untrusted{kMe, "UNTRUSTED"};
  std::string session_key, session_id, exported_key, bob_device_keys;
  std::set<std::pair<std::string, std::string>> received;  // (room, session) the handler kept

  World() {
    char pattern[] = "/tmp/mvx-e2ee-input-fuzz-XXXXXX";
    dir = ::mkdtemp(pattern);
    me = make_engine(dir, kMe, "MEDEV", directory, net, rooms);
    for (auto* d : {&bob, &mine_trusted, &mine_untrusted}) directory->put(d->info());
    me->trusted_own_devices.insert("TRUSTED");
    me->sessions->on_session_received([this](const std::string& room, const std::string& session) { received.emplace(room, session); });
    auto outbound = crypto::MegolmOutbound::create().value();
    session_id = outbound.session_id();
    session_key = std::string(outbound.session_key().value().view());
    auto inbound = crypto::MegolmInbound::from_session_key(session_key).value();
    exported_key = std::string(inbound.export_at(0).value().view());
    bob_device_keys = bob.device_keys(ctx()).value().dump();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(world().dir, ec);
    });
  }
  static World& world();
};

World& World::world() {
  static World* w = new World();
  return *w;
}

void keys_query(const Json& answer) {
  if (!answer.is_object()) return;
  auto member = [&](const char* part, const std::string& user) -> const Json* {
    auto p = answer.find(part);
    if (p == answer.end() || !p->is_object()) return nullptr;
    auto u = p->find(user);
    return u == p->end() ? nullptr : &*u;
  };
  std::set<std::string> users;
  for (const char* part : {"device_keys", "master_keys", "self_signing_keys", "user_signing_keys"})
    if (auto p = answer.find(part); p != answer.end() && p->is_object())
      for (const auto& [user, _] : p->items()) users.insert(user);
  DeviceLists lists(nullptr);
  for (const auto& user : users) {
    const Json* devices = member("device_keys", user);
    const Json* master = member("master_keys", user);
    const Json* self_signing = member("self_signing_keys", user);
    const Json* user_signing = member("user_signing_keys", user);
    (void)check_cross_signing(user, master, self_signing, user_signing);
    lists.track({user});
    (void)lists.apply_query(user, devices, master, self_signing, user_signing, lists.user(user)->generation);
    const auto again = lists.apply_query(user, devices, master, self_signing, user_signing, lists.user(user)->generation);
    if (again.changed) fail("keys/query", "the same answer changed the list again for " + user);
    for (const auto& [id, device] : lists.user(user)->devices) {
      if (device.user_id != user || device.device_id != id) fail("keys/query", "a device kept under another name");
      auto back = device_from_json(device_to_json(device));
      if (!back || device_to_json(*back) != device_to_json(device)) fail("keys/query", "a kept device reads back changed");
      if (auto claimed = member("one_time_keys", user); claimed && claimed->is_object() && claimed->contains(id))
        (void)verified_one_time_key((*claimed)[id], device);
    }
    if (devices && devices->is_object())
      for (const auto& [id, keys] : devices->items()) (void)parse_device_keys(user, id, keys);
  }
}

void room_keys(const Json& in) {
  if (!in.is_object()) return;
  auto& w = World::world();
  const FakeOwnDevice* from = &w.bob;
  const int64_t pick = in.contains("from") && in["from"].is_number_integer() ? in["from"].get<int64_t>() : 0;
  if (pick == 1) from = &w.mine_trusted;
  if (pick == 2) from = &w.mine_untrusted;
  ToDeviceEvent ev;
  ev.type = in.contains("type") && in["type"].is_string() ? in["type"].get<std::string>() : "";
  ev.content = in.contains("content") ? in["content"] : Json::object();
  ev.sender = from->user_id();
  ev.encrypted = in.contains("encrypted") && in["encrypted"] == true;
  if (ev.encrypted) {
    ev.sender_curve25519 = from->curve25519();
    ev.sender_ed25519 = from->ed25519();
    ev.sender_device = from->info();
  }
  w.received.clear();
  (void)w.me->handler->handle_to_device(ctx(), ev);
  if (w.received.empty()) return;
  if (!ev.encrypted) fail("room keys", "a key that came in clear was kept: " + ev.type);
  if (ev.type == "m.forwarded_room_key" && from != &w.mine_trusted)
    fail("room keys", "a forwarded key from a device we do not trust was kept");
}

const mvx::testutil::fuzz::MustReach kMacVerified("a SAS MAC verified a key");
const mvx::testutil::fuzz::MustReach kMacRefused("a SAS MAC edited or over another key was refused");

// Both sides of one verification in the process, bob's and ours, exchange keys honestly (we
// start when "we_start" is true, else bob does); then bob MACs "their_keys" (key id → key; his
// device key and the master key as we know them when absent) and the input edits his MAC
// message: "mac_edits" sets members of the MAC map (a string: that value, "$MAC_OF:<id>" the
// MAC bob made for another id; null removes it), "keys_mac" replaces the MAC of the key list.
void sas_with_the_other_side(const Json& in, const SasPartyIds& us, const SasPartyIds& them,
                             const std::map<std::string, std::string>& known) {
  const bool we_start = in.contains("we_start") && in["we_start"] == true;
  auto first = SasProtocol::start(we_start ? us : them, we_start ? them : us, "txn");
  if (!first.ok()) fail("sas", "no start");
  auto second = SasProtocol::from_their_start(we_start ? them : us, we_start ? us : them, "txn", first->start_content());
  if (!second.ok()) fail("sas", "our own start is refused");
  auto accept = second->accept_content();
  if (!accept.ok()) fail("sas", "no accept");
  auto starter_key = first->on_accept(*accept);
  if (!starter_key.ok() || !second->on_key(*starter_key).ok() || !first->on_key(second->key_content()).ok())
    fail("sas", "an honest key exchange fails");
  SasProtocol& ours = we_start ? *first : *second;
  SasProtocol& bobs = we_start ? *second : *first;
  if (ours.emoji_indices().value() != bobs.emoji_indices().value()) fail("sas", "the two sides show other emoji");

  std::map<std::string, std::string> their_keys = known;
  if (const Json* listed = in.contains("their_keys") ? object_member(in, "their_keys") : nullptr) {
    their_keys.clear();
    for (const auto& [id, key] : listed->items())
      if (key.is_string()) their_keys[id] = key.get<std::string>();
  }
  auto made = bobs.mac_content(their_keys);
  if (!made.ok()) fail("sas", "bob cannot MAC his keys");
  Json mac = *made;
  const Json* edits = in.contains("mac_edits") ? object_member(in, "mac_edits") : nullptr;
  if (edits)
    for (const auto& [id, value] : edits->items()) {
      if (value.is_null()) {
        mac["mac"].erase(id);
      } else if (value.is_string() && value.get<std::string>().starts_with("$MAC_OF:")) {
        const std::string of = value.get<std::string>().substr(8);
        if ((*made)["mac"].contains(of)) mac["mac"][id] = (*made)["mac"][of];
      } else {
        mac["mac"][id] = value;
      }
    }
  const bool keys_edited = in.contains("keys_mac");
  if (keys_edited) mac["keys"] = in["keys_mac"];

  auto verified = ours.check_mac(mac, known);
  bool agree = true;  // every key bob MACed that we know is the key we know
  std::set<std::string> expected;
  for (const auto& [id, key] : their_keys)
    if (auto k = known.find(id); k != known.end()) {
      agree = agree && k->second == key;
      expected.insert(id);
    }
  if (!verified.ok()) {
    if (!edits && !keys_edited && agree) fail("sas", "an honest MAC was refused: " + verified.error().message);
    kMacRefused.hit();
    return;
  }
  for (const auto& id : *verified) {
    if (!known.contains(id)) fail("sas", "a MAC check answered a key we did not know: " + id);
    auto it = their_keys.find(id);
    if (it == their_keys.end() || it->second != known.at(id)) fail("sas", "a key verified that bob did not MAC: " + id);
    if (!mac["mac"].contains(id) || mac["mac"][id] != (*made)["mac"][id])
      fail("sas", "a key verified by a MAC bob did not make for it: " + id);
  }
  if (!edits && !keys_edited) {
    if (!agree) fail("sas", "a MAC over another key than ours was accepted");
    if (std::set<std::string>(verified->begin(), verified->end()) != expected)
      fail("sas", "an honest MAC verified other keys than both sides know");
  }
  if (!verified->empty()) kMacVerified.hit();
}

void sas(const Json& in) {
  if (!in.is_object()) return;
  auto part = [&](const char* name) { return in.contains(name) ? in[name] : Json(); };
  const SasPartyIds us{kMe, "MEDEV"}, them{kBob, "BOBDEV"};
  const std::map<std::string, std::string> known = {{"ed25519:BOBDEV", "bobkey"}, {"ed25519:MASTER", "masterkey"}};
  auto check_mac = [&](const SasProtocol& p) {
    auto verified = p.check_mac(part("mac"), known);
    if (!verified.ok()) return;
    for (const auto& id : *verified)
      if (!known.contains(id)) fail("sas", "a MAC check answered a key we did not know: " + id);
  };
  // They started: we accept and exchange keys.
  if (auto accepter = SasProtocol::from_their_start(us, them, "txn", part("start")); accepter.ok()) {
    (void)accepter->accept_content();
    if (accepter->on_key(part("key")).ok()) {
      (void)accepter->emoji_indices();
      (void)accepter->decimals();
      (void)accepter->mac_content(known);
      check_mac(*accepter);
    }
  }
  // We started: their accept, their key, their MAC.
  if (auto starter = SasProtocol::start(us, them, "txn"); starter.ok()) {
    if (starter->on_accept(part("accept")).ok() && starter->on_key(part("key")).ok()) check_mac(*starter);
  }
  sas_with_the_other_side(in, us, them, known);
}

void qr_channel(const std::string& text) {
  using namespace mvx::matrix::oauth;
  Bytes bytes(text.begin(), text.end());
  if (auto decoded = base64_decode(text, Base64::Standard)) bytes = *decoded;
  if (auto code = QrCodeData::from_bytes(bytes); code.ok()) {
    auto written = code->to_bytes();
    if (!written.ok()) fail("qr", "a parsed code does not write back");
    auto again = QrCodeData::from_bytes(*written);
    if (!again.ok() || !(*again == *code)) fail("qr", "a parsed code writes back as another");
  }
  static const EphemeralSecret ours = EphemeralSecret::generate();
  static const EphemeralSecret theirs = EphemeralSecret::generate();
  auto pair = [&] {
    auto cipher = ChannelCipher::derive(ours.bytes(), public_key_of(ours.bytes()), public_key_of(theirs.bytes()), false);
    auto peer = ChannelCipher::derive(theirs.bytes(), public_key_of(theirs.bytes()), public_key_of(ours.bytes()), true);
    if (!cipher.ok() || !peer.ok()) fail("qr", "no channel keys");
    return std::pair{std::move(*cipher), std::move(*peer)};
  };
  // A message of the channel as the peer could write it, and the peer's own sealed text.
  auto [cipher, peer] = pair();
  (void)cipher.open(text);
  auto [fresh, fresh_peer] = pair();
  auto opened = fresh.open(fresh_peer.seal(text));
  if (!opened.ok() || *opened != text) fail("qr", "a sealed message does not open to itself");
}

// --- secret gossip and the key backup: the trust pieces over their fakes ---

namespace trust = mvx::matrix::e2ee::trust_test;

constexpr const char* kBackupRoom = "!backup:hs";

UiaCallback trust_auth() { return password_uia(kMe, "pw"); }

// The stores of the worlds below live as long as the process; their folders go at its end.
void remove_at_exit(const std::filesystem::path& dir) {
  static auto* dirs = new std::vector<std::filesystem::path>();
  if (dirs->empty())
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : *dirs) std::filesystem::remove_all(d, ec);
    });
  dirs->push_back(dir);
}

struct TrustWorld {
  std::shared_ptr<trust::Published> published = std::make_shared<trust::Published>();
  trust::FakeTrustApi api{published, kMe};
  trust::DeviceRig a{published, api, kMe, "ADEV"};
  trust::DeviceRig b{published, api, kMe, "BDEV"};
  trust::DeviceRig stranger{published, api, kMe, "CDEV"};
  trust::FakeDevice bob{kBob, "BOBDEV"};
  std::string master, backup_key;

  TrustWorld() {
    for (auto* rig : {&a, &b, &stranger}) remove_at_exit(rig->store.dir.path());
    a.dir.publish(bob.info());
    if (!a.xs->bootstrap(trust::ctx(), trust_auth()).ok()) fail("gossip", "no identity");
    if (!a.recovery->enable(trust::ctx()).ok()) fail("gossip", "no recovery");
    if (!a.xs->device_verified(trust::ctx(), b.published_info()).ok()) fail("gossip", "B not verified");
    if (!b.dir.set_local_trust(trust::ctx(), kMe, "ADEV", LocalTrust::Verified).ok()) fail("gossip", "A not trusted");
    master = std::string(a.xs->private_key(CrossSigningKeyKind::Master)->view());
    backup_key = std::string(a.backups->private_key()->view());
  }
  static TrustWorld& world() {
    static TrustWorld* w = new TrustWorld();
    return *w;
  }
  // B waits on at least one request to A.
  std::string request_id() {
    if (b.gossip->outstanding().empty()) (void)b.gossip->request_secrets(trust::ctx(), {kMe, "ADEV"});
    auto waiting = b.gossip->outstanding();
    return waiting.empty() ? std::string() : waiting.begin()->first;
  }
};

void secret_gossip(const Json& in) {
  if (!in.is_object()) return;
  auto& w = TrustWorld::world();
  auto int_of = [&](const char* name) {
    return in.contains(name) && in[name].is_number_integer() ? in[name].get<int64_t>() : 0;
  };
  trust::DeviceRig& to = int_of("to") == 1 ? w.b : w.a;
  const int64_t pick = int_of("from");
  DeviceInfo from = pick == 1 ? w.b.published_info()
                    : pick == 2 ? w.stranger.published_info()
                    : pick == 3 ? w.bob.info()
                                : w.a.published_info();
  if (auto current = to.dir.device(trust::ctx(), from.user_id, from.device_id); current.ok() && *current) from = **current;
  ToDeviceEvent ev;
  ev.type = in.contains("type") && in["type"].is_string() ? in["type"].get<std::string>() : "";
  ev.content = in.contains("content") ? in["content"] : Json::object();
  ev.sender = from.user_id;
  ev.encrypted = in.contains("encrypted") && in["encrypted"] == true;
  if (ev.encrypted) {
    ev.sender_curve25519 = from.curve25519;
    ev.sender_ed25519 = from.ed25519;
    ev.sender_device = from;
  }
  to.sender.encrypted.clear();
  to.sender.plain.clear();
  const auto waiting = to.gossip->outstanding();
  to.gossip->on_to_device(trust::ctx(), ev);

  for (const auto& sent : to.sender.encrypted) {
    if (&to != &w.a) fail("gossip", "B answered a request: it holds nothing asked of it");
    if (ev.sender != kMe) fail("gossip", "a secret went out for another user's request");
    if (sent.devices.size() != 1 || sent.devices[0].device_id != "BDEV")
      fail("gossip", "a secret went to a device that is not our verified one");
    const std::string name = ev.content.is_object() && ev.content.contains("name") && ev.content["name"].is_string()
                                 ? ev.content["name"].get<std::string>()
                                 : "";
    std::optional<crypto::SecretString> held;
    if (auto kind = cross_signing_kind_of_secret(name)) held = w.a.xs->private_key(*kind);
    if (name == kSecretBackupKey) held = w.a.backups->private_key();
    if (!held || sent.content.value("secret", "") != held->view())
      fail("gossip", "the secret sent is not the one named: " + name);
  }
  const auto left = to.gossip->outstanding();
  const bool from_a = from.user_id == kMe && from.device_id == "ADEV";
  if (left.size() < waiting.size() && (!ev.encrypted || !from_a))
    fail("gossip", "a request was given up for an answer that is not A's, encrypted");
  for (auto kind : {CrossSigningKeyKind::Master, CrossSigningKeyKind::SelfSigning, CrossSigningKeyKind::UserSigning}) {
    auto held = to.xs->private_key(kind);
    auto theirs = w.a.xs->private_key(kind);
    if (held && (!theirs || held->view() != theirs->view())) fail("gossip", "a cross-signing key kept that is not ours");
  }
  if (auto held = to.backups->private_key(); held && held->view() != w.backup_key)
    fail("gossip", "a backup key kept that does not fit the backup");
}

// The backup answers whatever the input says for the restore's reads.
class AnsweringTrustApi final : public TrustApi {
 public:
  explicit AnsweringTrustApi(trust::FakeTrustApi& inner) : m_inner(inner) {}
  std::optional<Json> answer;

  Result<std::optional<Json>> get_account_data(const Context& c, std::string_view type) override {
    return m_inner.get_account_data(c, type);
  }
  Status put_account_data(const Context& c, std::string_view type, const Json& content) override {
    return m_inner.put_account_data(c, type, content);
  }
  Status upload_cross_signing_keys(const Context& c, const Json& body, const UiaCallback& auth) override {
    return m_inner.upload_cross_signing_keys(c, body, auth);
  }
  Status upload_signatures(const Context& c, const Json& body) override { return m_inner.upload_signatures(c, body); }
  Result<std::optional<Json>> get_backup_version(const Context& c) override { return m_inner.get_backup_version(c); }
  Result<std::string> create_backup_version(const Context& c, const Json& body) override {
    return m_inner.create_backup_version(c, body);
  }
  Status delete_backup_version(const Context& c, const std::string& version) override {
    return m_inner.delete_backup_version(c, version);
  }
  Status put_room_keys(const Context& c, const std::string& version, const Json& body) override {
    return m_inner.put_room_keys(c, version, body);
  }
  Result<Json> get_room_keys(const Context& c, const std::string& version,
                             const std::optional<std::string>& room_id) override {
    if (answer) return *answer;
    return m_inner.get_room_keys(c, version, room_id);
  }

 private:
  trust::FakeTrustApi& m_inner;
};

struct BackupWorld {
  std::shared_ptr<trust::Published> published = std::make_shared<trust::Published>();
  trust::FakeTrustApi inner{published, kMe};
  AnsweringTrustApi api{inner};
  trust::FakeDevice device{kMe, "MEDEV"};
  trust::FakeDirectory dir{published};
  trust::TestStore store;
  trust::FakeRoomKeys keys;
  std::unique_ptr<CrossSigning> xs;
  std::unique_ptr<Backups> backups;
  std::string session;  // one entry as the backup keeps it

  BackupWorld() {
    remove_at_exit(store.dir.path());
    dir.publish(device.info());
    xs = CrossSigning::create(trust::ctx(), *store.crypto, device, dir, api).value();
    if (!xs->bootstrap(trust::ctx(), trust_auth()).ok()) fail("backup", "no identity");
    backups = std::make_unique<Backups>(*store.crypto, device, dir, *xs, api, keys);
    if (!backups->create(trust::ctx()).ok()) fail("backup", "no backup");
    keys.add(trust::room_key(kBackupRoom, "SESSION", "session-key"));
    if (!backups->upload_pending(trust::ctx()).ok()) fail("backup", "no upload");
    std::lock_guard guard(inner.mu);
    session = inner.room_keys[kBackupRoom]["SESSION"].dump();
  }
  static BackupWorld& world() {
    static BackupWorld* w = new BackupWorld();
    return *w;
  }
  std::vector<ExportedRoomKey> take_imported() {
    std::lock_guard lock(keys.mu);
    return std::exchange(keys.imported, {});
  }
};

void backup_answer(const Json& answer) {
  auto& w = BackupWorld::world();
  w.api.answer = answer;
  auto check = [&](const Result<size_t>& counted, const std::vector<ExportedRoomKey>& imported, auto room_ok) {
    if (w.backups->state() != BackupState::Enabled) fail("backup", "the restore left the backup not enabled");
    if (!counted.ok()) return;
    if (*counted != imported.size()) fail("backup", "the restore counts other keys than it imported");
    for (const auto& k : imported) {
      if (!room_ok(k.room_id)) fail("backup", "a key imported for a room it did not come under: " + k.room_id);
      if (k.verified || k.algorithm != kMegolmAlgorithm || k.session_id.empty() || k.sender_key.empty() ||
          k.session_key.empty())
        fail("backup", "a key imported that the backup entry did not make whole");
    }
  };
  (void)w.take_imported();
  auto one = w.backups->download_room_keys_for_room(trust::ctx(), kBackupRoom);
  check(one, w.take_imported(), [](const std::string& room) { return room == kBackupRoom; });
  auto all = w.backups->download_all(trust::ctx());
  const Json* rooms = answer.is_object() ? object_member(answer, "rooms") : nullptr;
  check(all, w.take_imported(), [&](const std::string& room) { return rooms && rooms->contains(room); });
  w.api.answer.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& w = World::world();
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  replace_all(text, "$SESSION_KEY", w.session_key);
  replace_all(text, "$SESSION_ID", w.session_id);
  replace_all(text, "$EXPORTED_KEY", w.exported_key);
  replace_all(text, "\"$BOB_DEVICE_KEYS\"", w.bob_device_keys);
  replace_all(text, "$BOB_CURVE", w.bob.curve25519());
  replace_all(text, "$BOB_ED", w.bob.ed25519());
  if (text.find("$REQUEST_ID") != std::string::npos) replace_all(text, "$REQUEST_ID", TrustWorld::world().request_id());
  if (text.find("$MASTER_KEY") != std::string::npos) replace_all(text, "$MASTER_KEY", TrustWorld::world().master);
  if (text.find("$BACKUP_KEY") != std::string::npos) replace_all(text, "$BACKUP_KEY", TrustWorld::world().backup_key);
  if (text.find("\"$BACKUP_SESSION\"") != std::string::npos)
    replace_all(text, "\"$BACKUP_SESSION\"", BackupWorld::world().session);
  try {
    const int kind = data[0] % 6;
    if (kind == 3) {
      qr_channel(text);
      return 0;
    }
    auto json = parse_json(text, "fuzz input");
    if (!json) return 0;
    if (kind == 0) keys_query(*json);
    if (kind == 1) room_keys(*json);
    if (kind == 2) sas(*json);
    if (kind == 4) secret_gossip(*json);
    if (kind == 5) backup_answer(*json);
  } catch (const std::exception& e) {
    fail("threw", e.what());
  }
  return 0;
}
