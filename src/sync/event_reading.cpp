/*
 * Turns raw encrypted events into plain JSON and finds the server timestamps of events that
 * receipts point at. Decryption tries the keys at hand first, then may download the room's keys
 * from the backup registered for the client and try once more. Timestamp lookups go through a
 * cache that also remembers events without a usable timestamp, until an expiry time. Backups,
 * rooms already pulled and timestamps are process-wide state, each behind its own mutex, and no
 * lock here is held during a decryption, download or event load.
 */
#include "sync/event_reading.h"

#include "platform/matrix/timeline/event_cache.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/matrix/room_actions.h"
#include "sync/client_sync.h"

namespace mvx::sync {

namespace {

// Bounds of the reads this module starts itself; the client's own request time-out applies
// inside them.
constexpr auto kBackupPullLimit = std::chrono::seconds(60);
constexpr auto kEventLoadLimit = std::chrono::seconds(20);

// Keyed by the client's address but paired with a weak pointer, so a new client allocated at a
// freed address doesn't inherit the old one's backup. The registry owns the backup and doesn't
// keep the client alive.
struct BackupRegistry {
  std::mutex mu;
  std::map<const matrix::Client*, std::pair<std::weak_ptr<matrix::Client>, std::shared_ptr<RoomKeyBackup>>> entries;
};
// Allocated once and never deleted, so threads still running at process exit can't touch a
// destroyed mutex or map. The other two registries work the same way.
BackupRegistry& backups() {
  static auto* r = new BackupRegistry();
  return *r;
}

struct KeysPulled {
  std::mutex mu;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> rooms;
};
KeysPulled& keys_pulled() {
  static auto* k = new KeysPulled();
  return *k;
}

struct ReceiptTs {
  std::mutex mu;
  std::unordered_map<std::string, ReceiptTsEntry> map;
};
ReceiptTs& receipt_ts() {
  static auto* r = new ReceiptTs();
  return *r;
}

// The caller must hold r.mu. The size test runs before the insert: with a limit of N, the map can
// reach N+1 entries here, and the next store empties it and leaves just its own entry.
void store_locked(ReceiptTs& r, const std::string& event_id, ReceiptTsEntry entry) {
  if (r.map.size() > kReceiptTsLimit) r.map.clear();  // keeps its buckets
  r.map.insert_or_assign(event_id, std::move(entry));
}

int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The decrypted JSON when the decryption produced an event that is no longer encrypted.
std::optional<Json> decrypt_once(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                 const matrix::Event& encrypted) {
  matrix::TimelineEvent te = client.resolve_event(ctx, room, encrypted);
  if (!te.decrypted || te.decrypted->is_encrypted()) return std::nullopt;
  Json out = Json::parse(te.decrypted->json().dump(), nullptr, false);
  if (out.is_discarded() || !out.is_object()) return std::nullopt;
  // Checked again on the JSON itself, so a result still typed as encrypted counts as a failure and
  // the caller can go on to the backup.
  auto type = out.find("type");
  if (type != out.end() && type->is_string() && type->get<std::string>() == matrix::kEncryptedEventType)
    return std::nullopt;
  return out;
}

// The relation comes from the encrypted event's outer content, where replies and edits carry it in
// clear. One inside the decrypted content wins, and a missing or non-object content is left alone.
Json with_relation(Json decrypted, const std::optional<Json>& relation) {
  if (!relation) return decrypted;
  auto content = decrypted.find("content");
  if (content != decrypted.end() && content->is_object() && !content->contains("m.relates_to"))
    (*content)["m.relates_to"] = *relation;
  return decrypted;
}

}  // namespace

// A null backup removes the client's entry; a null client is ignored. Entries of destroyed clients
// are swept here, which is also when their backups are let go.
void set_room_key_backup(const std::shared_ptr<matrix::Client>& client, std::shared_ptr<RoomKeyBackup> backup) {
  if (!client) return;
  auto& r = backups();
  std::lock_guard g(r.mu);
  for (auto it = r.entries.begin(); it != r.entries.end();)
    it = it->second.first.expired() ? r.entries.erase(it) : std::next(it);
  if (backup) {
    r.entries[client.get()] = {client, std::move(backup)};
  } else {
    r.entries.erase(client.get());
  }
}

std::shared_ptr<RoomKeyBackup> room_key_backup_for(const matrix::Client* client) {
  auto& r = backups();
  std::lock_guard g(r.mu);
  auto it = r.entries.find(client);
  if (it == r.entries.end() || it->second.first.expired()) return nullptr;
  return it->second.second;
}

bool keys_pulled_contains(std::string_view room_id) {
  auto& k = keys_pulled();
  std::lock_guard g(k.mu);
  return k.rooms.find(room_id) != k.rooms.end();
}

void keys_pulled_remove(std::string_view room_id) {
  auto& k = keys_pulled();
  std::lock_guard g(k.mu);
  // Found first and erased by iterator, because erasing by key would need a std::string.
  if (auto it = k.rooms.find(room_id); it != k.rooms.end()) k.rooms.erase(it);
}

size_t keys_pulled_clear() {
  auto& k = keys_pulled();
  std::lock_guard g(k.mu);
  size_t n = k.rooms.size();
  k.rooms.clear();
  return n;
}

// Returns nullopt just for text that isn't JSON. Whatever isn't an encrypted event comes back as
// parsed, and an event that can't be decrypted comes back still encrypted, so callers must check
// the type.
std::optional<Json> decrypted_event_json_opt(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                             std::string_view raw, bool allow_backup_pull) {
  Json value = Json::parse(raw, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (!value.is_object()) return value;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get<std::string>() != matrix::kEncryptedEventType)
    return value;

  auto event = matrix::Event::from_json(matrix::Json::parse(raw, nullptr, false));
  if (!event.ok()) return value;
  // A deleted message has no ciphertext left: nothing to decrypt, no key to fetch for it.
  if (event->is_redacted()) return value;

  std::optional<Json> relation;
  if (auto content = value.find("content"); content != value.end() && content->is_object())
    if (auto rel = content->find("m.relates_to"); rel != content->end()) relation = *rel;

  if (auto plain = decrypt_once(ctx, client, room, *event)) return with_relation(std::move(*plain), relation);

  const std::string& room_id = room.str();
  std::shared_ptr<RoomKeyBackup> backup = allow_backup_pull ? room_key_backup_for(&client) : nullptr;
  // A room already marked isn't pulled again, even if its earlier pull lacked this event's key.
  // The mark goes away on a failed pull, keys_pulled_remove or keys_pulled_clear.
  if (!backup || !backup->enabled() || keys_pulled_contains(room_id)) return value;

  fmt::print(stderr, "[decrypt] UTD {} → тяну room-keys из backup (Enabled)\n", room_id);
  {
    // Marked before the download starts, so further undecryptable events of the room arriving
    // meanwhile return encrypted instead of starting their own.
    auto& k = keys_pulled();
    std::lock_guard g(k.mu);
    k.rooms.insert(room_id);
  }
  Status pulled = backup->download_room_keys(ctx.with_timeout(kBackupPullLimit), room);
  if (!pulled.ok()) {
    keys_pulled_remove(room_id);
    fmt::print(stderr, "[decrypt] {} backup-pull FAILED — слот снят для ретрая\n", room_id);
    return value;
  }
  if (auto plain = decrypt_once(ctx, client, room, *event)) {
    fmt::print(stderr, "[decrypt] {} расшифровано после backup-pull ✓\n", room_id);
    return with_relation(std::move(*plain), relation);
  }
  fmt::print(stderr, "[decrypt] {} всё ещё UTD после backup-pull (этой сессии нет в backup)\n", room_id);
  return value;
}

// Returns a copy, usable after the lock is released. A missing-entry is returned even when its
// time has run out.
std::optional<ReceiptTsEntry> receipt_ts_entry(std::string_view event_id) {
  auto& r = receipt_ts();
  std::lock_guard g(r.mu);
  auto it = r.map.find(std::string(event_id));
  if (it == r.map.end()) return std::nullopt;
  return it->second;
}

// Never loads. Nullopt covers both an event not cached and one remembered as missing.
std::optional<uint64_t> receipt_ts_cached(std::string_view event_id) {
  auto e = receipt_ts_entry(event_id);
  if (!e) return std::nullopt;
  if (const auto* known = std::get_if<ReceiptTsKnown>(&*e)) return known->origin_server_ts;
  return std::nullopt;
}

size_t receipt_ts_size() {
  auto& r = receipt_ts();
  std::lock_guard g(r.mu);
  return r.map.size();
}

void receipt_ts_clear() {
  auto& r = receipt_ts();
  std::lock_guard g(r.mu);
  r.map.clear();
}

void receipt_ts_store(const std::string& event_id, ReceiptTsEntry entry) {
  auto& r = receipt_ts();
  std::lock_guard g(r.mu);
  store_locked(r, event_id, std::move(entry));
}

void receipt_ts_store_absent(const std::vector<std::string>& event_ids, const ReceiptTsEntry& entry) {
  auto& r = receipt_ts();
  std::lock_guard g(r.mu);
  // try_emplace leaves existing entries alone, so a known timestamp isn't replaced by an absence.
  for (const auto& id : event_ids) r.map.try_emplace(id, entry);
}

std::optional<uint64_t> receipt_event_origin_ts_with(const Context& ctx, std::string_view event_id,
                                                     const EventLoader& load, const std::function<int64_t()>& now_ms) {
  const std::string key(event_id);
  auto& r = receipt_ts();
  {
    std::lock_guard g(r.mu);
    if (auto it = r.map.find(key); it != r.map.end()) {
      if (const auto* known = std::get_if<ReceiptTsKnown>(&it->second)) return known->origin_server_ts;
      // Runs under the cache lock, so now_ms must not call back into this cache. The expiry moment
      // itself counts as expired: with expires_at_ms 5000, 4999 still answers nullopt and 5000
      // loads again.
      if (now_ms() < std::get<ReceiptTsMissing>(it->second).expires_at_ms) return std::nullopt;
      r.map.erase(it);
    }
  }
  std::optional<uint64_t> ts;
  // Loaded without the lock, so a slow request doesn't block other lookups. Two callers may load
  // the same event at once; the later store replaces the earlier.
  auto ev = load(ctx);
  // A load cut by a deadline or a cancellation says nothing about the event: the caller
  // decides what, if anything, to remember for it. The load's own bound counts too, and so
  // does the caller's when the transfer's time-out (whole milliseconds) ends just before it.
  if (!ev.ok() && (ev.error().is(ErrorKind::Timeout) || ev.error().is(ErrorKind::Cancelled))) return std::nullopt;
  if (ev.ok() && ev->is_object()) {
    auto it = ev->find("origin_server_ts");
    if (it != ev->end() && it->is_number_unsigned()) {
      ts = it->get<uint64_t>();
    } else if (it != ev->end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
      ts = static_cast<uint64_t>(it->get<int64_t>());
    }
  }
  // A timestamp that did arrive is kept even if the context has ended meanwhile; only an empty
  // result is dropped unrecorded.
  if (!ts && ctx.done()) return std::nullopt;
  std::lock_guard g(r.mu);
  if (ts) {
    store_locked(r, key, ReceiptTsKnown{*ts});
  } else {
    store_locked(r, key, ReceiptTsMissing{now_ms() + kReceiptMissingTtlMs});
  }
  return ts;
}

std::optional<uint64_t> receipt_event_origin_ts(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                                std::string_view event_id) {
  // Captures by reference, which holds because the loader is called before this function returns.
  EventLoader load = [&](const Context& c) -> Result<Json> {
    // The store keeps each room's latest event, the event cache what the timelines saw;
    // anything else comes from the homeserver.
    if (auto cs = existing_client_sync(&client)) {
      if (auto cache = matrix::timeline::EventCache::existing(cs->rooms.get())) {
        if (auto ev = cache->find(room.str(), event_id); ev && ev->json) return Json::parse(*ev->json);
      }
      if (auto r = cs->rooms->room(room.str()); r && r->info().latest_event) {
        const auto& le = *r->info().latest_event;
        // The room has just one latest event, so its id must match before it can answer; otherwise
        // the homeserver is asked.
        if (matrix::string_member(le, "event_id") == event_id) return Json::parse(le.dump());
      }
    }
    auto id = MVX_TRY(matrix::EventId::parse(event_id));
    auto te = MVX_TRY(matrix::get_event(c.with_timeout(kEventLoadLimit), client, room, id));
    return Json::parse(te.event.json().dump());
  };
  return receipt_event_origin_ts_with(ctx, event_id, load, unix_now_ms);
}

}  // namespace mvx::sync
