// Reading single raw room events outside the sync timeline: decrypting one event (with a
// once-per-room download of the room's keys from the server key backup when it does not
// decrypt), and the server time of the event a read receipt points at, remembered
// process-wide so that many receipts cost few event loads.
//
// Neither operation fails: every failure ends in the event as it came or in no time.
// Threads: any number of callers at once; each map's mutex is held only for one lookup,
// insertion or removal, never across a decryption, a download or an event load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/ids.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::sync {

using Json = nlohmann::ordered_json;

// The server key backup of one client, as the encryption subsystem provides it.
class RoomKeyBackup {
 public:
  virtual ~RoomKeyBackup() = default;
  // The backup is in its enabled state (a key is known and the server has a backup).
  virtual bool enabled() const = 0;
  // Downloads and imports every key of `room` held in the backup.
  virtual Status download_room_keys(const Context& ctx, const matrix::RoomId& room) = 0;
};

// The backup installed for `client` (none: the backup is never used).
void set_room_key_backup(const std::shared_ptr<matrix::Client>& client, std::shared_ptr<RoomKeyBackup> backup);
std::shared_ptr<RoomKeyBackup> room_key_backup_for(const matrix::Client* client);

// --- KEYS_PULLED: rooms whose keys were downloaded from the backup in this process ---
bool keys_pulled_contains(std::string_view room_id);
void keys_pulled_remove(std::string_view room_id);
// Empties the set; answers how many rooms it held.
size_t keys_pulled_clear();

// The raw event as a JSON object, decrypted when the client can decrypt it; nothing only when
// `raw` is not JSON. An encrypted event's clear "m.relates_to" is put back into a decrypted
// content that lacks one.
std::optional<Json> decrypted_event_json_opt(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                             std::string_view raw, bool allow_backup_pull);

// --- RECEIPT_EVENT_TS ---
inline constexpr int64_t kReceiptMissingTtlMs = 600000;
inline constexpr size_t kReceiptTsLimit = 50000;

struct ReceiptTsKnown {
  uint64_t origin_server_ts = 0;
  bool operator==(const ReceiptTsKnown&) const = default;
};
struct ReceiptTsMissing {
  int64_t expires_at_ms = 0;  // Unix milliseconds
  bool operator==(const ReceiptTsMissing&) const = default;
};
using ReceiptTsEntry = std::variant<ReceiptTsKnown, ReceiptTsMissing>;

// The cached entry of an event id, as it stands (no expiry applied).
std::optional<ReceiptTsEntry> receipt_ts_entry(std::string_view event_id);
// A cached time only: a Known entry's time; nothing for a Missing or absent one.
std::optional<uint64_t> receipt_ts_cached(std::string_view event_id);
size_t receipt_ts_size();
void receipt_ts_clear();
// Stores an entry under the size limit (the map is emptied first when it holds more).
void receipt_ts_store(const std::string& event_id, ReceiptTsEntry entry);
// Stores `entry` for each id that has none, under one lock and without the size limit.
void receipt_ts_store_absent(const std::vector<std::string>& event_ids, const ReceiptTsEntry& entry);

// Loads one event's JSON: from the local store when it holds it, else from the homeserver.
using EventLoader = std::function<Result<Json>(const Context& ctx)>;

// The origin_server_ts of the event `event_id` of `room`, from the cache or by loading it. A
// failed load is remembered as Missing for 10 minutes, unless `ctx` ended meanwhile.
std::optional<uint64_t> receipt_event_origin_ts(const Context& ctx, matrix::Client& client, const matrix::RoomId& room,
                                                std::string_view event_id);
// The same over a given loader and clock (Unix milliseconds).
std::optional<uint64_t> receipt_event_origin_ts_with(const Context& ctx, std::string_view event_id,
                                                     const EventLoader& load, const std::function<int64_t()>& now_ms);

}  // namespace mvx::sync
