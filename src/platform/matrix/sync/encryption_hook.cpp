/*
 * Collects to-device events and device-list changes, in memory and as one JSON record in the
 * client's store, until a caller takes them. A share passes through two steps: preparing it builds
 * the record as it will read with the share added and sets the share aside, and settling merges it
 * into memory only if the write was made. The direct path runs both steps around a write of its
 * own. The public methods lock m_mu themselves and the helpers ending in _locked expect it held,
 * so a helper must not call a public method. Stored data is loaded before a share is added or
 * handed over.
 */
#include "platform/matrix/sync/encryption_hook.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/matrix/client.h"
#include "platform/matrix/json_util.h"

namespace mvx::matrix::sync {

namespace {

// What a collector holds while no engine takes it, in the client's store.
constexpr std::string_view kCollectedKey = "sync/encryption_collected";

// A null list or one that is not an array gives an empty result, and elements that are not strings
// are skipped, so callers can pass a missing member straight in.
std::vector<std::string> strings_of(const Json* list) {
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& v : *list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// At most this many users in each of the device-list changes kept: every tracked user once.
constexpr size_t kMaxListedUsers = 20000;

// Adds `user` unless listed already (or the list is full); true when added.
bool add_user(std::set<std::string>& list, std::string user) {
  if (list.size() >= kMaxListedUsers) return false;
  return list.insert(std::move(user)).second;
}

}  // namespace

// m_loaded stays false only when the store read itself fails. prepare_encryption_sync() then
// refuses the share, because a record built from memory alone would replace the stored one.
void CollectingEncryptionHook::load_locked(const Context& ctx) {
  if (m_loaded) return;
  auto client = m_client.lock();
  if (!client) {
    // Without a client there is nothing to read, so the collector works from memory alone.
    m_loaded = true;
    return;
  }
  auto raw = client->store().get(ctx, kCollectedKey);
  if (!raw) {
    // Tried again on the next call: what is stored is never overwritten unread.
    std::fprintf(stderr, "[sync] collected to-device events not read: %s\n", raw.error().message.c_str());
    return;
  }
  // Set before parsing: a malformed record is given up once instead of failing each later answer.
  m_loaded = true;
  if (!*raw) return;
  auto stored = parse_json(**raw, "collected to-device events");
  if (!stored || !stored->is_object()) {
    std::fprintf(stderr, "[sync] collected to-device events unreadable, left out\n");
    return;
  }
  std::deque<Event> events;
  if (const Json* list = array_member(*stored, "to_device"))
    for (const auto& j : *list)
      if (auto ev = Event::from_json(j)) events.push_back(std::move(*ev));
  // Stored events go in front of those in memory, because the bound drops from the front and must
  // hit the oldest first.
  for (auto& ev : m_to_device) events.push_back(std::move(ev));
  m_to_device = std::move(events);
  for (auto& u : strings_of(member(*stored, "changed"))) add_user(m_changed, std::move(u));
  for (auto& u : strings_of(member(*stored, "left"))) add_user(m_left, std::move(u));
  m_dropped += static_cast<uint64_t>(int_member(*stored, "dropped").value_or(0));
}

std::string CollectingEncryptionHook::record_locked(const Pending& added) const {
  // The held events and the added ones, the oldest beyond the bound left out.
  const size_t total = m_to_device.size() + added.to_device.size();
  // With m_max 1000, 998 events held and 5 added, total is 1003 and over is 3: the first three
  // held events are skipped and "dropped" rises by 3. commit_locked() reaches the same result in
  // memory, so record and memory agree after a successful write.
  const size_t over = total > m_max ? total - m_max : 0;
  size_t skip = over;
  Json events = Json::array();
  // skip counts down across both loops below, so once the held events are used up it goes on into
  // the added ones.
  auto put = [&](const Event& ev) {
    if (skip > 0) {
      --skip;
    } else {
      events.push_back(ev.json());
    }
  };
  for (const auto& ev : m_to_device) put(ev);
  for (const auto& ev : added.to_device) put(ev);
  // The union goes through a set, which lists a user once even if both sides name them.
  auto users = [](const std::set<std::string>& held, const std::vector<std::string>& more) {
    Json list = Json::array();
    std::set<std::string> all(held);
    all.insert(more.begin(), more.end());
    for (const auto& u : all) list.push_back(u);
    return list;
  };
  Json record{{"to_device", std::move(events)},
              {"changed", users(m_changed, added.changed)},
              {"left", users(m_left, added.left)},
              {"dropped", m_dropped + over}};
  return dump_json(record);
}

Status CollectingEncryptionHook::save_locked(const Context& ctx) {
  auto client = m_client.lock();
  if (!client) return ok_status();
  // With nothing held the record is removed, so the next load finds none instead of an empty one.
  if (m_to_device.empty() && m_changed.empty() && m_left.empty() && m_dropped == 0)
    return client->store().remove(ctx, kCollectedKey);
  return client->store().put(ctx, kCollectedKey, record_locked(Pending{}));
}

Result<std::vector<Store::KvWrite>> CollectingEncryptionHook::prepare_encryption_sync(const Context& ctx,
                                                                                     EncryptionSyncData data) {
  std::lock_guard g(m_mu);
  load_locked(ctx);
  if (!m_loaded) return Error(ErrorKind::Generic, "the collected to-device events could not be read");
  Pending p;
  p.to_device = std::move(data.to_device_events);
  // The key counts live in memory only: record_locked() does not write them, and an answer that
  // brings nothing else causes no write.
  p.otk = std::move(data.one_time_keys_count);
  // Only what is new is written: a change already listed (every answer repeats some) is not.
  auto take_new = [](const std::set<std::string>& held, std::vector<std::string>& in, std::vector<std::string>& out) {
    std::set<std::string> seen;
    for (auto& u : in) {
      // The bound covers held and new users together: with 19999 held, one new user is taken and
      // the rest of the list is ignored.
      if (held.size() + out.size() >= kMaxListedUsers) break;
      // held catches users listed by earlier answers, seen catches repeats within this one.
      if (held.count(u) || !seen.insert(u).second) continue;
      out.push_back(std::move(u));
    }
  };
  take_new(m_changed, data.device_lists_changed, p.changed);
  take_new(m_left, data.device_lists_left, p.left);
  std::vector<Store::KvWrite> writes;
  auto client = m_client.lock();
  // The record as it stands once the share is added; memory follows once it was written.
  if (client && (!p.to_device.empty() || !p.changed.empty() || !p.left.empty()))
    writes.push_back({std::string(kCollectedKey), record_locked(p)});
  // There is room for one unsettled share, so each prepare must be settled before the next or the
  // earlier share is replaced.
  m_pending = std::move(p);
  return writes;
}

// The pending share is cleared either way. After a failed write it is discarded, so the same share
// sent again is not counted twice, and a second settle does nothing.
void CollectingEncryptionHook::settle_encryption_sync(bool written) {
  std::lock_guard g(m_mu);
  auto pending = std::exchange(m_pending, std::nullopt);
  if (written && pending) commit_locked(std::move(*pending));
}

void CollectingEncryptionHook::commit_locked(Pending pending) {
  for (auto& ev : pending.to_device) {
    m_to_device.push_back(std::move(ev));
    if (m_to_device.size() > m_max) {
      m_to_device.pop_front();
      ++m_dropped;
    }
  }
  for (auto& u : pending.changed) add_user(m_changed, std::move(u));
  for (auto& u : pending.left) add_user(m_left, std::move(u));
  // An answer without counts leaves the last known ones in place.
  if (!pending.otk.empty()) m_otk = std::move(pending.otk);
}

// m_mu is not held across the write: prepare and settle each lock it, and std::mutex cannot be
// locked twice by one thread.
Status CollectingEncryptionHook::on_encryption_sync(const Context& ctx, EncryptionSyncData data) {
  auto writes = MVX_TRY(prepare_encryption_sync(ctx, std::move(data)));
  Status written = ok_status();
  if (!writes.empty()) {
    if (auto client = m_client.lock()) written = client->store().write_batch(ctx, writes);
  }
  settle_encryption_sync(written.ok());
  return written;
}

CollectingEncryptionHook::Collected CollectingEncryptionHook::take(const Context& ctx) {
  std::lock_guard g(m_mu);
  // If this load fails, only what memory holds is handed over, and the stored record is left for a
  // later call to read.
  load_locked(ctx);
  Collected out;
  out.to_device_events.assign(std::make_move_iterator(m_to_device.begin()), std::make_move_iterator(m_to_device.end()));
  m_to_device.clear();
  out.device_lists_changed.assign(m_changed.begin(), m_changed.end());
  out.device_lists_left.assign(m_left.begin(), m_left.end());
  m_changed.clear();
  m_left.clear();
  // The counts are copied, not cleared: they are a current value, unlike the events and user
  // lists, which are handed over once.
  out.one_time_keys_count = m_otk;
  out.dropped = std::exchange(m_dropped, 0);
  return out;
}

Status CollectingEncryptionHook::forget_stored(const Context& ctx) {
  std::lock_guard g(m_mu);
  // A record not yet read cannot have been handed over by take(), so it must stay. Otherwise the
  // record is rewritten from memory, which after a take holds only later arrivals.
  if (!m_loaded) return ok_status();
  return save_locked(ctx);
}

}  // namespace mvx::matrix::sync
