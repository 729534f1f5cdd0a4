#include "platform/matrix/e2ee/replay_guard.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/primitives.h"

namespace mvx::matrix::e2ee {

namespace {

constexpr size_t kCachedRecords = 256;
constexpr size_t kDigestBytes = 12;

// Room ids and session ids are free text: the room id is length-prefixed.
std::string scoped(std::string_view prefix, const std::string& room, const std::string& session) {
  return fmt::format("{}{}:{}/{}", prefix, room.size(), room, session);
}

std::string legacy_key(const std::string& room, const std::string& session, uint32_t index) {
  return fmt::format("{}/{}", scoped(kLegacyReplayPrefix, room, session), index);
}

// The parts of a key of the earlier form: "<len>:<room>/<session>/<index>" after the prefix;
// the session id ends at the last '/'.
struct LegacyKey {
  std::string record;  // the per-session record it belongs to
  uint32_t index = 0;
};
std::optional<LegacyKey> parse_legacy_key(std::string_view key) {
  key.remove_prefix(kLegacyReplayPrefix.size());
  auto colon = key.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  size_t room_len = 0;
  for (char c : key.substr(0, colon)) {
    if (c < '0' || c > '9' || room_len > 100000) return std::nullopt;
    room_len = room_len * 10 + static_cast<size_t>(c - '0');
  }
  std::string_view rest = key.substr(colon + 1);
  if (rest.size() < room_len + 1 || rest[room_len] != '/') return std::nullopt;
  std::string room(rest.substr(0, room_len));
  std::string_view tail = rest.substr(room_len + 1);
  auto slash = tail.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == tail.size()) return std::nullopt;
  uint64_t index = 0;
  for (char c : tail.substr(slash + 1)) {
    if (c < '0' || c > '9' || index > UINT32_MAX) return std::nullopt;
    index = index * 10 + static_cast<uint64_t>(c - '0');
  }
  if (index > UINT32_MAX) return std::nullopt;
  return LegacyKey{ReplayGuard::record_key(room, std::string(tail.substr(0, slash))), static_cast<uint32_t>(index)};
}

std::string digest_of(const std::string& event_id) {
  auto d = crypto::sha256(crypto::as_bytes(event_id));
  if (!d) return event_id;  // hashing does not fail in practice; the id itself still identifies
  return crypto::base64_encode(std::span<const uint8_t>(d->data(), kDigestBytes));
}

}  // namespace

ReplayGuard::ReplayGuard(CryptoStore& store, ReplayLimits limits) : m_store(store), m_limits(std::move(limits)) {}

std::string ReplayGuard::record_key(const std::string& room, const std::string& session) {
  return scoped(kReplayRecordPrefix, room, session);
}

int64_t ReplayGuard::now() const {
  if (m_limits.now_ms) return m_limits.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json ReplayGuard::to_json(const Record& record) {
  Json seen = Json::array();
  for (const auto& [index, e] : record.seen) {
    Json entry = Json::array({index, e.digest, e.ts});
    if (e.unbound_id) entry.push_back(*e.unbound_id);
    seen.push_back(std::move(entry));
  }
  Json out{{"seen", std::move(seen)}, {"used", record.used}};
  if (record.fold) out["fold"] = Json::array({record.fold->min, record.fold->max, record.fold->from, record.fold->to});
  return out;
}

ReplayGuard::Record ReplayGuard::from_json(const Json& json) {
  Record r;
  r.used = int_member(json, "used").value_or(0);
  if (const Json* seen = array_member(json, "seen")) {
    for (const Json& e : *seen) {
      if (!e.is_array() || e.size() < 3 || e.size() > 4 || !e[0].is_number_unsigned() || !e[1].is_string() ||
          !e[2].is_number_integer())
        continue;
      uint64_t index = e[0].get<uint64_t>();
      if (index > UINT32_MAX) continue;
      Entry entry{e[1].get<std::string>(), e[2].get<int64_t>(), std::nullopt};
      if (e.size() == 4 && e[3].is_string()) entry.unbound_id = e[3].get<std::string>();
      r.seen[static_cast<uint32_t>(index)] = std::move(entry);
    }
  }
  if (const Json* f = array_member(json, "fold"); f && f->size() == 4) {
    const Json& a = *f;
    if (a[0].is_number_unsigned() && a[1].is_number_unsigned() && a[2].is_number_integer() &&
        a[3].is_number_integer() && a[0].get<uint64_t>() <= UINT32_MAX && a[1].get<uint64_t>() <= UINT32_MAX)
      r.fold = Fold{a[0].get<uint32_t>(), a[1].get<uint32_t>(), a[2].get<int64_t>(), a[3].get<int64_t>()};
  }
  return r;
}

void ReplayGuard::fold_entry(Record& record, uint32_t index, const Entry& entry) {
  if (!record.fold) {
    record.fold = Fold{index, index, entry.ts, entry.ts};
    return;
  }
  Fold& f = *record.fold;
  f.min = std::min(f.min, index);
  f.max = std::max(f.max, index);
  f.from = std::min(f.from, entry.ts);
  f.to = std::max(f.to, entry.ts);
}

void ReplayGuard::cache(const std::string& key, Record record) {
  if (auto it = m_cache_index.find(key); it != m_cache_index.end()) {
    it->second->second = std::move(record);
    m_cache.splice(m_cache.begin(), m_cache, it->second);
    return;
  }
  m_cache.emplace_front(key, std::move(record));
  m_cache_index[key] = m_cache.begin();
  if (m_cache.size() > kCachedRecords) {
    m_cache_index.erase(m_cache.back().first);
    m_cache.pop_back();
  }
}

std::string ReplayGuard::aside_key(const std::string& key) {
  return std::string(kReplayAsidePrefix) + key.substr(kReplayRecordPrefix.size());
}

Result<std::optional<Json>> ReplayGuard::read_or_move_aside(const Context& ctx, const std::string& key) {
  auto stored = m_store.get_json(ctx, key);
  if (stored || stored.error().kind != ErrorKind::Parse) return stored;
  // The value is there but unreadable: kept under another key for a look later, and the
  // session starts a fresh record. Only the indexes it had used are no longer told apart.
  Json aside{{"moved_ms", now()}};
  // The bytes as stored (a sealed value that does not open included); a store that fails to
  // answer now leaves the record where it is, and the event waits.
  auto raw = MVX_TRY(m_store.raw().get_stored(ctx, key));
  if (raw) aside["value_b64"] = crypto::base64_encode(crypto::as_bytes(*raw));
  MVX_TRY(m_store.write(ctx, {{aside_key(key), std::move(aside)}, {key, std::nullopt}}));
  fmt::print(stderr, "[e2ee] a replay record could not be read; moved aside, the session starts a fresh one\n");
  return std::optional<Json>{};
}

Result<ReplayGuard::Record*> ReplayGuard::load(const Context& ctx, const std::string& key) {
  if (auto it = m_cache_index.find(key); it != m_cache_index.end()) {
    m_cache.splice(m_cache.begin(), m_cache, it->second);
    return &m_cache.front().second;
  }
  auto stored = MVX_TRY(read_or_move_aside(ctx, key));
  cache(key, stored ? from_json(*stored) : Record{});
  return &m_cache.front().second;
}

Result<std::optional<Json>> ReplayGuard::read_legacy(const Context& ctx, const std::string& key) {
  auto old = m_store.get_json(ctx, key);
  if (old || old.error().kind != ErrorKind::Parse) return old;
  // One index of the earlier form that cannot be read any more: nothing to carry over.
  fmt::print(stderr, "[e2ee] an old replay record could not be read; dropped\n");
  return std::optional<Json>{};
}

Result<bool> ReplayGuard::first_use(const Context& ctx, const std::string& room, const std::string& session,
                                    uint32_t index, const std::string& event_id, int64_t ts, bool bound,
                                    std::string* displaced) {
  std::lock_guard g(m_mu);
  const std::string key = record_key(room, session);
  Record* record = MVX_TRY(load(ctx, key));
  std::string digest = digest_of(event_id);
  if (auto it = record->seen.find(index); it != record->seen.end()) {
    const Entry& held = it->second;
    const bool same = held.digest == digest && held.ts == ts;
    // Only an event tied to its sender's device takes the index from one that was not.
    if (!bound || !held.unbound_id) return same;
    Record next = *record;
    if (!same && displaced) *displaced = *held.unbound_id;
    next.seen[index] = Entry{digest, ts, std::nullopt};
    next.used = now();
    if (auto st = m_store.write(ctx, {{key, to_json(next)}}); !st)
      fmt::print(stderr, "[e2ee] could not keep a message index: {}\n", st.error().message);
    *record = std::move(next);
    return true;
  }

  // Not in this session's entries: a record of the earlier form, then the fold, decide.
  std::vector<CryptoStore::Write> writes;
  std::optional<Entry> earlier;
  if (m_legacy_left) {
    std::string old_key = legacy_key(room, session, index);
    if (auto old = MVX_TRY(read_legacy(ctx, old_key))) {
      earlier = Entry{digest_of(string_member(*old, "event_id").value_or("")), int_member(*old, "ts").value_or(0),
                      std::nullopt};
      writes.push_back({old_key, std::nullopt});
    }
  }
  if (!earlier && record->fold && index >= record->fold->min && index <= record->fold->max)
    return ts >= record->fold->from && ts <= record->fold->to;

  Entry entry = earlier.value_or(Entry{digest, ts, bound ? std::nullopt : std::optional<std::string>(event_id)});
  Record next = *record;
  next.seen[index] = entry;
  next.used = now();
  while (next.seen.size() > m_limits.per_session) {
    auto lowest = next.seen.begin();
    fold_entry(next, lowest->first, lowest->second);
    next.seen.erase(lowest);
  }
  writes.push_back({key, to_json(next)});
  // Not stored: this process still holds it, and the session's next write carries it.
  if (auto st = m_store.write(ctx, writes); !st)
    fmt::print(stderr, "[e2ee] could not keep a message index: {}\n", st.error().message);
  *record = std::move(next);
  return entry.digest == digest && entry.ts == ts;
}

Status ReplayGuard::migrate_legacy(const Context& ctx) {
  auto keys = MVX_TRY(m_store.keys(ctx, kLegacyReplayPrefix));
  // One session at a time: its record and the removal of its old keys in one write.
  std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> by_record;
  std::vector<CryptoStore::Write> unreadable;
  for (auto& k : keys) {
    auto parsed = parse_legacy_key(k);
    if (!parsed) {
      unreadable.push_back({k, std::nullopt});
      continue;
    }
    by_record[parsed->record].emplace_back(std::move(k), parsed->index);
  }
  for (const auto& [record_key, olds] : by_record) {
    if (ctx.done()) return Error(ErrorKind::Cancelled, "replay records: moving old records cancelled");
    Record* record = MVX_TRY(load(ctx, record_key));
    Record next = *record;
    std::vector<CryptoStore::Write> writes;
    for (const auto& [old_key, index] : olds) {
      auto old = MVX_TRY(read_legacy(ctx, old_key));
      writes.push_back({old_key, std::nullopt});
      if (!old || next.seen.count(index)) continue;
      next.seen[index] =
          Entry{digest_of(string_member(*old, "event_id").value_or("")), int_member(*old, "ts").value_or(0), std::nullopt};
    }
    next.used = std::max(next.used, now());
    while (next.seen.size() > m_limits.per_session) {
      auto lowest = next.seen.begin();
      fold_entry(next, lowest->first, lowest->second);
      next.seen.erase(lowest);
    }
    writes.push_back({record_key, to_json(next)});
    MVX_TRY(m_store.write(ctx, writes));
    *record = std::move(next);
  }
  if (!unreadable.empty()) MVX_TRY(m_store.write(ctx, unreadable));
  m_legacy_left = false;
  return ok_status();
}

Status ReplayGuard::prune(const Context& ctx) {
  std::lock_guard g(m_mu);
  if (m_legacy_left) MVX_TRY(migrate_legacy(ctx));

  struct Candidate {
    std::string key;
    int64_t used = 0;
    size_t entries = 0;
  };
  std::vector<Candidate> live;
  std::vector<CryptoStore::Write> writes;
  std::vector<std::pair<std::string, Record>> changed;
  const int64_t idle_before = now() - m_limits.idle.count();
  size_t total = 0;
  bool skipped = false;
  for (const auto& key : MVX_TRY(m_store.keys(ctx, kReplayRecordPrefix))) {
    if (ctx.done()) return Error(ErrorKind::Cancelled, "replay records: pruning cancelled");
    auto loaded = load(ctx, key);
    if (!loaded) {
      // Left for its session's next use (or the next prune); the others are folded still.
      if (loaded.error().kind == ErrorKind::Cancelled || loaded.error().kind == ErrorKind::Timeout) return loaded.error();
      skipped = true;
      continue;
    }
    Record* record = *loaded;
    if (record->seen.empty()) continue;
    if (record->used < idle_before) {
      Record next = *record;
      for (const auto& [index, e] : next.seen) fold_entry(next, index, e);
      next.seen.clear();
      writes.push_back({key, to_json(next)});
      changed.emplace_back(key, std::move(next));
      continue;
    }
    total += record->seen.size();
    live.push_back({key, record->used, record->seen.size()});
  }
  if (total > m_limits.total) {
    std::sort(live.begin(), live.end(), [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
    for (const auto& c : live) {
      if (total <= m_limits.total) break;
      Record next = *MVX_TRY(load(ctx, c.key));
      for (const auto& [index, e] : next.seen) fold_entry(next, index, e);
      next.seen.clear();
      total -= c.entries;
      writes.push_back({c.key, to_json(next)});
      changed.emplace_back(c.key, std::move(next));
    }
  }
  if (!writes.empty()) {
    MVX_TRY(m_store.write(ctx, writes));
    for (auto& [key, record] : changed) cache(key, std::move(record));
  }
  if (skipped) fmt::print(stderr, "[e2ee] replay records: some could not be read and were left as they are\n");
  return ok_status();
}

}  // namespace mvx::matrix::e2ee
