// Key uploads of OlmMachine: the device keys once, one-time keys topped up to half the
// account's capacity, and a fallback key whenever the server has no unused one. The fallback
// key it replaces still opens pre-key messages for an hour, then it is forgotten.
//
// The top-up counts from what the server holds now: the first upload of a run, and the first
// after a failed one, asks for the count (a stored count may be older than an upload whose
// answer was lost), and every count the server answers is stored. Keys an earlier upload left
// unpublished are never sent again: its answer may have been lost after the server took them,
// and one claimed since would be handed out a second time. They are given up (marked
// published, so their private halves stay for a session made with them) and fresh keys fill
// the gap the server's count shows.
#include <iostream>

#include "platform/matrix/e2ee/olm_machine_impl.h"

namespace mvx::matrix::e2ee {

Result<Json> OlmMachine::Impl::account_record_locked() const {
  auto pickle = MVX_TRY(account.pickle(pickle_key));
  return Json{{"user_id", self.user_id},
              {"device_id", self.device_id},
              {"pickle", std::move(pickle)},
              {"device_keys_uploaded", device_keys_uploaded},
              {"fallback_replaced_ms", fallback_replaced_ms}};
}

Status OlmMachine::Impl::persist_account_locked(const Context& ctx) {
  auto record = MVX_TRY(account_record_locked());
  return store.put_json(ctx, kAccountKey, record);
}

Status OlmMachine::Impl::upload_keys(const Context& ctx) {
  std::lock_guard upload(upload_mu);
  int64_t server_count;
  bool need_fallback;
  {
    std::lock_guard q(queue_mu);
    server_count = otk_count;
    need_fallback = !fallback_unused;
  }
  bool uploaded_before;
  bool left_unpublished;
  {
    std::lock_guard g(olm_mu);
    uploaded_before = device_keys_uploaded;
    left_unpublished = !MVX_TRY(account.one_time_keys()).empty();
  }
  bool fresh_count;
  {
    std::lock_guard q(queue_mu);
    fresh_count = otk_count_fresh;
  }
  if ((server_count < 0 || !fresh_count) && (uploaded_before || left_unpublished)) {
    // No count of this run yet: an empty upload answers the server's counts.
    auto counts = client->request(ctx, "POST", {"_matrix", "client", "v3", "keys", "upload"}, {}, Json::object());
    if (!counts) {
      std::cerr << "[e2ee] key upload failed\n";
      return std::move(counts).error();
    }
    const Json* c = object_member(*counts, "one_time_key_counts");
    server_count = c ? int_member(*c, "signed_curve25519").value_or(0) : 0;
    MVX_TRY(keep_otk_count(ctx, server_count));
  }
  Json body = Json::object();
  {
    std::lock_guard g(olm_mu);
    bool changed = false;
    if (!device_keys_uploaded) {
      body["device_keys"] = MVX_TRY(account.device_keys(self.user_id, self.device_id));
      need_fallback = true;  // a new device publishes its first fallback key with its keys
      server_count = std::max<int64_t>(server_count, 0);
    }
    auto target = static_cast<int64_t>(account.max_number_of_one_time_keys() / 2);
    if (!MVX_TRY(account.one_time_keys()).empty()) {
      MVX_TRY(account.mark_keys_as_published());
      changed = true;
    }
    bool send_otks = false;
    if (server_count >= 0 && server_count < target) {
      int64_t missing = target - server_count;
      if (missing > 0) {
        MVX_TRY(account.generate_one_time_keys(static_cast<size_t>(missing)));
        changed = true;
      }
      send_otks = true;
    }
    if (need_fallback && MVX_TRY(account.fallback_key()).empty()) {
      // A device with keys on the server had a fallback key: it is kept a while for pre-key
      // messages already made with it.
      if (device_keys_uploaded) fallback_replaced_ms = OlmSessions::now_ms();
      MVX_TRY(account.generate_fallback_key());
      changed = true;
    }
    if (replaced_fallback_due_locked()) {
      MVX_TRY(account.forget_fallback_key());
      fallback_replaced_ms = 0;
      changed = true;
    }
    // The private halves reach the store before the public ones reach the server.
    if (changed) MVX_TRY(persist_account_locked(ctx));
    Json otks = send_otks ? MVX_TRY(account.signed_one_time_keys(self.user_id, self.device_id)) : Json::object();
    Json fallback = MVX_TRY(account.signed_fallback_keys(self.user_id, self.device_id));
    if (!otks.empty()) body["one_time_keys"] = std::move(otks);
    if (!fallback.empty()) body["fallback_keys"] = std::move(fallback);
  }
  if (body.empty()) return ok_status();

  auto answer = client->request(ctx, "POST", {"_matrix", "client", "v3", "keys", "upload"}, {}, body);
  if (!answer) {
    std::cerr << "[e2ee] key upload failed\n";
    // It may have reached the server: the next upload asks what the server holds first.
    std::lock_guard q(queue_mu);
    otk_count_fresh = false;
    return std::move(answer).error();
  }
  {
    std::lock_guard g(olm_mu);
    if (body.contains("one_time_keys") || body.contains("fallback_keys")) MVX_TRY(account.mark_keys_as_published());
    if (body.contains("device_keys")) device_keys_uploaded = true;
    MVX_TRY(persist_account_locked(ctx));
  }
  if (body.contains("fallback_keys")) {
    std::lock_guard q(queue_mu);
    fallback_unused = true;
  }
  const Json* counts = object_member(*answer, "one_time_key_counts");
  return keep_otk_count(ctx, counts ? int_member(*counts, "signed_curve25519").value_or(0) : 0);
}

bool OlmMachine::Impl::replaced_fallback_due_locked() const {
  return fallback_replaced_ms != 0 && OlmSessions::now_ms() - fallback_replaced_ms >= kReplacedFallbackKeyLifetimeMs;
}

Status OlmMachine::Impl::keep_otk_count(const Context& ctx, int64_t count) {
  Json state;
  {
    std::lock_guard q(queue_mu);
    otk_count = count;
    otk_count_fresh = true;
    state = Json{{"otk_count", otk_count}, {"fallback_unused", fallback_unused}};
  }
  return store.put_json(ctx, kSyncStateKey, state);
}

}  // namespace mvx::matrix::e2ee
