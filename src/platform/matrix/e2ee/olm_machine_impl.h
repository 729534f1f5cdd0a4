// The state behind OlmMachine, shared by its implementation files (machine.cpp: opening, own
// device, device directory, the to-device worker; olm_send.cpp: claiming keys and sending;
// account_keys.cpp: key uploads).
//
// Locks, always taken in this order and never across a request (but the first two):
//   upload_mu  one key upload at a time (held across it)
//   claim_mu   one /keys/claim at a time (held across it), so that two sends to a device
//              without a session do not use up two of its one-time keys
//   olm_mu     the account and the Olm sessions
//   dev_mu     the device lists
//   queue_mu   the to-device queue and the worker's flags
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/matrix/crypto/account.h"
#include "platform/matrix/e2ee/device_lists.h"
#include "platform/matrix/e2ee/machine.h"
#include "platform/matrix/e2ee/olm_sessions.h"
#include "platform/matrix/e2ee/to_device_decoder.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kAccountKey = "e2ee/account";
inline constexpr std::string_view kSyncStateKey = "e2ee/todevice/sync_state";
inline constexpr std::string_view kQueuePrefix = "e2ee/todevice/q/";
// How long a replaced fallback key still opens pre-key messages made with it (ones on their way
// when it was replaced) before it is forgotten.
inline constexpr int64_t kReplacedFallbackKeyLifetimeMs = 60 * 60 * 1000;

struct OlmMachine::Impl {
  Impl(std::shared_ptr<Client> c, crypto::Account a, crypto::PickleKey pk, OlmIdentity id);

  std::shared_ptr<Client> client;
  CryptoStore store;
  crypto::PickleKey pickle_key;
  OlmIdentity self;

  std::mutex upload_mu;
  std::mutex claim_mu;

  std::mutex olm_mu;
  crypto::Account account;
  OlmSessions sessions;
  bool device_keys_uploaded = false;
  int64_t fallback_replaced_ms = 0;  // when a new fallback key replaced the previous one; 0: none held

  std::mutex dev_mu;
  DeviceLists devices;

  std::mutex listeners_mu;
  std::vector<std::function<void(const std::string&)>> key_listeners;
  std::vector<std::pair<std::string, std::shared_ptr<ToDeviceHandler>>> handlers;

  struct Queued {
    std::string key;  // its place in the store
    Event event;
    // Set once decrypted and checked, for an event whose handling failed: routed again as it
    // is (its Olm message cannot be decrypted twice).
    std::optional<ToDeviceEvent> decrypted;
  };
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<Queued> queue;
  std::deque<Queued> retry;  // handling failed; routed again with the next batch
  uint64_t next_seq = 0;
  bool busy = false;
  bool stop = false;
  bool want_upload = false;
  bool want_refresh = false;
  int64_t otk_count = -1;        // signed_curve25519 keys on the server; -1 unknown
  bool otk_count_fresh = false;  // otk_count came from the server in this run
  bool fallback_unused = true;   // the server still has an unused fallback key of ours
  std::map<std::string, int64_t> last_dummy_ms;  // per peer Curve25519 key
  Context worker_ctx = Context::background().with_cancel();
  std::thread worker;

  // account_keys.cpp
  Result<Json> account_record_locked() const;  // olm_mu held
  Status persist_account_locked(const Context& ctx);
  Status upload_keys(const Context& ctx);
  Status keep_otk_count(const Context& ctx, int64_t count);  // in memory and in the store
  bool replaced_fallback_due_locked() const;                 // olm_mu held

  // olm_send.cpp
  Status claim_sessions(const Context& ctx, const std::vector<DeviceInfo>& devices,
                        std::vector<DeviceFailure>& failures);
  Result<std::vector<DeviceFailure>> send_encrypted(const Context& ctx, const std::vector<DeviceInfo>& devices,
                                                   std::string_view type, const Json& content);
  Status send_plain(const Context& ctx, std::string_view type,
                    const std::map<std::string, std::map<std::string, Json>>& messages);
  Result<Json> olm_content_locked(const Context& ctx, const DeviceInfo& device, std::string_view type,
                                  const Json& content);  // olm_mu held
  std::string next_txn_id();

  // One sync answer's share: what keeps it, and what is queued once it is kept.
  struct Share {
    std::vector<CryptoStore::Write> writes;
    std::vector<Queued> items;
    bool refresh = false;
  };
  std::optional<Share> unsettled;  // under queue_mu: prepared with its answer, not yet settled

  // machine.cpp
  Share take_share(sync::EncryptionSyncData& data);
  void queue_share(Share share);
  Status ensure_fresh(const Context& ctx, const std::vector<std::string>& user_ids, bool force);
  std::optional<DeviceInfo> find_device(const std::string& user_id, const std::string& curve,
                                        const std::optional<std::string>& device_id);
  void notify_keys_changed(const std::vector<std::string>& users);
  void run_worker();
  // An error when a handler could not keep the event; item.decrypted is then set.
  Status process(const Context& ctx, Queued& item, std::vector<std::pair<std::string, std::string>>& wedged);
  Status route(const Context& ctx, const ToDeviceEvent& ev);
  void unwedge(const Context& ctx, const std::vector<std::pair<std::string, std::string>>& senders);
};

}  // namespace mvx::matrix::e2ee
