#include "platform/matrix/sync/encryption_hook.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/matrix/client.h"
#include "platform/matrix/json_util.h"

namespace mvx::matrix::sync {

namespace {

// What a collector holds while no engine takes it, in the client's store.
constexpr std::string_view kCollectedKey = "sync/encryption_collected";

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

void CollectingEncryptionHook::load_locked(const Context& ctx) {
  if (m_loaded) return;
  auto client = m_client.lock();
  if (!client) {
    m_loaded = true;
    return;
  }
  auto raw = client->store().get(ctx, kCollectedKey);
  if (!raw) {
    // Tried again on the next call: what is stored is never overwritten unread.
    std::fprintf(stderr, "[sync] collected to-device events not read: %s\n", raw.error().message.c_str());
    return;
  }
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
  for (auto& ev : m_to_device) events.push_back(std::move(ev));
  m_to_device = std::move(events);
  for (auto& u : strings_of(member(*stored, "changed"))) add_user(m_changed, std::move(u));
  for (auto& u : strings_of(member(*stored, "left"))) add_user(m_left, std::move(u));
  m_dropped += static_cast<uint64_t>(int_member(*stored, "dropped").value_or(0));
}

Status CollectingEncryptionHook::save_locked(const Context& ctx) {
  auto client = m_client.lock();
  if (!client) return ok_status();
  if (m_to_device.empty() && m_changed.empty() && m_left.empty() && m_dropped == 0)
    return client->store().remove(ctx, kCollectedKey);
  Json events = Json::array();
  for (const auto& ev : m_to_device) events.push_back(ev.json());
  Json record{{"to_device", std::move(events)}, {"changed", m_changed}, {"left", m_left}, {"dropped", m_dropped}};
  return client->store().put(ctx, kCollectedKey, dump_json(record));
}

Status CollectingEncryptionHook::on_encryption_sync(const Context& ctx, EncryptionSyncData data) {
  std::lock_guard g(m_mu);
  load_locked(ctx);
  if (!m_loaded) return Error(ErrorKind::Generic, "the collected to-device events could not be read");
  // Kept as they were should the store refuse the share: the answer then comes again.
  auto before_events = m_to_device;
  auto before_changed = m_changed, before_left = m_left;
  auto before_dropped = m_dropped;
  // Only what is new is written: a change already listed (every answer repeats some) is not.
  bool to_store = !data.to_device_events.empty();
  for (auto& ev : data.to_device_events) {
    m_to_device.push_back(std::move(ev));
    if (m_to_device.size() > m_max) {
      m_to_device.pop_front();
      ++m_dropped;
    }
  }
  for (auto& u : data.device_lists_changed) to_store |= add_user(m_changed, std::move(u));
  for (auto& u : data.device_lists_left) to_store |= add_user(m_left, std::move(u));
  if (to_store) {
    if (auto saved = save_locked(ctx); !saved) {
      m_to_device = std::move(before_events);
      m_changed = std::move(before_changed);
      m_left = std::move(before_left);
      m_dropped = before_dropped;
      return saved;
    }
  }
  if (!data.one_time_keys_count.empty()) m_otk = std::move(data.one_time_keys_count);
  return ok_status();
}

CollectingEncryptionHook::Collected CollectingEncryptionHook::take(const Context& ctx) {
  std::lock_guard g(m_mu);
  load_locked(ctx);
  Collected out;
  out.to_device_events.assign(std::make_move_iterator(m_to_device.begin()), std::make_move_iterator(m_to_device.end()));
  m_to_device.clear();
  out.device_lists_changed.assign(m_changed.begin(), m_changed.end());
  out.device_lists_left.assign(m_left.begin(), m_left.end());
  m_changed.clear();
  m_left.clear();
  out.one_time_keys_count = m_otk;
  out.dropped = std::exchange(m_dropped, 0);
  return out;
}

Status CollectingEncryptionHook::forget_stored(const Context& ctx) {
  std::lock_guard g(m_mu);
  if (!m_loaded) return ok_status();
  return save_locked(ctx);
}

}  // namespace mvx::matrix::sync
