/*
 * Checks the keys a server reports for users and their devices, and keeps the results in memory
 * with one stored value per user. A user enters through track() as outdated; the answer to a key
 * query then goes through apply_query(), which merges it into the entry and clears the mark if no
 * change came in between. Changes to the map do not reach the store by themselves: track() and
 * mark_changed() hand back writes for the caller to commit, while apply_query() and
 * set_local_trust() need a persist() afterwards. The free functions hold the signature and
 * ownership checks and the JSON form that load() reads back.
 */
#include "platform/matrix/e2ee/device_lists.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/matrix/crypto/signing.h"

namespace mvx::matrix::e2ee {

// Declared with the shared types; defined here, next to the only code that builds them.
namespace {

// These words are the stored form of the trust mark, so trust_from() must know each of them; a
// renamed word would make marks already stored read as unset.
std::string_view trust_name(LocalTrust t) {
  switch (t) {
    case LocalTrust::Verified: return "verified";
    case LocalTrust::Blacklisted: return "blacklisted";
    case LocalTrust::Ignored: return "ignored";
    case LocalTrust::Unset: break;
  }
  return "unset";
}

// A missing or unknown word reads as Unset, so a damaged value cannot turn into a verified device.
LocalTrust trust_from(std::string_view s) {
  if (s == "verified") return LocalTrust::Verified;
  if (s == "blacklisted") return LocalTrust::Blacklisted;
  if (s == "ignored") return LocalTrust::Ignored;
  return LocalTrust::Unset;
}

bool has_usage(const Json& key, std::string_view usage) {
  const Json* u = array_member(key, "usage");
  if (!u) return false;
  return std::any_of(u->begin(), u->end(), [&](const Json& x) { return x.is_string() && x == usage; });
}

// A cross-signing key object of `user_id` with `usage` and exactly one ed25519 key whose id
// names the key itself.
bool well_formed_cross_signing_key(const Json& key, const std::string& user_id, std::string_view usage) {
  // string_member() answers an optional, so a missing "user_id" compares unequal and the key is
  // rejected.
  if (!key.is_object() || string_member(key, "user_id") != user_id || !has_usage(key, usage)) return false;
  const Json* keys = object_member(key, "keys");
  if (!keys || keys->size() != 1) return false;
  auto it = keys->begin();
  // The id must repeat the public key: {"ed25519:ABC": "ABC"} passes and {"ed25519:ABC": "XYZ"}
  // does not. signed_by_master() relies on this when it builds the signature's key id from the key
  // itself.
  return it.value().is_string() && it.key() == "ed25519:" + it.value().get<std::string>();
}

bool signed_by_master(const Json& key, const std::string& user_id, const std::string& master_pub) {
  return crypto::verify_json(key, user_id, "ed25519:" + master_pub, master_pub).ok();
}

}  // namespace

SessionDevice bind_session_device(const std::string& sender, const std::string& curve25519, const std::string& ed25519,
                                  const std::vector<DeviceInfo>& candidates) {
  SessionDevice out;
  // Without a claimed ed25519 key only the curve key would decide, and anyone may publish a
  // device carrying another's curve key: such a session is tied to nobody.
  if (curve25519.empty() || ed25519.empty()) return out;
  // A set of user ids, so two devices of one user that carry the same pair of keys still count as
  // one owner.
  std::set<std::string> owners;
  const DeviceInfo* senders = nullptr;
  for (const auto& d : candidates) {
    // Both keys must match; a device that shares only the curve key is no claimant.
    if (d.curve25519 != curve25519 || d.ed25519 != ed25519) continue;
    owners.insert(d.user_id);
    // A device still listed before one that is gone.
    if (d.user_id == sender && (!senders || (senders->deleted && !d.deleted))) senders = &d;
  }
  if (owners.empty()) return out;
  // This comes before the sender check: if the sender and one other user both list the pair, the
  // answer is Ambiguous, not Sender.
  if (owners.size() > 1) {
    out.kind = SessionDevice::Kind::Ambiguous;
    return out;
  }
  if (senders) {
    out.kind = SessionDevice::Kind::Sender;
    out.device = *senders;
    return out;
  }
  out.kind = SessionDevice::Kind::OtherUser;
  // Exactly one owner is left here, and it is not the sender, so the first element is the whole
  // answer.
  out.owner = *owners.begin();
  return out;
}

Result<DeviceInfo> parse_device_keys(const std::string& user_id, const std::string& device_id, const Json& keys) {
  if (!keys.is_object()) return make_error("device keys are not an object");
  // The ids inside the object must agree with those it was filed under; otherwise a correctly
  // signed object of one device could be presented as another's.
  if (string_member(keys, "user_id") != user_id || string_member(keys, "device_id") != device_id) {
    return make_error("device keys name another user or device");
  }
  const Json* key_map = object_member(keys, "keys");
  auto curve = key_map ? string_member(*key_map, "curve25519:" + device_id) : std::nullopt;
  auto ed = key_map ? string_member(*key_map, "ed25519:" + device_id) : std::nullopt;
  if (!curve || curve->empty() || !ed || ed->empty()) return make_error("device keys lack identity keys");
  // The verifying key comes from the object itself, so this proves that the holder of the ed25519
  // key signed these contents, not that the device really belongs to the person behind `user_id`.
  auto verified = crypto::verify_json(keys, user_id, "ed25519:" + device_id, *ed);
  if (!verified) return make_error("device keys signature does not verify");
  DeviceInfo d;
  d.user_id = user_id;
  d.device_id = device_id;
  d.curve25519 = *curve;
  d.ed25519 = *ed;
  if (const Json* algs = array_member(keys, "algorithms")) {
    for (const auto& a : *algs)
      if (a.is_string()) d.algorithms.push_back(a.get<std::string>());
  }
  // Matrix signatures do not cover "unsigned", so the display name is whatever the server sent and
  // proves nothing about the device.
  if (const Json* u = object_member(keys, "unsigned")) d.display_name = string_member(*u, "device_display_name");
  d.keys = keys;
  return d;
}

CrossSigningKeys check_cross_signing(const std::string& user_id, const Json* master, const Json* self_signing,
                                     const Json* user_signing) {
  CrossSigningKeys out;
  out.user_id = user_id;
  // Without a usable master key the other two cannot be checked, so they are left out even when
  // they are well-formed.
  if (!master || !well_formed_cross_signing_key(*master, user_id, "master")) return out;
  out.master = *master;
  std::string master_pub = CrossSigningKeys::public_key_of(*master);
  // The two subordinate keys are judged separately: a bad self-signing key does not cost the user
  // their user-signing key.
  if (self_signing && well_formed_cross_signing_key(*self_signing, user_id, "self_signing") &&
      signed_by_master(*self_signing, user_id, master_pub)) {
    out.self_signing = *self_signing;
  }
  if (user_signing && well_formed_cross_signing_key(*user_signing, user_id, "user_signing") &&
      signed_by_master(*user_signing, user_id, master_pub)) {
    out.user_signing = *user_signing;
  }
  return out;
}

std::optional<std::string> verified_one_time_key(const Json& claimed_for_device, const DeviceInfo& device) {
  if (!claimed_for_device.is_object()) return std::nullopt;
  for (const auto& [key_id, key] : claimed_for_device.items()) {
    // rfind() with position 0 tests the prefix alone. Unsigned "curve25519:" keys are passed over.
    if (key_id.rfind("signed_curve25519:", 0) != 0) continue;
    auto pub = string_member(key, "key");
    if (!pub || pub->empty()) continue;
    // Verified with the ed25519 key already held for the device, not with one from the answer, so
    // a server cannot slip in a one-time key of its own. A key that fails is skipped and the next
    // one tried.
    if (!crypto::verify_json(key, device.user_id, "ed25519:" + device.device_id, device.ed25519)) continue;
    return pub;
  }
  return std::nullopt;
}

Json device_to_json(const DeviceInfo& d) {
  Json j = {{"user_id", d.user_id},   {"device_id", d.device_id}, {"curve25519", d.curve25519},
            {"ed25519", d.ed25519},   {"algorithms", d.algorithms}, {"keys", d.keys},
            {"trust", trust_name(d.local_trust)}, {"deleted", d.deleted}};
  if (d.display_name) j["display_name"] = *d.display_name;
  return j;
}

std::optional<DeviceInfo> device_from_json(const Json& j) {
  DeviceInfo d;
  auto user = string_member(j, "user_id");
  auto dev = string_member(j, "device_id");
  auto curve = string_member(j, "curve25519");
  auto ed = string_member(j, "ed25519");
  // The four identity fields are required; the others fall back to defaults, so an entry without
  // them still loads.
  if (!user || !dev || !curve || !ed) return std::nullopt;
  d.user_id = *user;
  d.device_id = *dev;
  d.curve25519 = *curve;
  d.ed25519 = *ed;
  if (const Json* a = array_member(j, "algorithms"))
    for (const auto& x : *a)
      if (x.is_string()) d.algorithms.push_back(x.get<std::string>());
  d.display_name = string_member(j, "display_name");
  if (const Json* k = member(j, "keys")) d.keys = *k;
  d.local_trust = trust_from(string_member(j, "trust").value_or(""));
  d.deleted = bool_member(j, "deleted").value_or(false);
  return d;
}

// Rebuilds the map from the store without verifying signatures again, since the checks were made
// when the answers were applied. Generations are not stored and start again at 0. A value that
// cannot be read ends the load with an error.
Status DeviceLists::load(const Context& ctx) {
  if (!m_store) return ok_status();
  auto keys = MVX_TRY(m_store->keys(ctx, kDeviceListPrefix));
  for (const auto& key : keys) {
    auto value = MVX_TRY(m_store->get_json(ctx, key));
    if (!value) continue;
    std::string user_id = key.substr(kDeviceListPrefix.size());
    UserEntry entry;
    // A missing flag reads as outdated, so an incomplete value leads to a new query rather than to
    // use of an old list.
    entry.outdated = bool_member(*value, "outdated").value_or(true);
    entry.queried = bool_member(*value, "queried").value_or(false);
    if (const Json* devs = object_member(*value, "devices")) {
      for (const auto& [id, dj] : devs->items()) {
        auto d = device_from_json(dj);
        // The ids inside the device must match the place where it was found; a mismatch drops that
        // device and keeps the rest of the entry.
        if (d && d->user_id == user_id && d->device_id == id) entry.devices.emplace(id, std::move(*d));
      }
    }
    if (const Json* xs = object_member(*value, "cross_signing")) {
      CrossSigningKeys k;
      k.user_id = user_id;
      if (const Json* m = member(*xs, "master")) k.master = *m;
      if (const Json* s = member(*xs, "self_signing")) k.self_signing = *s;
      if (const Json* u = member(*xs, "user_signing")) k.user_signing = *u;
      entry.cross_signing = std::move(k);
    }
    m_users[user_id] = std::move(entry);
  }
  return ok_status();
}

const DeviceLists::UserEntry* DeviceLists::user(const std::string& user_id) const {
  auto it = m_users.find(user_id);
  return it == m_users.end() ? nullptr : &it->second;
}

std::vector<std::string> DeviceLists::tracked_users() const {
  std::vector<std::string> out;
  for (const auto& [u, _] : m_users) out.push_back(u);
  return out;
}

std::vector<DeviceInfo> DeviceLists::devices_with_curve25519(const std::string& curve25519) const {
  std::vector<DeviceInfo> out;
  if (curve25519.empty()) return out;
  for (const auto& [u, e] : m_users)
    for (const auto& [id, d] : e.devices)
      if (d.curve25519 == curve25519) out.push_back(d);
  return out;
}

std::vector<std::string> DeviceLists::outdated_users() const {
  std::vector<std::string> out;
  for (const auto& [u, e] : m_users)
    if (e.outdated) out.push_back(u);
  return out;
}

std::vector<CryptoStore::Write> DeviceLists::track(const std::vector<std::string>& user_ids) {
  std::vector<CryptoStore::Write> writes;
  for (const auto& u : user_ids) {
    // Users already tracked keep their entry, and a duplicate in `user_ids` is skipped the second
    // time, so each new user yields one write at most.
    if (m_users.count(u)) continue;
    m_users[u] = UserEntry{};
    auto w = writes_for(u);
    writes.insert(writes.end(), w.begin(), w.end());
  }
  return writes;
}

std::vector<CryptoStore::Write> DeviceLists::mark_changed(const std::vector<std::string>& changed,
                                                          const std::vector<std::string>& left) {
  std::vector<CryptoStore::Write> writes;
  auto mark = [&](const std::string& u) {
    auto it = m_users.find(u);
    if (it == m_users.end()) return;
    // Counted even when the user is already outdated, because a query may be under way. If it
    // began at generation 3 and this makes it 4, apply_query() with 3 leaves the mark in place and
    // the user is queried again.
    ++it->second.generation;
    // The stored value already says outdated and does not hold the generation, so there is nothing
    // new to write.
    if (it->second.outdated) return;
    it->second.outdated = true;
    auto w = writes_for(u);
    writes.insert(writes.end(), w.begin(), w.end());
  };
  for (const auto& u : changed) mark(u);
  // Users who left are marked in the same way; their entry and its devices stay.
  for (const auto& u : left) mark(u);
  return writes;
}

DeviceLists::ApplyResult DeviceLists::apply_query(const std::string& user_id, const Json* devices, const Json* master,
                                                  const Json* self_signing, const Json* user_signing,
                                                  uint64_t generation) {
  ApplyResult result;
  // Creates the entry when the user is not tracked yet, so an answer for an unknown user starts
  // tracking them.
  auto& entry = m_users[user_id];
  std::set<std::string> seen;
  if (devices && devices->is_object()) {
    for (const auto& [device_id, keys] : devices->items()) {
      auto parsed = parse_device_keys(user_id, device_id, keys);
      if (!parsed) continue;  // unsigned or inconsistent: never enters the list
      // Only devices that passed the check count as seen. A known device whose new object fails it
      // is treated as missing and marked deleted below.
      seen.insert(device_id);
      auto it = entry.devices.find(device_id);
      if (it == entry.devices.end()) {
        entry.devices.emplace(device_id, std::move(*parsed));
        result.changed = true;
        continue;
      }
      DeviceInfo& known = it->second;
      // Also holds for a device marked deleted: its entry stays in the map, so its id cannot come
      // back with other keys.
      if (known.ed25519 != parsed->ed25519 || known.curve25519 != parsed->curve25519) {
        result.refused_devices.push_back(device_id);
        continue;
      }
      // Same identity: take the newer signatures and display name, keep our own trust mark.
      if (known.keys != parsed->keys || known.display_name != parsed->display_name || known.deleted ||
          known.algorithms != parsed->algorithms) {
        // The trust mark is local and not part of the answer, so it has to be copied over before
        // the old entry is overwritten.
        parsed->local_trust = known.local_trust;
        known = std::move(*parsed);
        result.changed = true;
      }
    }
  }
  for (auto& [id, d] : entry.devices) {
    if (!seen.count(id) && !d.deleted &&
        std::find(result.refused_devices.begin(), result.refused_devices.end(), id) == result.refused_devices.end()) {
      // Marked rather than erased: the keys stay for later comparison, for finding the device of
      // an old session, and with them the trust mark.
      d.deleted = true;
      result.changed = true;
    }
  }
  CrossSigningKeys xs = check_cross_signing(user_id, master, self_signing, user_signing);
  if (!entry.cross_signing || entry.cross_signing->master != xs.master ||
      entry.cross_signing->self_signing != xs.self_signing || entry.cross_signing->user_signing != xs.user_signing) {
    // A first answer without a master key is stored but is not a change, as nothing was known
    // before and nothing is now. Losing a known master, or gaining one, is.
    bool had = entry.cross_signing && !entry.cross_signing->master.is_null();
    if (had || !xs.master.is_null()) result.changed = true;
    entry.cross_signing = std::move(xs);
  }
  entry.queried = true;
  // `generation` is the value read before the query went out; an unequal one means that the list
  // changed meanwhile and this answer may already be old.
  if (entry.generation == generation) entry.outdated = false;
  return result;
}

// Changes the entry in memory only; without a following persist() the mark is gone after a
// restart.
Status DeviceLists::set_local_trust(const std::string& user_id, const std::string& device_id, LocalTrust trust) {
  auto it = m_users.find(user_id);
  if (it == m_users.end()) return make_error("unknown user");
  auto d = it->second.devices.find(device_id);
  if (d == it->second.devices.end()) return make_error("unknown device");
  d->second.local_trust = trust;
  return ok_status();
}

// Yields one write holding the user's entire entry, so a change to one device rewrites them all.
// The result is empty without a store or for an unknown user.
std::vector<CryptoStore::Write> DeviceLists::writes_for(const std::string& user_id) const {
  std::vector<CryptoStore::Write> out;
  if (!m_store) return out;
  auto it = m_users.find(user_id);
  if (it == m_users.end()) return out;
  const UserEntry& e = it->second;
  Json devs = Json::object();
  for (const auto& [id, d] : e.devices) devs[id] = device_to_json(d);
  Json value = {{"outdated", e.outdated}, {"queried", e.queried}, {"devices", std::move(devs)}};
  if (e.cross_signing) {
    value["cross_signing"] = {{"master", e.cross_signing->master},
                              {"self_signing", e.cross_signing->self_signing},
                              {"user_signing", e.cross_signing->user_signing}};
  }
  out.push_back({std::string(kDeviceListPrefix) + user_id, std::move(value)});
  return out;
}

Status DeviceLists::persist(const Context& ctx, const std::string& user_id) {
  auto w = writes_for(user_id);
  // Also covers a null store, for which writes_for() answers nothing, so the pointer below is
  // valid.
  if (w.empty()) return ok_status();
  return m_store->write(ctx, w);
}

}  // namespace mvx::matrix::e2ee
