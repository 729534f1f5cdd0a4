#include "sync/encryption_slot.h"

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/sync/encryption_hook.h"
#include "platform/runtime/task.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "sync/client_sync.h"
#include "sync/event_reading.h"
#include "sync/latest_echo.h"

namespace mvx::sync {

namespace {

namespace e2ee = matrix::e2ee;

// How long a release waits for a start in flight to give up after its cancellation.
constexpr auto kStartJoinLimit = std::chrono::seconds(5);

// The engine's key backup as the backup pull of event reading sees it. Answers "not enabled"
// once the engine was released, even to a caller that still holds this object.
class EngineBackup final : public RoomKeyBackup {
 public:
  explicit EngineBackup(std::weak_ptr<e2ee::Encryption> engine) : m_engine(std::move(engine)) {}

  bool enabled() const override {
    if (m_released.load()) return false;
    auto e = m_engine.lock();
    return e && e->backups().state() == e2ee::BackupState::Enabled;
  }

  Status download_room_keys(const Context& ctx, const matrix::RoomId& room) override {
    auto e = m_engine.lock();
    if (!e || m_released.load()) return make_error("end-to-end encryption closed");
    MVX_TRY(e->backups().download_room_keys_for_room(ctx, room.str()));
    return ok_status();
  }

  void release() { m_released.store(true); }

 private:
  std::weak_ptr<e2ee::Encryption> m_engine;
  std::atomic<bool> m_released{false};
};

struct Slot {
  uint64_t nonce = 0;
  std::shared_ptr<matrix::Client> client;
  EncryptionPtr engine;
  std::shared_ptr<EngineBackup> backup;
  Context start_ctx = Context::background().with_cancel();
  // Guarded by the registry's lock.
  std::optional<rt::Task<void>> start_task;
  std::shared_ptr<std::atomic<EncryptionStart>> start = std::make_shared<std::atomic<EncryptionStart>>(
      EncryptionStart::NotStarted);
};

struct Registry {
  std::mutex mu;
  std::map<const app::AppState*, std::shared_ptr<Slot>> slots;
  std::mutex install_mu;  // one install at a time
};
Registry& registry() {
  static auto* r = new Registry();  // never destroyed: tasks may outlive static teardown
  return *r;
}

// The client slot holds exactly this client under this nonce.
bool slot_holds(app::AppState& state, uint64_t nonce, const std::shared_ptr<matrix::Client>& client) {
  auto g = state.client_slot.lock();
  return g->has_value() && (*g)->client == client && (*g)->generation == nonce;
}

// The client slot holds this client, under any nonce.
bool slot_holds_client(app::AppState& state, const std::shared_ptr<matrix::Client>& client) {
  auto g = state.client_slot.lock();
  return g->has_value() && (*g)->client == client;
}

// A client that left the slot takes its room store out of the registry at once: the entry
// would otherwise keep the client, and with it the store's lock, until the registry is next
// looked up, and a sign-in over the same store would find it still locked.
void forget_if_left(app::AppState& state, const std::shared_ptr<matrix::Client>& client) {
  if (client && !slot_holds_client(state, client)) forget_client_sync(client.get());
}

bool same_binding(const Slot& slot, uint64_t nonce, const std::shared_ptr<matrix::Client>& client) {
  return slot.nonce == nonce && slot.client == client;
}

// Everything of one engine stops; the client's store is not touched afterwards.
void shut_down(Slot& slot) {
  slot.start_ctx.cancel();
  std::optional<rt::Task<void>> task;
  {
    std::lock_guard g(registry().mu);
    task = std::move(slot.start_task);
    slot.start_task.reset();
  }
  if (task) {
    task->abort();
    (void)task->join_for(kStartJoinLimit);
  }
  if (slot.backup) {
    slot.backup->release();
    if (room_key_backup_for(slot.client.get()) == slot.backup) set_room_key_backup(slot.client, nullptr);
  }
  // Closing also hands the room store back its collecting hook, for the next engine.
  if (slot.engine) slot.engine->close();
}

std::shared_ptr<Slot> take_slot(app::AppState& state) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.slots.find(&state);
  if (it == r.slots.end()) return nullptr;
  auto slot = std::move(it->second);
  r.slots.erase(it);
  return slot;
}

// What sync delivered before the engine was there.
void hand_over_collected(const Context& ctx, e2ee::Encryption& engine,
                         matrix::sync::CollectingEncryptionHook& collector) {
  auto got = collector.take(ctx);
  matrix::sync::EncryptionSyncData data;
  data.to_device_events = std::move(got.to_device_events);
  data.device_lists_changed = std::move(got.device_lists_changed);
  data.device_lists_left = std::move(got.device_lists_left);
  // The one-time-key counts are left out: they may be older than what the engine has seen,
  // and the start tops the keys up anyway.
  if (got.dropped > 0)
    std::cerr << fmt::format("[e2ee] {} to-device events were lost before the engine was installed\n", got.dropped);
  if (data.empty()) return;
  if (auto kept = engine.machine().on_encryption_sync(ctx, std::move(data)); !kept) {
    // The store's copy stays for the next start.
    std::cerr << fmt::format("[e2ee] could not keep the to-device events collected before the engine: {}\n",
                             kept.error().message);
    return;
  }
  if (auto forgot = collector.forget_stored(ctx); !forgot)
    std::cerr << fmt::format("[e2ee] the collected to-device events stay stored: {}\n", forgot.error().message);
}

void spawn_start(const std::shared_ptr<Slot>& slot) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  auto current = slot->start->load();
  if (current == EncryptionStart::Running || current == EncryptionStart::Started) return;
  slot->start->store(EncryptionStart::Running);
  slot->start_task = rt::spawn(
      [engine = slot->engine, start = slot->start](const Context& c) {
        Status s = engine->start(c.with_timeout(kEncryptionStartDeadline));
        if (s) {
          start->store(EncryptionStart::Started);
          return;
        }
        start->store(EncryptionStart::Failed);
        if (c.cancelled()) return;  // released meanwhile: not a failure of the engine
        std::cerr << fmt::format("[e2ee] start failed: {}\n", s.error().message);
      },
      slot->start_ctx);
}

std::shared_ptr<Slot> find_bound(app::AppState& state, uint64_t nonce, const std::shared_ptr<matrix::Client>& client) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.slots.find(&state);
  if (it != r.slots.end() && same_binding(*it->second, nonce, client)) return it->second;
  return nullptr;
}

Result<std::shared_ptr<Slot>> slot_for(const Context& ctx, app::AppState& state, uint64_t nonce,
                                       const std::shared_ptr<matrix::Client>& client) {
  if (!client || nonce == 0) return make_error(std::string(session::kNotSignedIn));
  if (auto found = find_bound(state, nonce, client)) return found;

  auto& r = registry();
  std::lock_guard install(r.install_mu);
  if (auto found = find_bound(state, nonce, client)) return found;
  if (!slot_holds(state, nonce, client)) return make_error(std::string(session::kNotSignedIn));
  // An engine of an earlier nonce closes before another one opens the same store.
  if (auto stale = take_slot(state)) {
    shut_down(*stale);
    forget_if_left(state, stale->client);
  }

  auto cs = MVX_TRY(client_sync_for(ctx, client));
  auto collector = std::dynamic_pointer_cast<matrix::sync::CollectingEncryptionHook>(cs->rooms->encryption_hook());
  auto installed = e2ee::Encryption::install(ctx, client, cs->rooms);
  if (!installed) {
    std::cerr << fmt::format("[e2ee] install failed: {}\n", installed.error().message);
    forget_if_left(state, client);  // a release may have come meanwhile and cancelled it
    return std::move(installed).error();
  }
  auto slot = std::make_shared<Slot>();
  slot->nonce = nonce;
  slot->client = client;
  slot->engine = std::move(*installed);
  if (collector) hand_over_collected(ctx, *slot->engine, *collector);
  slot->backup = std::make_shared<EngineBackup>(slot->engine);
  set_room_key_backup(client, slot->backup);

  {
    // The slot's lock inside the registry's: set_client swaps the slot first and calls the
    // release afterwards, so a swap either is seen here or finds this engine registered.
    std::lock_guard g(r.mu);
    if (slot_holds(state, nonce, client)) {
      r.slots[&state] = slot;
      return slot;
    }
  }
  shut_down(*slot);
  forget_if_left(state, client);
  return make_error(std::string(session::kNotSignedIn));
}

}  // namespace

Result<EncryptionPtr> encryption_for(const Context& ctx, app::AppState& state, uint64_t nonce,
                                     const std::shared_ptr<matrix::Client>& client) {
  auto slot = MVX_TRY(slot_for(ctx, state, nonce, client));
  return slot->engine;
}

Result<EncryptionPtr> encryption_for(const Context& ctx, app::AppState& state) {
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(state));
  return encryption_for(ctx, state, nonce, client);
}

Result<EncryptionPtr> ensure_encryption_started(const Context& ctx, app::AppState& state, uint64_t nonce,
                                                const std::shared_ptr<matrix::Client>& client) {
  auto slot = MVX_TRY(slot_for(ctx, state, nonce, client));
  spawn_start(slot);
  return slot->engine;
}

EncryptionPtr installed_encryption(app::AppState& state) {
  auto got = session::client_from_with_nonce(state);
  if (!got) return nullptr;
  auto slot = find_bound(state, got->first, got->second);
  return slot ? slot->engine : nullptr;
}

EncryptionStart encryption_start_state(app::AppState& state) {
  auto got = session::client_from_with_nonce(state);
  if (!got) return EncryptionStart::NotStarted;
  auto slot = find_bound(state, got->first, got->second);
  return slot ? slot->start->load() : EncryptionStart::NotStarted;
}

void close_encryption(app::AppState& state) {
  auto slot = take_slot(state);
  if (!slot) return;
  shut_down(*slot);
  forget_if_left(state, slot->client);
}

void install_encryption_release_hook() {
  session::neighbours::set_release_encryption_hook([](app::AppState& state) {
    close_encryption(state);
    clear_latest_echoes();  // their content may hold attachment keys
  });
}

}  // namespace mvx::sync
