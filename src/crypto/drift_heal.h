// The escrow drift heal: when the Matrix client rejects the recovery key the escrow service
// gave us, on a device that is otherwise healthy (cross-signed, holding all three private
// cross-signing keys, key backup enabled), the escrow copy has drifted. The heal claims the
// repair durably with a marker file, has the engine reset the recovery key (same backup
// version and identity), keeps the new key in the keychain, enrols it with the escrow service
// and proves the enrolment by reading it back; every step goes to the funnel ("/v1/xsreset").
//
//   start_drift_heal(app, client, failure, nonce);   // detached; recover_keys does this
//
// Once per device: the marker ("volq-drift-healed.json" in the data directory, naming the
// device) is written (temporary file, fsync, rename, fsync of the folder) before the key is
// reset, and stops every later run. A failure that is not plainly a rejected key (network,
// server, rate limit, authorisation, storage, unreadable data, any HTTP status) never heals.
// A new key whose enrolment was not read back stays in the keychain and is enrolled again by
// retry_pending_enrolment (after the next recover_keys), while it still opens the secret storage. Recovery keys never reach a log line or
// an error text; only their length does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/crypto/secret.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::crypto {

inline std::atomic<bool> VOLQ_DRIFT_HEALING{false};
inline std::atomic<uint64_t> VOLQ_NOSECRETS_LAST_MS{0};

inline constexpr std::string_view kDriftMarkerName = "volq-drift-healed.json";
inline constexpr uint64_t kNoSecretsThrottleMs = 1'800'000;

// The Part's list of texts (network, server, rate limit, authorisation, data, storage),
// tested on the text with ASCII letters lowered.
bool is_transient_recover_text(std::string_view text);
// The heal's decision: true (do not heal) unless the failure is a plain local rejection of
// the key: any error kind but Generic, any HTTP status or errcode, a cause that is itself
// transient, or a text of the list.
bool is_transient_recover_error(const Error& failure);

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t n);

// The whole file as text; nothing when it is missing, not a regular file or unreadable.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// The marker names this device.
bool volq_drift_already_healed(const std::filesystem::path& data_dir, std::string_view device_id);
// Writes the marker durably; false (temporary file removed, logged) when it could not.
bool mark_volq_drift_healed(const std::filesystem::path& data_dir, std::string_view device_id);

enum class DriftEnrollKind { Verified, ReadbackMismatch, Stale409, Failed };
struct DriftEnrollResult {
  DriftEnrollKind kind = DriftEnrollKind::Failed;
  std::string text;  // Failed: why
};
// Every Unicode white-space character removed.
std::string strip_white_space(std::string_view text);
// Enrolment and read-back with the escrow service under `token` (10 s per request).
DriftEnrollResult volq_enroll_verified(const Context& ctx, const std::optional<std::string>& token,
                                       const matrix::crypto::SecretString& key, std::string_view device_id);

// What the heal needs of the client and its engine.
class DriftClient {
 public:
  virtual ~DriftClient() = default;
  virtual std::optional<std::string> user_id() const = 0;
  virtual std::optional<std::string> device_id() const = 0;
  virtual std::optional<std::string> access_token() const = 0;
  virtual bool own_device_cross_signed(const Context& ctx) = 0;
  virtual bool cross_signing_complete() = 0;
  virtual bool backup_enabled() = 0;
  virtual Result<matrix::crypto::SecretString> reset_recovery_key(const Context& ctx) = 0;
  // Whether `key` opens the account's secret storage as it stands (false also for a key that
  // is not a recovery key, or no secret storage); an error when that could not be read.
  virtual Result<bool> opens_secret_storage(const Context& ctx, const matrix::crypto::SecretString& key) = 0;
};

struct DriftHealEnv {
  std::filesystem::path data_dir;
  std::function<std::optional<uint64_t>()> current_nonce;
  std::function<uint64_t()> now_ms;               // Unix ms; the system clock when empty
  std::chrono::milliseconds enroll_pause{600};
  std::chrono::milliseconds stale_retry_pause{3000};
};

// The heal task's body (guards, then one run); returns when the run has ended.
void run_drift_heal(const Context& ctx, const DriftHealEnv& env, DriftClient& client, const Error& failure,
                    uint64_t nonce);

// Starts the heal detached for the installed client (its engine through the sync slot). The
// task holds the client weakly: a client that leaves the slot is not kept by it.
void start_drift_heal(app::AppHandle& app, std::shared_ptr<matrix::Client> client, Error failure, uint64_t nonce);

// A key left by a heal whose enrolment was not read back: enrolled again while it still opens
// the account's secret storage and removed once verified; removed without enrolling once it
// no longer opens it (another device healed, or recovery was reset); kept when that could not
// be checked. Nothing to do answers at once.
void retry_pending_enrolment(const Context& ctx, DriftClient& client);
inline constexpr std::chrono::seconds kPendingCheckLimit{10};
// The same, detached, for the installed client (held weakly); at most one at a time and none
// while a heal runs. recover_keys starts it once its own request has been answered.
void start_pending_enrolment_retry(app::AppHandle& app, std::shared_ptr<matrix::Client> client);

// The keychain item that holds such a key.
std::string pending_enrolment_account(std::string_view user_id);

// The client and engine of the installed client, for the heal and the retry; the client is
// held weakly (gone: no ids, no engine).
std::unique_ptr<DriftClient> engine_drift_client(app::AppHandle& app, std::weak_ptr<matrix::Client> client);

}  // namespace mvx::crypto
