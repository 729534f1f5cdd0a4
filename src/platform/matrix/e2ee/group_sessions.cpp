/*
 * Holds the inbound Megolm sessions that decrypt room messages, with the withheld notices and open
 * key requests that belong to them, in memory and as records in the crypto store. open() loads
 * those records into three maps keyed by room id and session id. Keys from add_session,
 * add_room_key and import_room_keys pass through insert_locked, which decides whether a copy
 * enters the map, replaces the held one or is dropped; the caller then writes the record and
 * announces the session. m_mu guards the maps and m_listeners_mu the listener lists, and listeners
 * are called with neither held.
 */
#include "platform/matrix/e2ee/group_sessions.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/matrix/crypto/base64.h"

namespace mvx::matrix::e2ee {

namespace {

// load() finds each kind of record by listing its prefix, so no prefix may be the start of
// another. Changing one leaves the records already stored under it unread.
constexpr std::string_view kSessionPrefix = "e2ee/igs/s/";
constexpr std::string_view kRequestPrefix = "e2ee/igs/req/";
constexpr std::string_view kWithheldPrefix = "e2ee/withheld/";

// Room ids and session ids are both free text here, so the room id is length-prefixed to keep
// two pairs from sharing a key.
std::string pair_key(std::string_view prefix, const std::string& room, const std::string& session) {
  // Room "a/b" with session "c" gives "3:a/b/c" after the prefix and room "a" with session "b/c"
  // gives "1:a/b/c"; without the length both would be "a/b/c".
  return fmt::format("{}{}:{}/{}", prefix, room.size(), room, session);
}

// A null pointer or a value that is not an array reads as an empty list, and elements that are not
// strings are dropped.
std::vector<std::string> string_array(const Json* a) {
  std::vector<std::string> out;
  if (!a || !a->is_array()) return out;
  for (const auto& v : *a)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The position of a name is the numeric value of its RoomKeyOrigin: record_of() indexes with it
// and source_of() casts back, so both orders must stay the same. The names themselves are stored;
// a renamed one is no longer recognised in old records.
constexpr std::string_view kSourceNames[] = {"direct", "forwarded", "backup", "import"};

// Records written before the source was kept: a verified session came directly, one with a
// forwarding chain was forwarded, an unverified one marked backed up came from the backup
// (imports from the backup are marked so), anything else from a key file.
RoomKeyOrigin source_of(const Json& rec, const SessionOrigin& origin, bool backed_up) {
  // A name that matches none of the known ones falls through to the same deduction as a missing
  // one.
  if (auto name = string_member(rec, "source")) {
    for (size_t i = 0; i < std::size(kSourceNames); ++i)
      if (*name == kSourceNames[i]) return static_cast<RoomKeyOrigin>(i);
  }
  // The order decides mixed cases: a verified record with a forwarding chain counts as direct, and
  // a backed-up one with a chain as forwarded.
  if (origin.verified) return RoomKeyOrigin::Direct;
  if (!origin.forwarding_chain.empty()) return RoomKeyOrigin::Forwarded;
  return backed_up ? RoomKeyOrigin::Backup : RoomKeyOrigin::Import;
}

// Whether two copies of one session share their ratchet from the later first index on: the
// copy that starts earlier then leads to the other one.
bool connected(crypto::MegolmInbound& a, crypto::MegolmInbound& b) {
  // A ratchet only runs forward, so the later start is the first point both copies can reach. With
  // starts 5 and 20 both are exported at 20 and compared there.
  uint32_t at = std::max(a.first_known_index(), b.first_known_index());
  auto ea = a.export_at(at);
  auto eb = b.export_at(at);
  // A failed export on either side counts as not connected.
  return ea && eb && ea->view() == eb->view();
}

}  // namespace

// Reads the message index from the unencrypted header, so that decrypt() can tell a message older
// than the session's start from a damaged one. Sixteen base64 characters give 12 bytes, more than
// the version, the tag and a five-byte varint need.
std::optional<uint32_t> megolm_message_index(std::string_view ciphertext) {
  // Header: version byte 3, then field 1 (tag 0x08) as a varint.
  std::string_view head = ciphertext.substr(0, 16);
  // A shorter ciphertext is cut to whole groups of four characters: 10 characters become 8, which
  // decode to 6 bytes.
  auto bytes = crypto::base64_decode(head.substr(0, head.size() - head.size() % 4));
  if (!bytes || bytes->size() < 3 || (*bytes)[0] != 3 || (*bytes)[1] != 0x08) return std::nullopt;
  uint64_t value = 0;
  // Each byte adds seven bits, lowest first, and a clear top bit ends the number: 0xAC 0x02 gives
  // 44 + (2 << 7) = 300. The shift limit stops after five bytes.
  for (size_t i = 2, shift = 0; i < bytes->size() && shift < 35; ++i, shift += 7) {
    value |= uint64_t((*bytes)[i] & 0x7f) << shift;
    if (((*bytes)[i] & 0x80) == 0) {
      // Five groups of seven bits make 35, so a value can still be too large for the 32-bit index.
      if (value > UINT32_MAX) return std::nullopt;
      return static_cast<uint32_t>(value);
    }
  }
  // Reached when the bytes or the five groups ran out while the top bit still announced more.
  return std::nullopt;
}

// first_known_index and verified are not written: the start is part of the session key itself, and
// import_room_keys() sets its own verdict on trust.
Json exported_key_to_json(const ExportedRoomKey& key) {
  Json claimed = Json::object();
  for (const auto& [k, v] : key.sender_claimed_keys) claimed[k] = v;
  return Json{{"algorithm", key.algorithm},
              {"room_id", key.room_id},
              {"sender_key", key.sender_key},
              {"session_id", key.session_id},
              {"session_key", key.session_key},
              {"sender_claimed_keys", std::move(claimed)},
              {"forwarding_curve25519_key_chain", key.forwarding_curve25519_key_chain}};
}

// The identifying fields and the session key are required and fail the entry when absent. The
// claimed keys and the forwarding chain are optional, and values of the wrong type in them are
// skipped.
Result<ExportedRoomKey> exported_key_from_json(const Json& json) {
  if (!json.is_object()) return Error(ErrorKind::Parse, "room key export: an entry is not an object");
  ExportedRoomKey key;
  // A missing algorithm becomes an empty string and is refused by the same check as a foreign one.
  key.algorithm = string_member(json, "algorithm").value_or("");
  if (key.algorithm != kMegolmAlgorithm) return Error(ErrorKind::Parse, "room key export: unsupported algorithm");
  key.room_id = MVX_TRY(require_string(json, "room_id", "room key export"));
  key.sender_key = MVX_TRY(require_string(json, "sender_key", "room key export"));
  key.session_id = MVX_TRY(require_string(json, "session_id", "room key export"));
  key.session_key = MVX_TRY(require_string(json, "session_key", "room key export"));
  if (const Json* claimed = object_member(json, "sender_claimed_keys")) {
    for (const auto& [k, v] : claimed->items())
      if (v.is_string()) key.sender_claimed_keys[k] = v.get<std::string>();
  }
  key.forwarding_curve25519_key_chain = string_array(member(json, "forwarding_curve25519_key_chain"));
  return key;
}

// The pickle key has to be there before load(), which unpickles the sessions with it. When loading
// fails the caller gets the error and no partly filled object.
Result<std::shared_ptr<GroupSessions>> GroupSessions::open(const Context& ctx, CryptoStore& store) {
  auto pickle_key = MVX_TRY(store.pickle_key(ctx));
  auto out = std::make_shared<GroupSessions>(store, pickle_key);
  MVX_TRY(out->load(ctx));
  return out;
}

Status GroupSessions::load(const Context& ctx) {
  std::lock_guard g(m_mu);
  for (const auto& key : MVX_TRY(m_store.keys(ctx, kSessionPrefix))) {
    auto rec = MVX_TRY(m_store.get_json(ctx, key));
    // A key that was listed but has no record any more is passed over.
    if (!rec) continue;
    auto pickle = string_member(*rec, "pickle");
    auto session = pickle ? crypto::MegolmInbound::unpickle(*pickle, m_pickle_key)
                          : Result<crypto::MegolmInbound>(Error("no pickle"));
    // One unreadable session fails the whole open instead of being dropped silently; the error
    // names its store key.
    if (!session) return Error(ErrorKind::Parse, "crypto store: unreadable room key " + key);
    bool backed_up = bool_member(*rec, "backed_up").value_or(false);
    SessionOrigin origin;
    origin.room_id = string_member(*rec, "room_id").value_or("");
    origin.sender_key = string_member(*rec, "sender_key").value_or("");
    origin.claimed_ed25519 = string_member(*rec, "claimed_ed25519").value_or("");
    origin.forwarding_chain = string_array(member(*rec, "forwarding_chain"));
    origin.verified = bool_member(*rec, "verified").value_or(false);
    origin.sender_user_id = string_member(*rec, "sender_user_id").value_or("");
    origin.sender_device_id = string_member(*rec, "sender_device_id").value_or("");
    // Has to come after the fields above, since source_of() looks at verified and the forwarding
    // chain when the record names no source.
    origin.source = source_of(*rec, origin, backed_up);
    // The session id comes from the unpickled session, not from the record's session_id field.
    Key k{origin.room_id, session->session_id()};
    m_sessions.insert_or_assign(k, Entry{std::move(*session), std::move(origin), backed_up});
  }
  for (const auto& key : MVX_TRY(m_store.keys(ctx, kWithheldPrefix))) {
    auto rec = MVX_TRY(m_store.get_json(ctx, key));
    if (!rec) continue;
    // The record also carries a sender_key, which is not read back; the notice in memory is the
    // code and the reason.
    m_withheld[{string_member(*rec, "room_id").value_or(""), string_member(*rec, "session_id").value_or("")}] =
        WithheldNotice{string_member(*rec, "code").value_or(""), string_member(*rec, "reason").value_or("")};
  }
  for (const auto& key : MVX_TRY(m_store.keys(ctx, kRequestPrefix))) {
    auto rec = MVX_TRY(m_store.get_json(ctx, key));
    if (!rec) continue;
    KeyRequest r{string_member(*rec, "request_id").value_or(""), string_member(*rec, "room_id").value_or(""),
                 string_member(*rec, "session_id").value_or(""), string_member(*rec, "sender_key").value_or("")};
    // One request is kept for each room and session.
    m_requests[{r.room_id, r.session_id}] = r;
  }
  return ok_status();
}

std::string GroupSessions::session_store_key(const Key& k) { return pair_key(kSessionPrefix, k.first, k.second); }

// The counterpart of the session part of load(): a field added here must be read there too, or it
// is lost at the next start. The ratchet goes in pickled under m_pickle_key.
Result<Json> GroupSessions::record_of(const Entry& e) const {
  std::string pickle = MVX_TRY(e.session.pickle(m_pickle_key));
  return Json{{"room_id", e.origin.room_id},
              {"session_id", e.session.session_id()},
              {"sender_key", e.origin.sender_key},
              {"claimed_ed25519", e.origin.claimed_ed25519},
              {"forwarding_chain", e.origin.forwarding_chain},
              {"verified", e.origin.verified},
              {"sender_user_id", e.origin.sender_user_id},
              {"sender_device_id", e.origin.sender_device_id},
              {"source", kSourceNames[static_cast<size_t>(e.origin.source)]},
              {"backed_up", e.backed_up},
              {"pickle", std::move(pickle)}};
}

// The one place that decides between two copies of a session. The caller holds m_mu. A returned
// record means the map has changed and the caller must write it to the store; an empty optional
// means the held copy stays and there is nothing to write or announce.
Result<std::optional<Json>> GroupSessions::insert_locked(crypto::MegolmInbound session, const SessionOrigin& origin,
                                                         bool backed_up) {
  Key k{origin.room_id, session.session_id()};
  auto it = m_sessions.find(k);
  if (it == m_sessions.end()) {
    Entry e{std::move(session), origin, backed_up};
    // Built before the entry is moved into the map; if pickling fails, nothing is inserted.
    Json rec = MVX_TRY(record_of(e));
    m_sessions.insert_or_assign(k, std::move(e));
    return std::optional<Json>{std::move(rec)};
  }
  Entry& held = it->second;
  uint32_t held_index = held.session.first_known_index();
  uint32_t new_index = session.first_known_index();
  // The candidate for the place of the held copy. The branches below either adjust it or return
  // and leave the held one.
  Entry e{std::move(session), origin, backed_up};
  if (origin.verified && !held.origin.verified) {
    // A copy straight from the device vouches for the session. When the second-hand copy
    // held starts earlier and leads to it, its ratchet stays under the new origin; when it
    // does not lead to it, it was not this device's session and goes.
    if (new_index > held_index && connected(held.session, e.session)) {
      // With a held copy from index 3 and a direct one from 10, the entry keeps the ratchet from 3
      // and gains the direct origin, so messages 3 to 9 stay readable.
      std::swap(e.session, held.session);
      // The flag describes the ratchet that is kept, so it moves along with it.
      e.backed_up = held.backed_up;
    }
  } else if (!origin.verified && held.origin.verified) {
    // A second-hand copy never speaks for a verified session; it may only lend an earlier
    // start of the same ratchet.
    if (new_index >= held_index || !connected(held.session, e.session)) return std::optional<Json>{};
    // Only the ratchet is taken over, the verified origin stays. backed_up remains the caller's
    // value: an earlier start from a key file is still to be backed up, one from the backup is
    // not.
    e.origin = held.origin;
  } else {
    // A copy of a session another device made cannot replace it.
    if (held.origin.sender_key != origin.sender_key) return std::optional<Json>{};
    // Here both copies are verified or neither is. Against a held copy from index 5, one from 2 is
    // better; at equal starts a chain of one beats a chain of two. An exact duplicate is not
    // better, so it causes no write and no announcement.
    bool better = new_index < held_index ||
                  (new_index == held_index && origin.forwarding_chain.size() < held.origin.forwarding_chain.size());
    // Only on the same ratchet: a forged copy under the session's id must not push the real one out.
    if (!better || !connected(held.session, e.session)) return std::optional<Json>{};
  }
  Json rec = MVX_TRY(record_of(e));
  m_sessions.insert_or_assign(k, std::move(e));
  return std::optional<Json>{std::move(rec)};
}

// False means that the held copy was kept, which is not an error.
Result<bool> GroupSessions::add_session(const Context& ctx, crypto::MegolmInbound session,
                                        const SessionOrigin& origin, bool backed_up) {
  // Taken before the session is moved away below.
  Key k{origin.room_id, session.session_id()};
  {
    std::lock_guard g(m_mu);
    auto rec = MVX_TRY(insert_locked(std::move(session), origin, backed_up));
    if (!rec) return false;
    // Written while m_mu is still held, so that two additions of one session reach the store in
    // the order they reached the map.
    MVX_TRY(m_store.put_json(ctx, session_store_key(k), *rec));
  }
  // After the lock is released, so a listener can call back into this class, for example to
  // decrypt the messages that waited for the key.
  announce({k});
  return true;
}

// A session key that does not parse returns its error before the map or the store is touched.
Result<bool> GroupSessions::add_room_key(const Context& ctx, std::string_view session_key, const SessionOrigin& origin) {
  auto session = MVX_TRY(crypto::MegolmInbound::from_session_key(session_key));
  return add_session(ctx, std::move(session), origin);
}

bool GroupSessions::has_session(const std::string& room_id, const std::string& session_id) const {
  std::lock_guard g(m_mu);
  return m_sessions.count({room_id, session_id}) > 0;
}

// Returns a copy, which stays valid when a better session later replaces the entry.
std::optional<SessionOrigin> GroupSessions::origin(const std::string& room_id, const std::string& session_id) const {
  std::lock_guard g(m_mu);
  auto it = m_sessions.find({room_id, session_id});
  if (it == m_sessions.end()) return std::nullopt;
  return it->second.origin;
}

std::optional<uint32_t> GroupSessions::first_known_index(const std::string& room_id,
                                                         const std::string& session_id) const {
  std::lock_guard g(m_mu);
  auto it = m_sessions.find({room_id, session_id});
  if (it == m_sessions.end()) return std::nullopt;
  return it->second.session.first_known_index();
}

// The failure kinds tell the caller what could help: another key for MissingSession and
// UnknownIndex, none for BadMessage. No record of used indexes is kept here; the returned
// message_index lets the caller recognise a repeat.
GroupSessions::DecryptOutcome GroupSessions::decrypt(const std::string& room_id, const std::string& session_id,
                                                     std::string_view ciphertext) {
  std::lock_guard g(m_mu);
  auto it = m_sessions.find({room_id, session_id});
  if (it == m_sessions.end()) return GroupDecryptFailure::MissingSession;
  auto index = megolm_message_index(ciphertext);
  if (!index) return GroupDecryptFailure::BadMessage;
  // The ratchet cannot go back: a session known from index 10 cannot read message 7, though
  // another copy with an earlier start could.
  if (*index < it->second.session.first_known_index()) return GroupDecryptFailure::UnknownIndex;
  auto clear = it->second.session.decrypt(ciphertext);
  if (!clear) return GroupDecryptFailure::BadMessage;
  return GroupDecrypted{std::move(clear->plaintext), clear->message_index, it->second.origin};
}

// Without a room id the sessions of every room are exported. One that fails to export fails the
// whole call.
Result<std::vector<ExportedRoomKey>> GroupSessions::export_room_keys(const Context& ctx,
                                                                     const std::optional<std::string>& room_id) {
  MVX_TRY(ctx.check());
  std::lock_guard g(m_mu);
  std::vector<ExportedRoomKey> out;
  for (auto& [k, e] : m_sessions) {
    if (room_id && k.first != *room_id) continue;
    uint32_t first = e.session.first_known_index();
    // The first known index is the earliest possible export, so the receiver can read as much as
    // this device can.
    auto exported = MVX_TRY(e.session.export_at(first));
    ExportedRoomKey key;
    key.room_id = k.first;
    key.sender_key = e.origin.sender_key;
    key.session_id = k.second;
    key.session_key = std::string(exported.view());
    if (!e.origin.claimed_ed25519.empty()) key.sender_claimed_keys["ed25519"] = e.origin.claimed_ed25519;
    key.forwarding_curve25519_key_chain = e.origin.forwarding_chain;
    key.first_known_index = first;
    key.verified = e.origin.verified;
    out.push_back(std::move(key));
  }
  return out;
}

// Adds the usable entries and returns how many copies were accepted: of ten entries with two
// unreadable and three already held as good, the answer is five.
Result<size_t> GroupSessions::import_room_keys(const Context& ctx, const std::vector<ExportedRoomKey>& keys,
                                               bool from_backup) {
  std::vector<Key> added;
  std::vector<CryptoStore::Write> writes;
  {
    std::lock_guard g(m_mu);
    for (const auto& key : keys) {
      MVX_TRY(ctx.check());
      // Entries with another algorithm or no room are skipped, not reported.
      if (key.algorithm != kMegolmAlgorithm || key.room_id.empty()) continue;
      // The id computed from the key must match the one the entry claims, or a key could be filed
      // under another session's id.
      auto session = crypto::MegolmInbound::from_exported_key(key.session_key);
      // One unreadable entry of a file or a backup does not spoil the others.
      if (!session || session->session_id() != key.session_id) continue;
      SessionOrigin origin;
      origin.room_id = key.room_id;
      origin.sender_key = key.sender_key;
      origin.forwarding_chain = key.forwarding_curve25519_key_chain;
      origin.verified = false;  // whatever the file or the backup says of it
      origin.source = from_backup ? RoomKeyOrigin::Backup : RoomKeyOrigin::Import;
      if (auto it = key.sender_claimed_keys.find("ed25519"); it != key.sender_claimed_keys.end())
        origin.claimed_ed25519 = it->second;
      Key k{key.room_id, key.session_id};
      // A copy from the backup enters marked as backed up, so it is not uploaded again; one from a
      // key file is left to be backed up.
      auto rec = MVX_TRY(insert_locked(std::move(*session), origin, from_backup));
      if (!rec) continue;
      writes.push_back({session_store_key(k), std::move(*rec)});
      added.push_back(std::move(k));
    }
    // The records are collected and written in one call, still under m_mu.
    if (!writes.empty()) MVX_TRY(m_store.write(ctx, writes));
  }
  announce(added);
  return added.size();
}

// Returns at most limit sessions that are not yet marked. They stay unmarked until
// mark_backed_up() is called, so a failed upload is offered again.
Result<std::vector<ExportedRoomKey>> GroupSessions::sessions_to_back_up(const Context& ctx, size_t limit) {
  MVX_TRY(ctx.check());
  std::vector<Key> wanted;
  {
    std::lock_guard g(m_mu);
    for (const auto& [k, e] : m_sessions) {
      if (wanted.size() >= limit) break;
      if (!e.backed_up) wanted.push_back(k);
    }
  }
  // m_mu has been released by now because export_room_keys() takes it itself. That call exports
  // every session, and the wanted ones are picked out afterwards.
  std::vector<ExportedRoomKey> out;
  auto all = MVX_TRY(export_room_keys(ctx));
  // The wanted keys are map keys and so distinct; each exported key matches at most one of them
  // and is moved at most once.
  for (auto& key : all)
    for (const auto& k : wanted)
      if (k.first == key.room_id && k.second == key.session_id) out.push_back(std::move(key));
  return out;
}

Status GroupSessions::mark_backed_up(const Context& ctx,
                                     const std::vector<std::pair<std::string, std::string>>& room_and_session_ids) {
  std::lock_guard g(m_mu);
  std::vector<CryptoStore::Write> writes;
  for (const auto& k : room_and_session_ids) {
    auto it = m_sessions.find(k);
    // Unknown sessions and those already marked need no write.
    if (it == m_sessions.end() || it->second.backed_up) continue;
    // Set before record_of(), which copies the flag into the record.
    it->second.backed_up = true;
    writes.push_back({session_store_key(k), MVX_TRY(record_of(it->second))});
  }
  if (writes.empty()) return ok_status();
  return m_store.write(ctx, writes);
}

// Afterwards sessions_to_back_up() offers every held session again. Those already unmarked are not
// rewritten.
Status GroupSessions::reset_backed_up(const Context& ctx) {
  std::lock_guard g(m_mu);
  std::vector<CryptoStore::Write> writes;
  for (auto& [k, e] : m_sessions) {
    if (!e.backed_up) continue;
    e.backed_up = false;
    writes.push_back({session_store_key(k), MVX_TRY(record_of(e))});
  }
  if (writes.empty()) return ok_status();
  return m_store.write(ctx, writes);
}

Status GroupSessions::set_withheld(const Context& ctx, const std::string& room_id, const std::string& session_id,
                                   const std::string& sender_key, const WithheldNotice& notice) {
  // Kept instead of returned at once, so that the listeners run before the caller learns of a
  // failed write.
  Status stored = ok_status();
  {
    std::lock_guard g(m_mu);
    // A later notice for the same session replaces the earlier one.
    m_withheld[{room_id, session_id}] = notice;
    stored = m_store.put_json(ctx, pair_key(kWithheldPrefix, room_id, session_id),
                              Json{{"room_id", room_id},
                                   {"session_id", session_id},
                                   {"sender_key", sender_key},
                                   {"code", notice.code},
                                   {"reason", notice.reason}});
  }
  // Told even when the write failed: the notice holds in memory for this run.
  std::vector<std::function<void(const std::string&, const std::string&)>> listeners;
  {
    // The list is copied so that the callbacks run without a lock and may register further
    // listeners.
    std::lock_guard g(m_listeners_mu);
    listeners = m_withheld_listeners;
  }
  for (const auto& l : listeners) l(room_id, session_id);
  return stored;
}

std::optional<WithheldNotice> GroupSessions::withheld(const std::string& room_id, const std::string& session_id) const {
  std::lock_guard g(m_mu);
  auto it = m_withheld.find({room_id, session_id});
  if (it == m_withheld.end()) return std::nullopt;
  return it->second;
}

// A second request for the same session takes the place of the first, in memory and under the same
// store key.
Status GroupSessions::add_key_request(const Context& ctx, const KeyRequest& request) {
  std::lock_guard g(m_mu);
  m_requests[{request.room_id, request.session_id}] = request;
  return m_store.put_json(ctx, pair_key(kRequestPrefix, request.room_id, request.session_id),
                          Json{{"request_id", request.request_id},
                               {"room_id", request.room_id},
                               {"session_id", request.session_id},
                               {"sender_key", request.sender_key}});
}

std::optional<GroupSessions::KeyRequest> GroupSessions::key_request(const std::string& room_id,
                                                                    const std::string& session_id) const {
  std::lock_guard g(m_mu);
  auto it = m_requests.find({room_id, session_id});
  if (it == m_requests.end()) return std::nullopt;
  return it->second;
}

Status GroupSessions::remove_key_request(const Context& ctx, const std::string& room_id,
                                         const std::string& session_id) {
  std::lock_guard g(m_mu);
  // load() brought the stored requests into the map, so one that is absent here needs no store
  // access. That makes removing twice harmless.
  if (m_requests.erase({room_id, session_id}) == 0) return ok_status();
  return m_store.remove(ctx, pair_key(kRequestPrefix, room_id, session_id));
}

// Called once for each accepted session, also when a better copy replaces a held one. Nothing here
// takes a listener off again, so what it captures must stay usable as long as sessions can arrive.
void GroupSessions::on_session_received(
    std::function<void(const std::string& room_id, const std::string& session_id)> listener) {
  std::lock_guard g(m_listeners_mu);
  m_session_listeners.push_back(std::move(listener));
}

void GroupSessions::on_withheld_received(
    std::function<void(const std::string& room_id, const std::string& session_id)> listener) {
  std::lock_guard g(m_listeners_mu);
  m_withheld_listeners.push_back(std::move(listener));
}

// Called once for a whole batch, for work that need not know which sessions came in.
void GroupSessions::on_new_sessions(std::function<void()> listener) {
  std::lock_guard g(m_listeners_mu);
  m_new_listeners.push_back(std::move(listener));
}

// Must be called without m_mu. An import of 200 accepted keys calls each per-session listener 200
// times and then each general one once; an empty batch calls none.
void GroupSessions::announce(const std::vector<Key>& added) {
  if (added.empty()) return;
  std::vector<std::function<void(const std::string&, const std::string&)>> per_session;
  std::vector<std::function<void()>> general;
  {
    std::lock_guard g(m_listeners_mu);
    per_session = m_session_listeners;
    general = m_new_listeners;
  }
  for (const auto& k : added)
    for (const auto& l : per_session) l(k.first, k.second);
  for (const auto& l : general) l();
}

}  // namespace mvx::matrix::e2ee
