// ReplayGuard: which event used each Megolm message index, so that an old ciphertext sent
// again under another event id (a replay) is refused, across restarts, while the same event
// fetched again still decrypts — in a store that does not grow with every message.
//
//   ReplayGuard guard(store);
//   auto fresh = guard.first_use(ctx, room, session, index, event_id, origin_server_ts);
//   if (fresh && !*fresh) refuse();        // another event used this index
//   guard.prune(ctx);                      // now and then (the engine's ticker)
//
// One record per session ("e2ee/replays/<room>/<session>") holds:
// - `seen`: index → (digest of the event id, origin_server_ts) of the event that used it;
//   the same event again is recognised exactly, any other event at that index is refused.
//   An event whose session could not be tied to a device of its sender (its sender's device
//   list could not be had) holds its index only loosely: its entry also keeps its event id,
//   and a later event that is tied to a device of its own sender takes the index from it
//   (first_use() answers the id of the event that lost it, which is refused from then on);
// - `fold`: what was dropped from `seen`: the indexes [min, max] were used by events stamped
//   between `from` and `to`. An event at a folded index without its own entry decrypts only
//   when its timestamp lies in that span; otherwise it is a replay.
// Entries are folded when a session holds more than `per_session` of them (lowest indexes
// first), and by prune(): every entry of a session unused for `idle` (this device's clock,
// not the server's), then the entries of the least recently used sessions until at most
// `total` remain.
//
// So within the kept entries (every session in use, up to `total`) a replay is refused
// exactly, and after folding it can no longer pass as a new message: only as a copy stamped
// within the time its session was in use, which is when the original was sent. What is kept
// then grows with the number of sessions (one small record each, beside the session's own,
// larger record), not with the number of messages.
//
// Records of the earlier form (one key per message, "e2ee/replay/…") are still read, and
// prune() moves them into the per-session records.
//
// A record that is there but cannot be read (not JSON, or a sealed value that does not open)
// is moved aside ("e2ee/replays-unreadable/…", its bytes as stored) with a line on standard
// error, and its session starts a fresh record: the indexes it had used are no longer told
// apart, but the session is not refused for ever. A store that fails to answer is another matter: first_use() answers the
// error (the event waits and is tried again), and prune() leaves such records for later and
// folds the others.
//
// Threads: every call may come from any thread; calls are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/matrix/e2ee/crypto_store.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kReplayRecordPrefix = "e2ee/replays/";
inline constexpr std::string_view kLegacyReplayPrefix = "e2ee/replay/";
// Where a record that could not be read is moved ({"moved_ms", "value_b64"}: the value's bytes
// as the store holds them, sealed ones included), one per session.
inline constexpr std::string_view kReplayAsidePrefix = "e2ee/replays-unreadable/";

struct ReplayLimits {
  size_t per_session = 2000;
  size_t total = 50000;
  std::chrono::milliseconds idle = std::chrono::hours(24 * 30);
  // This device's clock in milliseconds since the epoch (tests set it).
  std::function<int64_t()> now_ms;
};

class ReplayGuard {
 public:
  explicit ReplayGuard(CryptoStore& store, ReplayLimits limits = {});

  // True when (room, session, index) is used for the first time (it is kept from now on) or
  // by this very event again; false when another event used it. An error when the store
  // did not answer (nothing was kept then). `bound`: the event's session is tied to a device
  // of the event's sender; such an event takes the index from an event that was not, whose
  // id is then put in `displaced` (when given).
  Result<bool> first_use(const Context& ctx, const std::string& room, const std::string& session, uint32_t index,
                         const std::string& event_id, int64_t ts, bool bound = true,
                         std::string* displaced = nullptr);

  // Folds idle sessions and, past `total`, the least recently used ones; moves records of the
  // earlier form into the per-session ones.
  Status prune(const Context& ctx);

  // The key of a session's record.
  static std::string record_key(const std::string& room, const std::string& session);

 private:
  struct Entry {
    std::string digest;
    int64_t ts = 0;
    // Set for an event whose session was not tied to a device of its sender: its event id.
    std::optional<std::string> unbound_id;
  };
  struct Fold {
    uint32_t min = 0, max = 0;
    int64_t from = 0, to = 0;
  };
  struct Record {
    std::map<uint32_t, Entry> seen;
    std::optional<Fold> fold;
    int64_t used = 0;  // this device's clock at the last first use
  };

  Result<Record*> load(const Context& ctx, const std::string& key);
  // A record's value; one that is there but cannot be read is moved aside (nothing answered).
  Result<std::optional<Json>> read_or_move_aside(const Context& ctx, const std::string& key);
  Result<std::optional<Json>> read_legacy(const Context& ctx, const std::string& key);
  static std::string aside_key(const std::string& key);
  void cache(const std::string& key, Record record);
  static void fold_entry(Record& record, uint32_t index, const Entry& entry);
  static Json to_json(const Record& record);
  static Record from_json(const Json& json);
  Status migrate_legacy(const Context& ctx);
  int64_t now() const;

  CryptoStore& m_store;
  ReplayLimits m_limits;
  std::mutex m_mu;
  // Records read lately, most recent first.
  std::list<std::pair<std::string, Record>> m_cache;
  std::unordered_map<std::string, std::list<std::pair<std::string, Record>>::iterator> m_cache_index;
  bool m_legacy_left = true;  // records of the earlier form may still exist
};

}  // namespace mvx::matrix::e2ee
