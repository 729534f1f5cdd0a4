// Causes of undecryptable messages: the unable-to-decrypt hook of the installed client, the
// collector it reports to, and the queue the UI drains.
//
//   install_utd_hooks();                       // from register_crypto_commands, once
//   auto hook = session::neighbours::utd_hook_for(nonce, client);  // the live timeline, per build
//   OJson causes = drain_utd_causes();         // the UI, now and then
//
// The hook belongs to one client nonce. The first utd_hook_for for the slot's nonce starts
// an install task (the engine of the client, a hook manager with a 60 s delay for late keys,
// its record of reported events reloaded from the store within 5 s); meanwhile and after a
// failed install (600 s back-off) it hands out nothing. Only the live timelines the manager is
// given to start reports; the manager is also attached to the client's engine, whose decryptor
// (sync, previews, paged history) only completes a report already waiting: a late key or the
// cause a withheld notice brings. A quiesce (before a client
// swap) holds everything back for 15 s, detaches and drops the hook and waits up to 2 s for
// its collectors to be let go; the re-arm of set_client clears the hold, drops the hook and
// waits (up to 10 s) for an install task it aborted, which holds the old client until it ends.
//
// Lock order: the install lock (UTD_HOOK_INIT) first, the others inside it or alone; the
// causes queue alone. No lock is held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/e2ee/backups.h"
#include "platform/matrix/e2ee/group_sessions.h"
#include "platform/matrix/e2ee/services.h"
#include "platform/matrix/e2ee/utd_hook.h"
#include "platform/matrix/event.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}
namespace mvx::matrix {
class Store;
}

namespace mvx::crypto {

// The reporter the hook manager is given: one per install, owned by the manager.
class UtdCauseCollector final : public matrix::e2ee::UtdReporter {
 public:
  explicit UtdCauseCollector(std::string owner) : m_owner(std::move(owner)) {}
  void on_utd(const matrix::e2ee::UtdReport& report) override;
  const std::string& owner() const { return m_owner; }
  std::string debug() const { return "UtdCauseCollector { owner: " + m_owner + " }"; }

 private:
  std::string m_owner;
};

// "unknown", "unknownDevice", … for the engine's cause categories.
std::string_view utd_cause_name(matrix::e2ee::UtdCause cause);

// What the client knows of an undecryptable event when its cause is told.
struct UtdFacts {
  std::optional<int64_t> event_ts;          // the event's origin_server_ts
  std::optional<int64_t> own_join_ts;       // our join in the room, while joined
  std::optional<int64_t> own_device_since;  // when this device began, as this store recorded it
  bool backup_enabled = false;              // the key backup is in use on this device
  bool own_device_verified = false;         // this device is verified (cross-signed by us)
  bool sender_identity_changed = false;     // we verified the sender, who has another identity now
  // The sending device is in our copy of its owner's list; none when the event names no device
  // or we hold no list of the owner's devices at all.
  std::optional<bool> sender_device_known;
  bool sender_has_identity = false;   // the sender has published cross-signing keys
  bool sender_device_signed = false;  // the sending device is signed by its owner's self-signing key
};

// When this device began, as its store records it ("utd/device_since"); the first call for a
// store writes it: the birth time of the store's folder where the file system keeps one and it
// is earlier than `now_ms`, else `now_ms`. Nothing when the store cannot be read or written.
std::optional<int64_t> own_device_since(const Context& ctx, matrix::Store& store, int64_t now_ms);

// When we joined, from our own member event: its time when it is the join itself. A member
// event that follows an earlier join (a display-name or avatar change, unsigned.prev_content)
// does not date the join, so none is known then; nor when we are not joined.
std::optional<int64_t> own_join_time(const matrix::Event& own_member);

// Our join time per room as it was last dated: a profile change after the join (join over
// join) keeps the time of the join, a rejoin moves it to the rejoin. Kept in the client's
// store ("utd/join_times"), so that a restart after a profile change still knows it.
class UtdJoinTimes {
 public:
  explicit UtdJoinTimes(matrix::Store* store = nullptr) : m_store(store) {}
  // Our join time in `room` given our member event there now (none while not joined).
  std::optional<int64_t> join_time(std::string_view room, const matrix::Event& own_member);

 private:
  void load_locked();
  matrix::Store* m_store;
  std::mutex m_mu;
  bool m_loaded = false;
  std::map<std::string, int64_t, std::less<>> m_times;
};

// What the cause refiner reads of the engine, each from its local copy (no request).
struct UtdEngineView {
  matrix::e2ee::BackupState backup_state = matrix::e2ee::BackupState::Unknown;
  std::string own_user_id;
  std::string own_device_id;
  matrix::e2ee::DeviceDirectory* directory = nullptr;  // may be null
  // The device is cross-signed by its owner's trusted identity.
  std::function<Result<bool>(const Context&, const matrix::e2ee::DeviceInfo&)> device_cross_signed;
  // We verified the user, who has another identity now.
  std::function<Result<bool>(const Context&, const std::string&)> verified_identity_changed;
  // The keys of a Megolm session we hold (none when we hold none).
  std::function<std::optional<matrix::e2ee::SessionOrigin>(const std::string& room, const std::string& session)>
      session_origin;
};

// Fills what the engine tells of the event: the backup in use (also while it resumes or
// downloads keys), this device verified, the sender's identity changed, and the sending
// device as the keys of the session we hold name it (the event's own device_id and sender_key,
// which the sender writes, are not read).
void utd_engine_facts(const UtdEngineView& view, std::string_view room_id, const matrix::Event& event,
                      UtdFacts& facts);

// The refiner the hook manager calls for a failure with no cause of its own: the facts of
// the event's room (`own_member`: our member event there), of `engine` (null: none), and
// `device_since`.
matrix::e2ee::UtdHookManager::CauseRefiner make_utd_cause_refiner(
    std::function<std::optional<matrix::Event>(std::string_view room_id)> own_member,
    std::function<std::optional<UtdEngineView>()> engine, std::optional<int64_t> device_since,
    std::shared_ptr<UtdJoinTimes> join_times);

// The decryptor's cause with what the client knows. A cause the decryptor found (a withheld
// key) stands; otherwise, in this order: an event older than our own join is "sent before we
// joined"; one older than this device is historical, with the backup off or, that failing,
// with this device unverified; then the sender's verified identity changed, the sending device
// unknown to us (while we know others of the sender's), the sending device not signed by an
// owner who has a cross-signing identity; else unknown.
matrix::e2ee::UtdCause derive_utd_cause(matrix::e2ee::UtdCause cause, const UtdFacts& facts);

// Queues one report for `owner` (what on_utd does): late decryptions and event ids already
// seen are left out; at most 200 causes (newest kept) and 4,000 seen ids (then emptied).
void record_utd(const matrix::e2ee::UtdReport& report, const std::string& owner);

// `drain_utd_causes`: every queued cause, oldest first, as UtdCauseDto objects; the queue is
// empty afterwards, the seen ids stay.
nlohmann::ordered_json drain_utd_causes();

std::shared_ptr<matrix::e2ee::UtdHookManager> utd_hook_for(uint64_t nonce,
                                                          const std::shared_ptr<matrix::Client>& client);
void utd_hook_quiesce();
void utd_hook_reset_for_new_slot(app::AppState& state);

// Installs the three operations above into the session's seams.
void install_utd_hooks();

// What an install makes: the manager (already reloaded) and a way to attach it to the
// client's engine. The default builds it over the engine of `state`'s client; tests give
// their own.
struct UtdInstall {
  std::shared_ptr<matrix::e2ee::UtdHookManager> manager;
  std::function<void()> attach;  // both may be empty
  std::function<void()> detach;  // takes the manager off the engine again (if still attached)
};
using UtdInstaller = std::function<Result<UtdInstall>(const Context& ctx, app::AppState* state, uint64_t nonce,
                                                      const std::shared_ptr<matrix::Client>& client,
                                                      std::shared_ptr<UtdCauseCollector> collector)>;
void set_utd_installer_for_tests(UtdInstaller installer);  // empty: the default
// The default installer's delay for late keys (60 s unless set).
void set_utd_max_delay_for_tests(std::chrono::milliseconds delay);

inline constexpr std::chrono::seconds kUtdHold{15};
inline constexpr std::chrono::seconds kUtdFailedBackoff{600};
inline constexpr std::chrono::seconds kUtdReloadLimit{5};
inline constexpr std::chrono::seconds kUtdQuiesceWait{2};
inline constexpr std::chrono::seconds kUtdMaxDelay{60};
// How long a re-arm waits for the install task it aborted.
inline constexpr std::chrono::seconds kUtdInstallJoinLimit{10};

}  // namespace mvx::crypto
