// The seam where end-to-end encryption takes what sync delivers for it: to-device events,
// device-list changes and one-time-key counts.
//
// RoomStore hands every sync answer's share to the installed hook before the answer's position
// is saved, so a hook that keeps what it needs before returning loses nothing across a
// restart. A hook that could not keep it answers an error: the answer is then not applied and
// its position not saved, so the server sends the same share again. A hook that keeps the share
// in the client's own store instead gives RoomStore the writes that keep it: they are made in
// the answer's transaction, so the share is kept exactly when its answer is, and an answer that
// comes again after a failed write is not kept twice. Until an encryption engine is installed,
// CollectingEncryptionHook keeps the to-device events and device-list changes (bounded, and in
// the client's store) for whoever asks.
//
// Once set_encryption_hook() has returned, the hook it replaced is handed nothing more: whoever
// installs a hook may then take what the old one kept, and has all of it.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/event.h"
#include "platform/matrix/store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::sync {

struct EncryptionSyncData {
  std::vector<Event> to_device_events;
  std::vector<std::string> device_lists_changed;
  std::vector<std::string> device_lists_left;
  std::map<std::string, int64_t> one_time_keys_count;
  std::optional<std::vector<std::string>> unused_fallback_key_types;

  bool empty() const {
    return to_device_events.empty() && device_lists_changed.empty() && device_lists_left.empty() &&
           one_time_keys_count.empty() && !unused_fallback_key_types;
  }
};

class EncryptionSyncHook {
 public:
  virtual ~EncryptionSyncHook() = default;
  // Called on the thread that applies the answer; keep it short. An error when the share was
  // not kept.
  virtual Status on_encryption_sync(const Context& ctx, EncryptionSyncData data) = 0;

  // The share of an answer whose writes go with the answer's own: the writes that keep it,
  // made in one transaction with the answer's rooms and position, after which
  // settle_encryption_sync() says whether that transaction was made. A hook that keeps its
  // share elsewhere keeps it here, as on_encryption_sync() does, and answers no write.
  virtual Result<std::vector<Store::KvWrite>> prepare_encryption_sync(const Context& ctx, EncryptionSyncData data) {
    MVX_TRY(on_encryption_sync(ctx, std::move(data)));
    return std::vector<Store::KvWrite>{};
  }
  virtual void settle_encryption_sync(bool written) { (void)written; }
};

// Until an encryption engine is installed (and again after it is closed) this hook keeps the
// to-device events and device-list changes (at most `max_events` to-device events, oldest
// dropped; each changed or left user once, at most 20000 of each). With a client it keeps them
// in the client's store as well, in the transaction that saves the position acknowledging them,
// so that a restart before an engine takes them loses nothing: a new collector of that client
// starts with what the store holds. The record is written only when an answer brings something
// new.
class CollectingEncryptionHook final : public EncryptionSyncHook {
 public:
  explicit CollectingEncryptionHook(std::weak_ptr<Client> client = {}, size_t max_events = 1000)
      : m_client(std::move(client)), m_max(max_events) {}

  // Kept at once, in a write of its own.
  Status on_encryption_sync(const Context& ctx, EncryptionSyncData data) override;
  // Held aside until settled: the record with the share added is the write answered, and what
  // is in memory changes only once that write was made.
  Result<std::vector<Store::KvWrite>> prepare_encryption_sync(const Context& ctx, EncryptionSyncData data) override;
  void settle_encryption_sync(bool written) override;

  struct Collected {
    std::vector<Event> to_device_events;
    std::vector<std::string> device_lists_changed;
    std::vector<std::string> device_lists_left;
    std::map<std::string, int64_t> one_time_keys_count;  // the latest counts
    uint64_t dropped = 0;                                // to-device events lost to the bound
  };
  // Hands over (and forgets in memory) what was collected, the stored share included. The
  // store keeps its copy until forget_stored().
  Collected take(const Context& ctx);
  // Once whoever took the share has kept it: the store's copy goes too (what was collected
  // since the take stays).
  Status forget_stored(const Context& ctx);

 private:
  // Reads the store's copy once, before anything is added or taken.
  void load_locked(const Context& ctx);
  Status save_locked(const Context& ctx);

  // A share prepared and not yet settled: only what it adds.
  struct Pending {
    std::vector<Event> to_device;
    std::vector<std::string> changed;
    std::vector<std::string> left;
    std::map<std::string, int64_t> otk;
  };
  // The stored form of what is held with `added` added.
  std::string record_locked(const Pending& added) const;
  void commit_locked(Pending pending);

  std::weak_ptr<Client> m_client;
  std::mutex m_mu;
  size_t m_max;
  bool m_loaded = false;
  std::deque<Event> m_to_device;
  std::set<std::string> m_changed;
  std::set<std::string> m_left;
  std::map<std::string, int64_t> m_otk;
  uint64_t m_dropped = 0;
  std::optional<Pending> m_pending;
};

}  // namespace mvx::matrix::sync
