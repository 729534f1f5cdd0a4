/*
 * Finds out why a message could not be decrypted and queues the answer for the UI. utd_hook_for
 * starts a background install that builds a hook manager over the client's engine, reloads its
 * record and publishes it under the install lock, provided the generation and the slot's nonce are
 * still the ones it started with. For a failure without a cause, the manager's refiner gathers
 * UtdFacts from membership, store and device directory, and derive_utd_cause picks one; the
 * collector passes the report to record_utd, and drain_utd_causes empties the queue. Quiesce and
 * re-arm raise the generation under the same lock, so an install still running cannot publish.
 */
#include "crypto/utd_causes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/crypto/signing.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/store.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "platform/runtime/wall_clock.h"
#include "session/neighbours.h"
#include "platform/matrix/sync/room_store.h"
#include "sync/client_sync.h"
#include "sync/encryption_slot.h"

namespace mvx::crypto {

namespace e2ee = matrix::e2ee;
namespace nb = session::neighbours;
using SteadyClock = std::chrono::steady_clock;
using ManagerPtr = std::shared_ptr<e2ee::UtdHookManager>;

namespace {

constexpr size_t kMaxQueued = 200;
constexpr size_t kMaxSeen = 4000;

// UTD_HOOK_INIT: the install state; also serialises utd_hook_for, the end of every install,
// quiesce and re-arm.
struct InstallState {
  // The nonce being installed. A request for another nonce is not held back by it, since
  // utd_hook_for compares the two.
  std::optional<uint64_t> in_flight;
  // Start of the back-off. It carries no nonce, so a failure also delays a different client's
  // install until quiesce or re-arm clears it.
  std::optional<SteadyClock::time_point> failed_at;
  app::AppState* state = nullptr;  // whose slot the current nonce belongs to
};
struct Installed {
  uint64_t nonce = 0;
  ManagerPtr manager;
  std::function<void()> detach;
};

// This and the accessors below that allocate with new never free their object, so a task or thread
// still running at process exit can use it without meeting a destroyed static.
std::mutex& init_mu() {
  static auto* m = new std::mutex();
  return *m;
}
InstallState& install_state() {
  static auto* s = new InstallState();
  return *s;
}
rt::BlockingMutex<std::optional<Installed>>& UTD_HOOK() {
  static auto* h = new rt::BlockingMutex<std::optional<Installed>>();
  return *h;
}
rt::BlockingMutex<std::optional<rt::Task<void>>>& UTD_HOOK_TASK() {
  static auto* t = new rt::BlockingMutex<std::optional<rt::Task<void>>>();
  return *t;
}
rt::BlockingMutex<std::vector<std::weak_ptr<UtdCauseCollector>>>& UTD_COLLECTOR_WEAK() {
  static auto* w = new rt::BlockingMutex<std::vector<std::weak_ptr<UtdCauseCollector>>>();
  return *w;
}
rt::BlockingMutex<UtdInstaller>& installer_override() {
  static auto* i = new rt::BlockingMutex<UtdInstaller>();
  return *i;
}

std::atomic<int64_t>& max_delay_ms() {
  static std::atomic<int64_t> ms{std::chrono::milliseconds(kUtdMaxDelay).count()};
  return ms;
}

}  // namespace

// When this device began, as its store records it. The first install of the hook for a store
// writes the time: the birth of the store's folder where the file system keeps one (a fresh
// sign-in makes the folder anew, and a store an earlier build made keeps its own age), else
// now. Nothing when the store cannot be read or written.
std::optional<int64_t> own_device_since(const Context& ctx, matrix::Store& store, int64_t now_ms) {
  constexpr std::string_view kKey = "utd/device_since";
  const Context c = ctx.with_timeout(kUtdReloadLimit);
  auto stored = store.get(c, kKey);
  if (!stored.ok()) return std::nullopt;
  // A stored value counts only when the whole string is a number: "1700x" or an empty string falls
  // through and is replaced by a freshly derived time.
  if (*stored) {
    char* end = nullptr;
    const long long v = std::strtoll((*stored)->c_str(), &end, 10);
    if (end != (*stored)->c_str() && *end == '\0') return v;
  }
  int64_t since = now_ms;
  struct statx sx {};
  // The call can succeed on a file system that keeps no birth time, so the returned mask has to be
  // tested as well before stx_btime is read.
  if (::statx(AT_FDCWD, store.directory().c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    // Seconds and nanoseconds become milliseconds: 12 s and 345,678,901 ns give 12,345. A birth of
    // zero or one not earlier than now_ms is ignored, which leaves now_ms.
    const int64_t born = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1000000;
    if (born > 0 && born < since) since = born;
  }
  // A time that could not be saved is not returned either; otherwise each start would use a
  // different, later beginning for the same device.
  if (!store.put(c, kKey, std::to_string(since)).ok()) return std::nullopt;
  return since;
}

namespace {

// The view borrows from the engine: the directory pointer and the pointers inside the three
// callbacks are raw, so whoever uses the view must keep the engine alive for that long.
UtdEngineView engine_view(e2ee::Encryption& engine) {
  UtdEngineView v;
  v.backup_state = engine.backups().state();
  v.own_user_id = engine.machine().user_id();
  v.own_device_id = engine.machine().device_id();
  v.directory = &engine.machine();
  e2ee::CrossSigning* cs = &engine.cross_signing();
  v.device_cross_signed = [cs](const Context& c, const e2ee::DeviceInfo& d) { return cs->device_cross_signed(c, d); };
  v.verified_identity_changed = [cs](const Context& c, const std::string& user) {
    return cs->verified_identity_changed(c, user);
  };
  e2ee::GroupSessions* sessions = &engine.group_sessions();
  v.session_origin = [sessions](const std::string& room, const std::string& session) {
    return sessions->origin(room, session);
  };
  return v;
}

// The manager over the engine's store; it keeps the engine (and so the store) alive.
struct EngineHook {
  EngineHook(sync::EncryptionPtr e, std::shared_ptr<UtdCauseCollector> collector)
      : engine(std::move(e)), manager(std::move(collector), engine->machine().store()) {}
  // Must stay declared before the manager. Members are built in this order, and the manager's
  // constructor already reads the store through the engine; they are destroyed in reverse, so the
  // manager goes while its store still exists.
  sync::EncryptionPtr engine;
  e2ee::UtdHookManager manager;
};

// Builds the manager in steps that each have a time limit: get the engine, wire the refiner,
// reload the reported events. Nothing is started or attached here; install_task does that once it
// knows the result is still wanted. Errors are logged only while the context is live, so an
// aborted install ends quietly.
Result<UtdInstall> default_install(const Context& ctx, app::AppState* state, uint64_t nonce,
                                   const std::shared_ptr<matrix::Client>& client,
                                   std::shared_ptr<UtdCauseCollector> collector) {
  if (state == nullptr) return make_error("no application state");
  auto found = sync::encryption_for(ctx.with_timeout(kUtdReloadLimit), *state, nonce, client);
  if (!found.ok()) {
    // Counted as a failed install like a store failure, and said so the same way.
    if (!ctx.done()) std::cerr << "[utd-hook] encryption engine not ready: " << found.error().message << "\n";
    return std::move(found).error();
  }
  auto engine = std::move(found).value();
  auto holder = std::make_shared<EngineHook>(engine, std::move(collector));
  // Aliasing pointer: it points at the manager but shares ownership of the whole EngineHook, so
  // every copy handed out keeps the engine alive too.
  ManagerPtr manager(holder, &holder->manager);
  manager->set_max_delay(std::chrono::milliseconds(max_delay_ms().load()));
  // Causes are queued for what the user sees: the live timeline starts each report; the engine's
  // decryptor (sync, previews, paged history) only tells a waiting report more (a late key, a
  // withheld notice).
  manager->set_timelines_start_reports(true);
  // Without a client sync or a user id no refiner is set, and the install still goes on; causes
  // then stay as the decryptor reported them.
  if (auto cs = sync::client_sync_for(ctx, client); cs.ok() && client->user_id()) {
    std::weak_ptr<matrix::sync::RoomStore> weak_rooms = (*cs)->rooms;
    const std::optional<int64_t> device_since =
        own_device_since(ctx, client->store(), rt::unix_now_ms());
    std::weak_ptr<e2ee::Encryption> weak_engine = engine;
    // The room store is held weakly, so the refiner does not prolong its life. The event is
    // returned by value, which leaves the caller holding nothing of the room.
    auto own_member = [weak_rooms, own = client->user_id()->str()](std::string_view room_id)
        -> std::optional<matrix::Event> {
      auto rooms = weak_rooms.lock();
      if (!rooms || room_id.empty()) return std::nullopt;
      auto room = rooms->room(std::string(room_id));
      if (!room) return std::nullopt;
      const matrix::Event* member = room->info().state_event("m.room.member", own);
      if (!member) return std::nullopt;
      return *member;
    };
    // The lock taken here ends with the return, yet the view stays usable: the manager that calls
    // the refiner owns the engine through its EngineHook. The weak pointer keeps the refiner,
    // which lives in that manager, from being one more owner.
    auto view = [weak_engine]() -> std::optional<UtdEngineView> {
      auto e = weak_engine.lock();
      if (!e) return std::nullopt;
      return engine_view(*e);
    };
    // The engine holds the client's store for as long as the manager lives.
    auto joins = std::make_shared<UtdJoinTimes>(&client->store());
    manager->set_cause_refiner(make_utd_cause_refiner(std::move(own_member), std::move(view), device_since, joins));
  }
  auto reload = rt::spawn_blocking([manager](const Context& c) { return manager->reload_from_store(c); }, ctx);
  auto reloaded = reload.join(ctx.with_timeout(kUtdReloadLimit));
  if (!reloaded.ok()) {
    // A reload that overran its 5 s is aborted and given up to 5 s more to end, because returning
    // earlier would leave it holding the old client's engine in the background.
    reload.abort();
    (void)reload.join_for(kUtdReloadLimit);  // it holds the manager, and so the engine
    if (reloaded.error().kind == ErrorKind::Timeout && !ctx.done()) {
      std::cerr << "[utd-hook] reload_from_store timeout\n";
    } else if (!ctx.done()) {
      std::cerr << "[utd-hook] reload_from_store failed: " << reloaded.error().message << "\n";
    }
    return std::move(reloaded).error();
  }
  std::weak_ptr<e2ee::Encryption> weak_engine = engine;
  const e2ee::UtdHookManager* raw = manager.get();
  UtdInstall out;
  out.manager = manager;
  out.attach = [weak_engine, weak_manager = std::weak_ptr<e2ee::UtdHookManager>(manager)] {
    auto e = weak_engine.lock();
    auto m = weak_manager.lock();
    if (e && m) e->attach_utd_hook(m);
  };
  // The raw pointer is only compared, never dereferenced. If a newer manager has been attached to
  // the same engine meanwhile, the comparison fails and that one stays in place; install_task
  // relies on this, as it detaches the replaced hook after attaching the new one.
  out.detach = [weak_engine, raw] {
    if (auto e = weak_engine.lock(); e && e->decryptor().utd_hook().get() == raw) e->attach_utd_hook(nullptr);
  };
  return out;
}

// Body of the install task. The slow part runs without init_mu; the lock is then taken to check
// that the install is still wanted and to record the result. An outdated install leaves the
// install state alone, since it may already describe a later one.
void install_task(const Context& ctx, uint64_t gen, uint64_t nonce, std::shared_ptr<matrix::Client> client,
                  app::AppState* state) {
  auto user = client->user_id();
  if (!user) {
    std::lock_guard g(init_mu());
    if (nb::UTD_HOOK_GEN.load(std::memory_order_acquire) == gen) {
      install_state().in_flight.reset();
      install_state().failed_at = SteadyClock::now();
    }
    return;
  }
  auto collector = std::make_shared<UtdCauseCollector>(user->str());
  // Taken before the collector is moved into the installer; from then on the manager owns it, and
  // this weak pointer is what quiesce watches to learn that the manager is gone.
  std::weak_ptr<UtdCauseCollector> weak = collector;
  // Copied out so that the override's lock is released before the installer runs, which can take
  // seconds.
  UtdInstaller installer = *installer_override().lock();
  if (!installer) installer = default_install;
  auto made = installer(ctx, state, nonce, client, std::move(collector));

  // Both are declared outside the locked block so that the managers they receive are destroyed
  // after init_mu is released.
  std::optional<Installed> dropped;
  ManagerPtr unused;
  {
    std::lock_guard g(init_mu());
    // The generation catches a quiesce or re-arm since the start, the nonce a slot that has moved
    // to another client. Both writers of the generation hold init_mu, so it cannot change between
    // this test and the publishing below.
    const bool current = nb::UTD_HOOK_GEN.load(std::memory_order_acquire) == gen &&
                         nb::UTD_SLOT_NONCE.load(std::memory_order_acquire) == nonce;
    if (!current) {
      if (made) unused = std::move(made->manager);
    } else if (made) {
      install_state().in_flight.reset();
      install_state().failed_at.reset();
      {
        auto w = UTD_COLLECTOR_WEAK().lock();
        // Collectors that are already gone are pruned here, so the list does not grow with every
        // install.
        std::erase_if(*w, [](const auto& c) { return c.expired(); });
        w->push_back(weak);
      }
      made->manager->start();
      if (made->attach) made->attach();
      auto hook = UTD_HOOK().lock();
      dropped = std::move(*hook);
      *hook = Installed{nonce, made->manager, made->detach};
    } else {
      install_state().in_flight.reset();
      install_state().failed_at = SteadyClock::now();
    }
  }
  // Managers are dropped outside the lock: their timer threads end with them.
  if (dropped && dropped->detach) dropped->detach();
}

}  // namespace

std::string_view utd_cause_name(e2ee::UtdCause cause) {
  switch (cause) {
    case e2ee::UtdCause::Unknown: return "unknown";
    case e2ee::UtdCause::UnknownDevice: return "unknownDevice";
    case e2ee::UtdCause::UnsignedDevice: return "unsignedDevice";
    case e2ee::UtdCause::WithheldBySender: return "withheldBySender";
    case e2ee::UtdCause::SentBeforeWeJoined: return "sentBeforeWeJoined";
    case e2ee::UtdCause::VerificationViolation: return "verificationViolation";
    case e2ee::UtdCause::HistoricalBackupOff: return "historicalBackupOff";
    case e2ee::UtdCause::WithheldUnverified: return "withheldUnverified";
    case e2ee::UtdCause::HistoricalDeviceUnverified: return "historicalDeviceUnverified";
    case e2ee::UtdCause::Other: return "other";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new cause is left out.
  return "other";
}

std::optional<int64_t> own_join_time(const matrix::Event& own_member) {
  if (matrix::string_member(own_member.content(), "membership") != "join") return std::nullopt;
  const matrix::Json& meta = own_member.unsigned_data();
  // Only a previous membership of "join" disqualifies the event. An invite that was accepted has
  // "invite" there, and a first join may have no prev_content; both date the join by their own
  // timestamp.
  if (auto prev = meta.find("prev_content");
      prev != meta.end() && prev->is_object() && matrix::string_member(*prev, "membership") == "join")
    return std::nullopt;
  return own_member.origin_server_ts();
}

// Say we join at 1000: 1000 is stored and returned. A name change at 5000 carries no join date, so
// the stored 1000 is returned. After leaving, the answer is none but the entry stays; a rejoin at
// 9000 overwrites it. The lock is held over the store calls, each limited to 2 s.
std::optional<int64_t> UtdJoinTimes::join_time(std::string_view room, const matrix::Event& own_member) {
  if (matrix::string_member(own_member.content(), "membership") != "join") return std::nullopt;
  std::lock_guard g(m_mu);
  load_locked();
  auto dated = own_join_time(own_member);
  if (!dated) {
    auto it = m_times.find(room);
    return it == m_times.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }
  auto [it, inserted] = m_times.try_emplace(std::string(room), *dated);
  // An unchanged time returns before the write; otherwise every undecryptable event in the room
  // would rewrite the whole map.
  if (!inserted && it->second == *dated) return dated;
  it->second = *dated;
  if (m_store) {
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [r, t] : m_times) all[r] = t;
    // Losing it costs only the dating of a later profile change.
    (void)m_store->put(Context::background().with_timeout(std::chrono::seconds(2)), "utd/join_times", all.dump());
  }
  return dated;
}

void UtdJoinTimes::load_locked() {
  if (m_loaded || !m_store) return;
  auto stored = m_store->get(Context::background().with_timeout(std::chrono::seconds(2)), "utd/join_times");
  if (!stored.ok()) return;  // read again next time
  // Set before parsing, so a missing or malformed record is not read again. Only a failed read
  // leaves it false.
  m_loaded = true;
  if (!*stored) return;
  // With exceptions off, malformed text yields a discarded value, which is not an object and ends
  // the load. The emplace below keeps a time already dated in memory over the stored one.
  auto all = nlohmann::json::parse(**stored, nullptr, false);
  if (!all.is_object()) return;
  for (const auto& [r, t] : all.items())
    if (t.is_number_integer()) m_times.emplace(r, t.get<int64_t>());
}

// Each lookup that fails or finds nothing leaves its fact at the default, and the early returns
// keep what was filled in before them. One context with a 2 s limit serves all the lookups.
void utd_engine_facts(const UtdEngineView& v, std::string_view room_id, const matrix::Event& event, UtdFacts& facts) {
  const Context c = Context::background().with_timeout(std::chrono::seconds(2));
  // Resuming (at start) and Downloading (the pull an undecryptable event starts) are the
  // backup in use as well.
  facts.backup_enabled = v.backup_state == e2ee::BackupState::Enabled ||
                         v.backup_state == e2ee::BackupState::Resuming ||
                         v.backup_state == e2ee::BackupState::Downloading;
  if (!v.directory) return;
  if (auto own = v.directory->device(c, v.own_user_id, v.own_device_id); own.ok() && *own && v.device_cross_signed) {
    if (auto signed_by_us = v.device_cross_signed(c, **own); signed_by_us.ok()) facts.own_device_verified = *signed_by_us;
  }
  const std::string sender = event.sender().value_or("");
  if (sender.empty()) return;
  if (v.verified_identity_changed) {
    if (auto changed = v.verified_identity_changed(c, sender); changed.ok()) facts.sender_identity_changed = *changed;
  }
  // The device is the one the session's keys name; without the session nothing names it.
  auto session_id = matrix::string_member(event.content(), "session_id");
  if (!session_id || !v.session_origin) return;
  auto origin = v.session_origin(std::string(room_id), *session_id);
  if (!origin || origin->sender_key.empty()) return;
  std::optional<e2ee::DeviceInfo> device;
  // Two ways to name the device: by id, when the session's origin is verified and belongs to the
  // event's sender, or else by the pair of curve and claimed ed25519 keys. A failed lookup returns
  // and leaves sender_device_known empty, which differs from false.
  if (origin->verified && !origin->sender_device_id.empty() && origin->sender_user_id == sender) {
    auto d = v.directory->device(c, sender, origin->sender_device_id);
    if (!d.ok()) return;
    device = *d;
  } else if (!origin->claimed_ed25519.empty()) {
    auto bound = v.directory->session_device(c, sender, origin->sender_key, origin->claimed_ed25519);
    if (!bound.ok()) return;
    if (bound->kind == e2ee::SessionDevice::Kind::Sender) device = bound->device;
    else if (bound->kind != e2ee::SessionDevice::Kind::Unknown) return;  // someone else's keys: no say
  } else {
    return;  // a curve key alone names no device
  }
  if (!device) {
    // Unknown only against a list we hold: a sender whose devices we never fetched tells nothing.
    auto known = v.directory->devices(c, sender);
    // If we hold devices A and B of the sender and the session names C, the device is unknown.
    // With an empty list the fact stays empty and derive_utd_cause skips both device checks.
    if (known.ok() && !known->empty()) facts.sender_device_known = false;
    return;
  }
  facts.sender_device_known = true;
  auto keys = v.directory->cross_signing_keys(c, sender);
  if (!keys.ok() || !*keys) return;
  facts.sender_has_identity = true;
  // A cross-signing key's id is its own public key, so the same string serves as the signature's
  // name and as the key to check it with. An empty key leaves the device counted as unsigned.
  const std::string ssk = e2ee::CrossSigningKeys::public_key_of((*keys)->self_signing);
  facts.sender_device_signed =
      !ssk.empty() && matrix::crypto::verify_json(device->keys, sender, "ed25519:" + ssk, ssk).ok();
}

e2ee::UtdHookManager::CauseRefiner make_utd_cause_refiner(
    std::function<std::optional<matrix::Event>(std::string_view room_id)> own_member,
    std::function<std::optional<UtdEngineView>()> engine, std::optional<int64_t> device_since,
    std::shared_ptr<UtdJoinTimes> join_times) {
  if (!join_times) join_times = std::make_shared<UtdJoinTimes>();
  return [own_member = std::move(own_member), engine = std::move(engine), device_since,
          join_times = std::move(join_times)](std::string_view room_id, const matrix::Event& event,
                                               e2ee::UtdCause cause) {
    // Returns before any lookup when the decryptor already has a cause, which spares the store and
    // directory reads.
    if (cause != e2ee::UtdCause::Unknown) return cause;
    UtdFacts facts;
    facts.event_ts = event.origin_server_ts();
    facts.own_device_since = device_since;
    if (own_member) {
      if (auto member = own_member(room_id)) facts.own_join_ts = join_times->join_time(room_id, *member);
    }
    if (engine) {
      if (auto view = engine()) utd_engine_facts(*view, room_id, event, facts);
    }
    return derive_utd_cause(cause, facts);
  };
}

e2ee::UtdCause derive_utd_cause(e2ee::UtdCause cause, const UtdFacts& f) {
  using C = e2ee::UtdCause;
  if (cause != C::Unknown) return cause;
  // True only when both times are known, and strictly: an event at 2000 is before a join at 2001
  // but not before one at 2000.
  auto before = [&](const std::optional<int64_t>& t) { return f.event_ts && t && *f.event_ts < *t; };
  if (before(f.own_join_ts)) return C::SentBeforeWeJoined;
  // An event older than the device is not settled by that alone. With the backup in use and this
  // device verified, neither branch returns and the sender checks below decide.
  if (before(f.own_device_since)) {
    if (!f.backup_enabled) return C::HistoricalBackupOff;
    if (!f.own_device_verified) return C::HistoricalDeviceUnverified;
  }
  if (f.sender_identity_changed) return C::VerificationViolation;
  // The fact has three states, and an empty optional equals neither false nor true, so a device we
  // could not judge passes both lines.
  if (f.sender_device_known == false) return C::UnknownDevice;
  if (f.sender_device_known == true && f.sender_has_identity && !f.sender_device_signed) return C::UnsignedDevice;
  return C::Unknown;
}

void record_utd(const e2ee::UtdReport& report, const std::string& owner) {
  // Tested before the id is marked as seen, so a late decryption takes no place among the seen
  // ids.
  if (report.time_to_decrypt_ms) return;  // decrypted late, within the delay
  auto causes = nb::UTD_CAUSES().lock();
  if (!causes->seen.insert(report.event_id).second) return;
  // The 4,001st id empties the set, itself included, so ids reported before that point can be
  // queued once more.
  if (causes->seen.size() > kMaxSeen) causes->seen.clear();
  causes->causes.push_back(nb::UtdCauseRecord{report.event_id, std::string(utd_cause_name(report.cause)),
                                              report.sender_homeserver, report.local_age_ms, owner});
  while (causes->causes.size() > kMaxQueued) causes->causes.pop_front();
}

void UtdCauseCollector::on_utd(const e2ee::UtdReport& report) { record_utd(report, m_owner); }

nlohmann::ordered_json drain_utd_causes() {
  std::deque<nb::UtdCauseRecord> taken;
  {
    // Only the swap happens under the lock; the JSON is built afterwards, so reporters are not
    // held up by a long queue.
    auto causes = nb::UTD_CAUSES().lock();
    taken.swap(causes->causes);
  }
  auto out = nlohmann::ordered_json::array();
  for (auto& c : taken) {
    nlohmann::ordered_json j;
    j["eventId"] = std::move(c.event_id);
    j["cause"] = std::move(c.cause);
    j["senderHomeserver"] = std::move(c.sender_homeserver);
    j["localAgeMs"] = c.local_age_ms;
    j["owner"] = std::move(c.owner);
    out.push_back(std::move(j));
  }
  return out;
}

// Never waits for an install: it returns the published manager or null, and the call that starts
// an install returns null too, so the caller has to ask again. The checks run from slot and hold
// to the published hook, the install in flight and the back-off, and each one that fails leaves
// the state untouched.
ManagerPtr utd_hook_for(uint64_t nonce, const std::shared_ptr<matrix::Client>& client) {
  std::lock_guard g(init_mu());
  if (nonce == 0 || !client || nonce != nb::UTD_SLOT_NONCE.load(std::memory_order_acquire)) return nullptr;
  const auto now = SteadyClock::now();
  {
    auto hold = nb::UTD_HOOK_HOLD().lock();
    if (*hold && **hold > now) return nullptr;
  }
  {
    auto hook = UTD_HOOK().lock();
    if (*hook && (*hook)->nonce == nonce) return (*hook)->manager;
  }
  auto& st = install_state();
  if (st.in_flight == nonce) return nullptr;
  // After a failure at 0 s, a request at 599 s gets null and one at 600 s starts a new install.
  if (st.failed_at && now - *st.failed_at < kUtdFailedBackoff) return nullptr;
  st.in_flight = nonce;
  st.failed_at.reset();
  // Read under init_mu, the lock under which quiesce and re-arm raise it, so either of them coming
  // later makes this install outdated.
  const uint64_t gen = nb::UTD_HOOK_GEN.load(std::memory_order_acquire);
  auto task = rt::spawn([gen, nonce, client, state = st.state](const Context& ctx) {
    install_task(ctx, gen, nonce, client, state);
  });
  *UTD_HOOK_TASK().lock() = std::move(task);  // an earlier handle is dropped, its task not aborted
  return nullptr;
}

void utd_hook_quiesce() {
  std::optional<Installed> hook;
  std::vector<std::weak_ptr<UtdCauseCollector>> collectors;
  std::optional<rt::Task<void>> task;
  {
    std::lock_guard g(init_mu());
    nb::UTD_HOOK_GEN.fetch_add(1, std::memory_order_acq_rel);
    *nb::UTD_HOOK_HOLD().lock() = SteadyClock::now() + kUtdHold;
    install_state().in_flight.reset();
    install_state().failed_at.reset();
    hook = std::move(*UTD_HOOK().lock());
    // Moving from an optional leaves it engaged. Without the reset the old nonce would still match
    // in utd_hook_for, which would hand out the emptied manager pointer and start no install.
    UTD_HOOK().lock()->reset();
    collectors.swap(*UTD_COLLECTOR_WEAK().lock());
    task = std::move(*UTD_HOOK_TASK().lock());
    UTD_HOOK_TASK().lock()->reset();
  }
  // Waited for outside init_mu, because install_task takes that lock to finish and would otherwise
  // deadlock with this join. There is no time limit here, unlike in the re-arm.
  if (task) {
    task->abort();
    (void)task->join(Context::background());
  }
  if (hook && hook->detach) hook->detach();
  hook.reset();
  // Dropping our reference may not end the manager, as a timeline can hold its own. The collectors
  // expire with it, so they are polled every 10 ms; after 2 s the wait is given up with a log
  // line.
  const auto deadline = SteadyClock::now() + kUtdQuiesceWait;
  auto alive = [&] {
    for (const auto& c : collectors)
      if (!c.expired()) return true;
    return false;
  };
  while (alive()) {
    if (SteadyClock::now() >= deadline) {
      std::cerr << "[utd-hook] quiesce: менеджер ещё удерживается — иду дальше\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void utd_hook_reset_for_new_slot(app::AppState& state) {
  nb::UTD_HOOK_HOLD().lock()->reset();
  std::optional<Installed> hook;
  std::optional<rt::Task<void>> task;
  {
    std::lock_guard g(init_mu());
    // A borrowed pointer, passed to every install started from now on, so the state must outlive
    // those tasks.
    install_state().state = &state;
    nb::UTD_HOOK_GEN.fetch_add(1, std::memory_order_acq_rel);
    task = std::move(*UTD_HOOK_TASK().lock());
    UTD_HOOK_TASK().lock()->reset();
    if (task) task->abort();
    install_state().in_flight.reset();
    install_state().failed_at.reset();
    hook = std::move(*UTD_HOOK().lock());
    UTD_HOOK().lock()->reset();
  }
  if (hook && hook->detach) hook->detach();
  hook.reset();
  // An aborted install still holds the client it was started for, and the engine it got for
  // it, until it ends: wait for it, so that a client leaving the slot is let go here and its
  // store can be opened again at once (the generation keeps the task from publishing).
  if (task) (void)task->join_for(kUtdInstallJoinLimit);
}

void install_utd_hooks() {
  nb::set_utd_hooks(nb::UtdHooks{
      .hook_for = [](uint64_t nonce, const std::shared_ptr<matrix::Client>& client) { return utd_hook_for(nonce, client); },
      .quiesce = [] { utd_hook_quiesce(); },
      .reset_for_new_slot = [](app::AppState& state) { utd_hook_reset_for_new_slot(state); },
  });
}

void set_utd_installer_for_tests(UtdInstaller installer) { *installer_override().lock() = std::move(installer); }

// Read when the default installer builds a manager, so a change does not reach one that already
// exists.
void set_utd_max_delay_for_tests(std::chrono::milliseconds delay) { max_delay_ms().store(delay.count()); }

}  // namespace mvx::crypto
