// Key uploads of OlmMachine: the device keys once, one-time keys topped up to half the
// account's capacity, and a fallback key whenever the server has no unused one.
#include <iostream>

#include "platform/matrix/e2ee/olm_machine_impl.h"

namespace mvx::matrix::e2ee {

Result<Json> OlmMachine::Impl::account_record_locked() const {
  auto pickle = MVX_TRY(account.pickle(pickle_key));
  return Json{{"user_id", self.user_id},
              {"device_id", self.device_id},
              {"pickle", std::move(pickle)},
              {"device_keys_uploaded", device_keys_uploaded}};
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
  {
    std::lock_guard g(olm_mu);
    uploaded_before = device_keys_uploaded;
  }
  if (server_count < 0 && uploaded_before) {
    // No count from sync yet: an empty upload answers the server's counts.
    auto counts = MVX_TRY(client->request(ctx, "POST", {"_matrix", "client", "v3", "keys", "upload"}, {}, Json::object()));
    const Json* c = object_member(counts, "one_time_key_counts");
    server_count = c ? int_member(*c, "signed_curve25519").value_or(0) : 0;
    std::lock_guard q(queue_mu);
    otk_count = server_count;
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
    auto pending = MVX_TRY(account.one_time_keys());
    if (server_count >= 0) {
      int64_t missing = target - server_count - static_cast<int64_t>(pending.size());
      if (missing > 0) {
        MVX_TRY(account.generate_one_time_keys(static_cast<size_t>(missing)));
        changed = true;
      }
    }
    if (need_fallback && MVX_TRY(account.fallback_key()).empty()) {
      MVX_TRY(account.generate_fallback_key());
      changed = true;
    }
    // The private halves reach the store before the public ones reach the server.
    if (changed) MVX_TRY(persist_account_locked(ctx));
    Json otks = MVX_TRY(account.signed_one_time_keys(self.user_id, self.device_id));
    Json fallback = MVX_TRY(account.signed_fallback_keys(self.user_id, self.device_id));
    if (!otks.empty()) body["one_time_keys"] = std::move(otks);
    if (!fallback.empty()) body["fallback_keys"] = std::move(fallback);
  }
  if (body.empty()) return ok_status();

  auto answer = client->request(ctx, "POST", {"_matrix", "client", "v3", "keys", "upload"}, {}, body);
  if (!answer) {
    std::cerr << "[e2ee] key upload failed\n";
    return std::move(answer).error();
  }
  {
    std::lock_guard g(olm_mu);
    MVX_TRY(account.mark_keys_as_published());
    if (body.contains("device_keys")) device_keys_uploaded = true;
    MVX_TRY(persist_account_locked(ctx));
  }
  std::lock_guard q(queue_mu);
  if (const Json* counts = object_member(*answer, "one_time_key_counts")) {
    otk_count = int_member(*counts, "signed_curve25519").value_or(0);
  }
  if (body.contains("fallback_keys")) fallback_unused = true;
  return ok_status();
}

}  // namespace mvx::matrix::e2ee
